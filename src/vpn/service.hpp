// The VPN configuration service: the profile request with the user's token,
// its answer read under a size limit, and every outcome mapped to a profile
// text or a VpnError.
#pragma once

#include <boost/url/url.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/auth/shared.hpp"
#include "api/providers/config.hpp"
#include "infra/runtime.hpp"
#include "vpn/error.hpp"

namespace infra::http {
class Client;
}

namespace vpn {

// The largest profile answer read; one byte more is "too large".
inline constexpr std::size_t kMaxServiceBody = 131072;

struct ConfigService {
  std::vector<std::string> providers;  // trimmed, non-empty, no duplicates, first first
  boost::urls::url url;                // the profile endpoint, vetted
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, ascending
  api::providers::ServiceToken token = api::providers::ServiceToken::AccessToken;

  // The service, or the text that says what is wrong with the entry.
  static std::expected<ConfigService, std::string> from_entry(const api::providers::ConfigServiceEntry& entry);

  // The id is one of `providers` (exact comparison).
  bool serves(std::string_view provider_id) const;

  // `url` with its last path segment replaced by "usage", query kept.
  boost::urls::url usage_url() const;

  bool operator==(const ConfigService&) const = default;
};

// The counters behind a "quota" refusal, in bytes.
struct QuotaUsage {
  std::uint64_t daily_used = 0;
  std::optional<std::uint64_t> daily_limit;
  std::uint64_t monthly_used = 0;
  std::optional<std::uint64_t> monthly_limit;
  bool operator==(const QuotaUsage&) const = default;
};

// The service's JSON answer, success and failure alike. Null reads as absent.
struct ProfileBody {
  std::optional<std::string> config_asignada;
  std::optional<std::string> message;
  std::optional<std::string> reason;
  std::optional<std::string> quota_period;
  std::optional<Direction> quota_direction;
  std::optional<std::uint64_t> resets_at;
  std::optional<QuotaUsage> usage;

  // nullopt when the bytes are not JSON of this shape (wrong types, an
  // unknown direction, a repeated member, not an object).
  static std::optional<ProfileBody> read(std::string_view body);
  bool operator==(const ProfileBody&) const = default;
};

namespace service {

// The refusal a body reports through `reason`, if any.
std::optional<VpnError> reported_failure(const ProfileBody& body);

// The error for a non-2xx answer.
VpnError classify_failure(std::uint16_t status, std::string_view body);

// The trimmed, valid profile text of a 2xx answer, or why there is none.
std::expected<std::string, VpnError> profile_from_response(std::string_view body,
                                                           const api::auth::UserIdentity& identity);

// GET the profile with "Authorization: Bearer {token}" (never logged) and the
// configured headers, through a client from the shared builder.
infra::rt::Task<std::expected<std::string, VpnError>> fetch(ConfigService service, std::string token,
                                                            api::auth::UserIdentity identity);

// The same through a given client.
infra::rt::Task<std::expected<std::string, VpnError>> fetch_with(std::shared_ptr<infra::http::Client> client,
                                                                 ConfigService service, std::string token,
                                                                 api::auth::UserIdentity identity);

}  // namespace service

}  // namespace vpn
