/*
 * Parses the usage answer into UsageBody, turns it into the clamped Usage record, decides whether
 * the allowance is used up, and fetches it over HTTP. fetch_with sends the GET and rejects any
 * non-2xx status before it looks at transport errors. It then checks the size limit, parses with
 * UsageBody::read and converts with Usage::try_from, and every failure becomes a Service error
 * with a fixed text. An answer carries either combined daily and monthly windows or both
 * directions. With directions, the combined windows are the busier of the two, and quota_error
 * judges the directions.
 */
#include "vpn/usage.hpp"

#include <algorithm>
#include <limits>

#include "infra/http.hpp"
#include "infra/redact.hpp"
#include "vpn/json_reader.hpp"

namespace vpn {

namespace {

using nlohmann::json;
using json_reader::as_i64;
using json_reader::member;

// Each member is optional and, when absent, keeps its default: used 0, no limit, resets_at 0. A
// present member that is not a 64-bit integer rejects the whole window.
std::optional<WindowBody> read_window(const json& value) {
  if (!value.is_object()) return std::nullopt;
  WindowBody w;
  if (const json* used = member(value, "used")) {
    auto n = as_i64(*used);
    if (!n) return std::nullopt;
    w.used = *n;
  }
  if (const json* limit = member(value, "limit")) {
    auto n = as_i64(*limit);
    if (!n) return std::nullopt;
    w.limit = *n;
  }
  if (const json* resets = member(value, "resets_at")) {
    auto n = as_i64(*resets);
    if (!n) return std::nullopt;
    w.resets_at = *n;
  }
  return w;
}

// Both windows are required; null counts as absent.
std::optional<DirectionBody> read_direction(const json& value) {
  if (!value.is_object()) return std::nullopt;
  // Unlike the members of a window, both windows of a direction are required.
  const json* daily = member(value, "daily");
  const json* monthly = member(value, "monthly");
  if (daily == nullptr || monthly == nullptr) return std::nullopt;
  auto d = read_window(*daily);
  auto m = read_window(*monthly);
  if (!d || !m) return std::nullopt;
  return DirectionBody{*d, *m};
}

VpnError incomplete() { return VpnError::service("the usage response was incomplete"); }

// The window with the larger `used`; a tie goes to download.
const Window& busier(const Window& download, const Window& upload) {
  return download.used >= upload.used ? download : upload;
}

}  // namespace

std::optional<UsageBody> UsageBody::read(std::string_view text) {
  auto doc = json_reader::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  UsageBody body;
  // A present but malformed top-level member rejects the whole body rather than being skipped.
  for (const char* key : {"daily", "monthly"}) {
    if (const json* v = member(*doc, key)) {
      auto w = read_window(*v);
      if (!w) return std::nullopt;
      (std::string_view(key) == "daily" ? body.daily : body.monthly) = *w;
    }
  }
  for (const char* key : {"download", "upload"}) {
    if (const json* v = member(*doc, key)) {
      auto d = read_direction(*v);
      if (!d) return std::nullopt;
      (std::string_view(key) == "download" ? body.download : body.upload) = *d;
    }
  }
  return body;
}

std::uint64_t unix_seconds(WallTime t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Times before the epoch clamp to 0 instead of wrapping into a huge unsigned value.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

WallTime from_unix_seconds(std::int64_t seconds) {
  // Zero or negative seconds give the epoch, so a window with resets_at 0 is never exhausted at
  // any later now.
  if (seconds <= 0) return WallTime{};
  using Rep = WallClock::duration::rep;
  constexpr auto kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(WallClock::duration::max()).count();
  // Comparing in seconds before converting keeps the multiplication into the clock's finer
  // duration from overflowing its representation.
  if (seconds >= kMaxSeconds) return WallTime::max();
  return WallTime{std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(static_cast<Rep>(seconds)))};
}

Window Window::from(const WindowBody& body) {
  Window w;
  // A limit of 0 or below becomes no limit, and such a window can never be exhausted.
  if (body.limit && *body.limit > 0) w.limit = static_cast<std::uint64_t>(*body.limit);
  // A negative used count clamps to 0.
  w.used = body.used < 0 ? 0 : static_cast<std::uint64_t>(body.used);
  w.resets_at = from_unix_seconds(body.resets_at);
  return w;
}

// Example: limit 100 and used 100 with now before resets_at gives true; the same counts at or
// after resets_at give false.
bool Window::exhausted_at(WallTime now) const { return limit && used >= *limit && now < resets_at; }

std::expected<Usage, VpnError> Usage::try_from(const UsageBody& body) {
  // Without either direction, both combined windows are required.
  if (!body.download && !body.upload) {
    if (!body.daily || !body.monthly) return std::unexpected(incomplete());
    Usage u;
    u.daily = Window::from(*body.daily);
    u.monthly = Window::from(*body.monthly);
    return u;
  }
  // Exactly one direction present is incomplete, because the two are kept together.
  if (!body.download || !body.upload) return std::unexpected(incomplete());
  Usage u;
  u.download = WindowPair{Window::from(body.download->daily), Window::from(body.download->monthly)};
  u.upload = WindowPair{Window::from(body.upload->daily), Window::from(body.upload->monthly)};
  // The derived combined windows describe the busier direction, so a display of daily and monthly
  // use reflects whichever direction is nearer its limit.
  u.daily = busier(u.download->daily, u.upload->daily);
  u.monthly = busier(u.download->monthly, u.upload->monthly);
  return u;
}

std::optional<VpnError> Usage::quota_error(WallTime now) const {
  if (!download || !upload) {
    const bool d = daily.exhausted_at(now);
    const bool m = monthly.exhausted_at(now);
    if (!d && !m) return std::nullopt;
    Quota q;
    q.daily = d;
    q.monthly = m;
    // When both combined windows are exhausted, the monthly window's reset time is reported.
    q.resets_at = unix_seconds(m ? monthly.resets_at : daily.resets_at);
    return VpnError::quota_reached(q);
  }

  const bool down_d = download->daily.exhausted_at(now);
  const bool down_m = download->monthly.exhausted_at(now);
  const bool up_d = upload->daily.exhausted_at(now);
  const bool up_m = upload->monthly.exhausted_at(now);
  const bool down = down_d || down_m;
  const bool up = up_d || up_m;
  if (!down && !up) return std::nullopt;

  Quota q;
  q.direction = down && up ? Direction::DownloadAndUpload : (down ? Direction::Download : Direction::Upload);
  q.daily = down_d || up_d;
  q.monthly = down_m || up_m;
  // The latest reset among the exhausted windows, the time by which all of them have reset.
  // Example: download daily exhausted until T1 and upload monthly exhausted until a later T2 give
  // DownloadAndUpload, daily and monthly both true, and resets_at T2.
  WallTime latest{};
  if (down_d) latest = std::max(latest, download->daily.resets_at);
  if (down_m) latest = std::max(latest, download->monthly.resets_at);
  if (up_d) latest = std::max(latest, upload->daily.resets_at);
  if (up_m) latest = std::max(latest, upload->monthly.resets_at);
  q.resets_at = unix_seconds(latest);
  return VpnError::quota_reached(q);
}

namespace usage {

infra::rt::Task<std::expected<Usage, VpnError>> fetch(ConfigService service, std::string token) {
  auto client = infra::http::build_client();
  // The builder's error is passed through redact::summarize before it becomes the Service detail.
  if (!client) co_return std::unexpected(VpnError::service(infra::redact::summarize(client.error())));
  co_return co_await fetch_with(std::move(*client), std::move(service), std::move(token));
}

infra::rt::Task<std::expected<Usage, VpnError>> fetch_with(std::shared_ptr<infra::http::Client> client,
                                                           ConfigService service, std::string token) {
  infra::http::Request request;
  request.method = infra::http::Method::Get;
  request.url = std::string(service.usage_url().buffer());
  // The token travels only in this header; the headers configured for the service follow it in
  // their stored order.
  request.headers.push_back({"Authorization", "Bearer " + token, true});
  for (const auto& [name, value] : service.headers) request.headers.push_back({name, value, true});
  request.skip_failure_body = true;  // a refusal is judged from its head; its body is not read

  auto response = co_await client->send(std::move(request), kMaxUsageBody);
  // A refusal is judged by its status alone, even when its body then failed.
  const std::uint16_t status = response ? response->status : response.error().status;
  // A refusal wins over a broken body: a 503 whose body was then cut off reports "usage: HTTP
  // 503".
  if (status != 0 && (status < 200 || status > 299)) {
    co_return std::unexpected(VpnError::service("usage: HTTP " + std::to_string(status)));
  }
  if (!response) {
    // Answered but failed means a 2xx head arrived and the body then broke off.
    if (response.error().answered()) co_return std::unexpected(VpnError::service("the usage response was cut off"));
    co_return std::unexpected(VpnError::service("the usage endpoint did not answer"));
  }
  // The size check comes before parsing, so an oversized body is never handed to the JSON reader.
  if (response->over_limit) co_return std::unexpected(VpnError::service("the usage response was too large"));
  auto body = UsageBody::read(response->body);
  if (!body) co_return std::unexpected(VpnError::service("the usage response was not JSON"));
  // A body that parsed can still be rejected here as incomplete.
  co_return Usage::try_from(*body);
}

}  // namespace usage

}  // namespace vpn
