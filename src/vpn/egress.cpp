#include "vpn/egress.hpp"

#include <nlohmann/json.hpp>

#include <boost/system/error_code.hpp>

#include "infra/http.hpp"
#include "infra/log.hpp"
#include "infra/text.hpp"

namespace vpn {

std::string Location::label() const { return city ? *city + ", " + country : country; }

namespace egress {

namespace {

constexpr infra::log::Target kLog{"tollgate::vpn::egress"};

// The public services: the one place that names them.
constexpr const char* kAddressEcho[] = {
    "https://api.ipify.org/",
    "https://ifconfig.me/ip",
};
constexpr const char* kGeolocation[] = {
    "https://get.geojs.io/v1/ip/geo/{ip}.json",
    "https://ipwho.is/json?ip={ip}",
};

// One GET through the checker; the body when the answer was a complete 2xx
// within `limit` bytes. Any other outcome (no answer, a refusal, a redirect,
// a body cut off or too large) is nullopt.
infra::rt::Task<std::optional<std::string>> get_body(std::shared_ptr<infra::http::Client> client, std::string url,
                                                     std::size_t limit) {
  infra::http::Request request;
  request.method = infra::http::Method::Get;
  request.url = std::move(url);
  auto response = co_await client->send(std::move(request), limit);
  if (!response) co_return std::nullopt;
  if (response->status < 200 || response->status > 299) co_return std::nullopt;
  if (response->over_limit) co_return std::nullopt;
  co_return std::move(response->body);
}

// Scalar values in valid UTF-8: every byte that does not continue a sequence.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// U+0000-U+001F and U+007F-U+009F (C1 controls are two bytes: C2 80-9F).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The trimmed name when it is usable.
std::optional<std::string> place_name(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  const std::string_view trimmed = infra::text::trim_unicode(*raw);
  if (trimmed.empty() || char_count(trimmed) > kMaxPlaceChars || has_control(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
  return text;
}

}  // namespace

Endpoints Endpoints::defaults() {
  Endpoints e;
  for (const char* url : kAddressEcho) e.address_echo.emplace_back(url);
  for (const char* url : kGeolocation) e.geolocation.emplace_back(url);
  return e;
}

Checker checker(Endpoints endpoints) {
  infra::http::ClientOptions options;
  options.user_agent = "tollgate/0.1.0";
  options.total_timeout = kRequestTimeout;
  options.connect_timeout = kRequestTimeout;
  auto client = infra::http::build(options);
  if (!client) client = infra::http::build(infra::http::ClientOptions{});
  Checker c;
  if (client) c.client = std::move(*client);
  c.endpoints = std::move(endpoints);
  return c;
}

std::optional<IpAddress> parse_address(std::string_view body) {
  // Invalid UTF-8 could only decode to replacement characters, which are no
  // part of an address.
  if (!infra::text::is_utf8(body)) return std::nullopt;
  const std::string text(infra::text::trim_unicode(body));
  // A scope ("fe80::1%eth0") is not the standard form of a public address.
  if (text.empty() || text.find('%') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  IpAddress address = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

infra::rt::Task<std::optional<IpAddress>> public_ip(Checker checker) {
  if (!checker.client) co_return std::nullopt;
  for (const std::string& endpoint : checker.endpoints.address_echo) {
    std::optional<std::string> body = co_await get_body(checker.client, endpoint, kMaxEchoBody);
    if (!body) continue;
    std::optional<IpAddress> address = parse_address(*body);
    if (address) co_return address;
    kLog.debug("address check returned something that is not an address", {{"endpoint", endpoint}});
  }
  co_return std::nullopt;
}

infra::rt::Task<std::optional<Location>> locate(Checker checker, IpAddress address) {
  if (!checker.client) co_return std::nullopt;
  const std::string ip = address.to_string();  // IPv6 compressed, no brackets
  for (const std::string& templ : checker.endpoints.geolocation) {
    std::string endpoint = replace_all(templ, "{ip}", ip);
    std::optional<std::string> body = co_await get_body(checker.client, endpoint, kMaxPlaceBody);
    if (!body) continue;
    std::optional<Location> location = parse_location(*body);
    if (location) co_return location;
    kLog.debug("location lookup returned no usable place", {{"endpoint", endpoint}});
  }
  co_return std::nullopt;
}

std::optional<Location> parse_location(std::string_view body) {
  using nlohmann::json;
  // Repeats of the two names are refused; repeats elsewhere are ignored like
  // everything else besides the two names.
  int city_seen = 0;
  int country_seen = 0;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (key == "city") ++city_seen;
      if (key == "country") ++country_seen;
    }
    return true;
  };
  json doc = json::parse(body.begin(), body.end(), callback, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || city_seen > 1 || country_seen > 1) return std::nullopt;

  std::optional<std::string> names[2];
  const char* keys[2] = {"city", "country"};
  for (int i = 0; i < 2; ++i) {
    auto it = doc.find(keys[i]);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    names[i] = it->get<std::string>();
  }
  std::optional<std::string> country = place_name(names[1]);
  if (!country) return std::nullopt;
  return Location{std::move(*country), place_name(names[0])};
}

infra::rt::Task<std::optional<IpAddress>> direct_ip_before_connect(std::optional<IpAddress> cached,
                                                                    bool protection_pending,
                                                                    infra::rt::Task<std::optional<IpAddress>> lookup) {
  if (protection_pending) co_return cached;
  std::optional<IpAddress> found = co_await std::move(lookup);
  co_return found;
}

bool tunnel_stalled(const std::optional<TunnelStats>& counters,
                    std::optional<std::chrono::steady_clock::duration> quiet_for,
                    std::chrono::system_clock::time_point now) {
  if (!counters) return false;
  if (!counters->last_handshake) return quiet_for && *quiet_for >= kStallAfter;
  const auto t = *counters->last_handshake;
  if (t > now) return false;
  return now - t >= kStallAfter;
}

}  // namespace egress

}  // namespace vpn
