/*
 * Builds a ConfigService from a providers entry: a list of provider ids without repeats, a
 * validated URL, and headers checked, lowercased and sorted. It fetches a VPN profile with a GET
 * that carries a bearer token and the configured headers. A 2xx body goes through
 * ProfileBody::read and profile_from_response, which returns the trimmed profile text. Any other
 * status goes to classify_failure, which weighs the status against the reason in the parsed body.
 * ProfileBody::read is strict: any field that is present but has the wrong type rejects the whole
 * body.
 */
#include "vpn/service.hpp"

#include <algorithm>

#include "api/providers/validate.hpp"
#include "infra/http.hpp"
#include "infra/log.hpp"
#include "infra/redact.hpp"
#include "infra/text.hpp"
#include "vpn/catalog.hpp"
#include "vpn/config.hpp"
#include "vpn/json_reader.hpp"

namespace vpn {

namespace {

constexpr infra::log::Target kLog{"tollgate::vpn::service"};

using infra::text::ascii_lower;
// White space is Unicode White_Space, as in providers.json's own checks.
std::string_view trim(std::string_view s) { return infra::text::trim_unicode(s); }

// RFC 9110 token characters.
bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Rejects control bytes other than tab, and DEL. Bytes of 0x80 and above, and empty values,
    // are accepted.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

using nlohmann::json;
using json_reader::as_u64;
using json_reader::member;

// An absent key gives nullopt and leaves ok unchanged. A key of the wrong type also gives nullopt
// but clears ok, so the caller checks ok once at the end.
std::optional<std::string> optional_string(const json& object, const char* key, bool& ok) {
  const json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<std::uint64_t> optional_u64(const json& object, const char* key, bool& ok) {
  const json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  auto n = as_u64(*v);
  if (!n) ok = false;
  return n;
}

bool window_exhausted(std::uint64_t used, const std::optional<std::uint64_t>& limit) {
  // A limit of 0 counts as no limit. Used 5 with limit 5 is exhausted; with limit 0 it is not.
  return limit && *limit != 0 && used >= *limit;
}

infra::http::Request profile_request(const ConfigService& service, const std::string& url, const std::string& token) {
  infra::http::Request request;
  request.method = infra::http::Method::Get;
  request.url = url;
  request.headers.push_back({"Authorization", "Bearer " + token, true});
  // Configured headers may carry an API key of their own: never logged either.
  for (const auto& [name, value] : service.headers) request.headers.push_back({name, value, true});
  return request;
}

}  // namespace

// ---- ConfigService -----------------------------------------------------------

std::expected<ConfigService, std::string> ConfigService::from_entry(const api::providers::ConfigServiceEntry& entry) {
  // Blank entries in the list are errors, but a blank `provider` field is simply skipped by add.
  for (const std::string& p : entry.providers) {
    if (trim(p).empty()) return std::unexpected("vpn.config_service.providers has an empty entry");
  }

  ConfigService service;
  // Trims each id and keeps the first occurrence in order. For example provider "a" with providers
  // ["a", " b "] gives ["a", "b"].
  auto add = [&](std::string_view id) {
    std::string value(trim(id));
    if (value.empty()) return;
    if (std::find(service.providers.begin(), service.providers.end(), value) == service.providers.end()) {
      service.providers.push_back(std::move(value));
    }
  };
  add(entry.provider);
  for (const std::string& p : entry.providers) add(p);
  if (service.providers.empty()) {
    return std::unexpected("vpn.config_service names no provider (`provider` or `providers`)");
  }

  auto url = api::providers::validate_remote_endpoint(entry.url);
  if (!url) return std::unexpected("vpn.config_service.url: " + url.error().to_string());
  service.url = std::move(*url);

  // std::map keeps the names in ascending order.
  for (const auto& [name, value] : entry.headers) {
    if (!is_header_name(name)) {
      return std::unexpected("vpn.config_service.headers: `" + name + "` is not a header name");
    }
    // The checks run on the lowercased name, so "AUTHORIZATION" is refused too.
    std::string lower = ascii_lower(name);
    // Authorization is ours; the rest the HTTP client writes itself or they
    // govern the connection, and it would refuse every request carrying them.
    if (lower == "authorization" || infra::http::is_reserved_header(lower)) {
      return std::unexpected("vpn.config_service.headers: `" + lower + "` cannot be configured");
    }
    if (!is_header_value(value)) {
      return std::unexpected("vpn.config_service.headers: the value for `" + lower + "` is not a valid header value");
    }
    service.headers.emplace_back(std::move(lower), value);
  }
  // Sorting by lowercased name makes case variants adjacent. stable_sort keeps their map order, so
  // "X-Key" stays before "x-key" and both are sent.
  std::stable_sort(service.headers.begin(), service.headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The token is copied without checks.
  service.token = entry.token;
  return service;
}

bool ConfigService::serves(std::string_view provider_id) const {
  // Exact comparison; the argument is not trimmed.
  return std::find(providers.begin(), providers.end(), provider_id) != providers.end();
}

boost::urls::url ConfigService::usage_url() const {
  boost::urls::url out = url;
  auto segments = out.encoded_segments();
  if (!segments.empty()) segments.pop_back();
  segments.push_back("usage");
  return out;
}

// ---- ProfileBody -------------------------------------------------------------

std::optional<ProfileBody> ProfileBody::read(std::string_view text) {
  auto doc = json_reader::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;

  bool ok = true;
  ProfileBody body;
  body.config_asignada = optional_string(*doc, "config_asignada", ok);
  body.message = optional_string(*doc, "message", ok);
  body.reason = optional_string(*doc, "reason", ok);
  body.quota_period = optional_string(*doc, "quota_period", ok);
  // An unknown direction string invalidates the whole body.
  if (auto direction = optional_string(*doc, "quota_direction", ok)) {
    body.quota_direction = direction_from_wire(*direction);
    if (!body.quota_direction) ok = false;
  }
  body.resets_at = optional_u64(*doc, "resets_at", ok);
  if (const json* usage = member(*doc, "usage")) {
    // When "usage" is present it must be an object with both used counts; otherwise the body is
    // rejected at once.
    if (!usage->is_object()) return std::nullopt;
    const json* daily_used = member(*usage, "daily_used");
    const json* monthly_used = member(*usage, "monthly_used");
    if (daily_used == nullptr || monthly_used == nullptr) return std::nullopt;
    QuotaUsage q;
    auto du = as_u64(*daily_used);
    auto mu = as_u64(*monthly_used);
    if (!du || !mu) return std::nullopt;
    q.daily_used = *du;
    q.monthly_used = *mu;
    q.daily_limit = optional_u64(*usage, "daily_limit", ok);
    q.monthly_limit = optional_u64(*usage, "monthly_limit", ok);
    body.usage = q;
  }
  if (!ok) return std::nullopt;
  return body;
}

namespace service {

std::optional<VpnError> reported_failure(const ProfileBody& body) {
  // Without a reason there is no reported failure, even if a message is present.
  if (!body.reason) return std::nullopt;
  const std::string& reason = *body.reason;
  if (reason == "access_denied") return VpnError::not_provisioned();
  if (reason == "authentication_required") return VpnError::sign_in_rejected();
  if (reason == "quota") {
    Quota q;
    q.direction = body.quota_direction;
    // A reset time of 0 is treated as absent.
    if (body.resets_at && *body.resets_at != 0) q.resets_at = body.resets_at;
    const std::string period = body.quota_period.value_or("");
    if (period == "daily") {
      q.daily = true;
    } else if (period == "monthly") {
      q.monthly = true;
    } else if (period == "daily_and_monthly") {
      q.daily = q.monthly = true;
    } else if (body.usage) {
      q.daily = window_exhausted(body.usage->daily_used, body.usage->daily_limit);
      q.monthly = window_exhausted(body.usage->monthly_used, body.usage->monthly_limit);
    }
    return VpnError::quota_reached(q);
  }
  if (body.message) return VpnError::service(infra::redact::summarize(*body.message));
  return VpnError::service("the service could not provide a profile");
}

VpnError classify_failure(std::uint16_t status, std::string_view body_bytes) {
  // 429 and 401 decide the error before the body is read. For other statuses, a reason in the body
  // takes precedence, including over 403.
  if (status == 429) return VpnError::rate_limited();
  if (status == 401) return VpnError::sign_in_rejected();
  const std::optional<ProfileBody> body = ProfileBody::read(body_bytes);
  if (body) {
    if (auto e = reported_failure(*body)) return *e;
  }
  if (status == 403) return VpnError::sign_in_rejected();
  // A message that mentions "authentication" in any letter case also counts as a rejected sign-in.
  if (body && body->message && ascii_lower(*body->message).find("authentication") != std::string::npos) {
    return VpnError::sign_in_rejected();
  }
  if (status >= 300 && status <= 399) {
    return VpnError::service("the service redirected (HTTP " + std::to_string(status) + "), which is not followed");
  }
  if (body && body->message && !trim(*body->message).empty()) {
    return VpnError::service(infra::redact::summarize(*body->message));
  }
  // The last fallback names only the status, for example "HTTP 500".
  return VpnError::service("HTTP " + std::to_string(status));
}

std::expected<std::string, VpnError> profile_from_response(std::string_view body_bytes,
                                                           const api::auth::UserIdentity& identity) {
  auto body = ProfileBody::read(body_bytes);
  if (!body) return std::unexpected(VpnError::service("the service answered with something that is not JSON"));
  if (auto e = reported_failure(*body)) return std::unexpected(*e);
  if (!body->config_asignada) return std::unexpected(VpnError::not_provisioned());
  // The trimmed text is what is size-checked, parsed and returned.
  std::string_view text = trim(*body->config_asignada);
  if (text.empty()) return std::unexpected(VpnError::not_provisioned());
  if (text.size() > kMaxProfileBytes) {
    return std::unexpected(VpnError::invalid_profile("larger than " + std::to_string(kMaxProfileBytes) + " bytes"));
  }
  if (auto parsed = TunnelConfig::parse(text); !parsed) return std::unexpected(parsed.error());
  // The owner check applies only when the profile carries an owner directive.
  if (auto owner = owner_directive(text); owner && *owner != identity.stable_key()) {
    return std::unexpected(VpnError::wrong_account());
  }
  return std::string(text);
}

infra::rt::Task<std::expected<std::string, VpnError>> fetch(ConfigService service, std::string token,
                                                            api::auth::UserIdentity identity) {
  auto client = infra::http::build_client();
  if (!client) co_return std::unexpected(VpnError::service(infra::redact::summarize(client.error())));
  co_return co_await fetch_with(std::move(*client), std::move(service), std::move(token), std::move(identity));
}

infra::rt::Task<std::expected<std::string, VpnError>> fetch_with(std::shared_ptr<infra::http::Client> client,
                                                                 ConfigService service, std::string token,
                                                                 api::auth::UserIdentity identity) {
  auto request = profile_request(service, std::string(service.url.buffer()), token);
  auto response = co_await client->send(std::move(request), kMaxServiceBody);
  if (!response) {
    // An error after the server has answered means the body was cut off. Other transport errors
    // are logged in summarized form and reported as no answer.
    if (response.error().answered()) co_return std::unexpected(VpnError::service("the response was cut off"));
    kLog.warn("vpn service request failed: " + infra::redact::summarize(infra::http::to_string(response.error())));
    co_return std::unexpected(VpnError::service("the service did not answer"));
  }
  // kMaxServiceBody bounds the read; an over-limit response is refused even when its status is
  // 2xx.
  if (response->over_limit) co_return std::unexpected(VpnError::service("the response was too large"));
  if (response->status >= 200 && response->status <= 299) {
    co_return profile_from_response(response->body, identity);
  }
  // Every non-2xx status, including 1xx and 3xx, is mapped by classify_failure.
  VpnError error = classify_failure(response->status, response->body);
  kLog.warn("vpn service refused: " + error.to_text(), {{"status", response->status}});
  co_return std::unexpected(std::move(error));
}

}  // namespace service

}  // namespace vpn
