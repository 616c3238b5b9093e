// providers.json: where it is looked for, how it is read, and its format.
// Every object rejects keys it does not know and a repeated key is an error,
// so a typo in the administrator's file never passes silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/providers/shared.hpp"
#include "error/auth_error.hpp"

namespace api::providers {

inline constexpr std::size_t kMaxConfigBytes = 524288;
inline constexpr const char* kProvidersEnv = "TOLLGATE_PROVIDERS";
inline constexpr const char* kServiceUrlEnv = "TOLLGATE_VPN_SERVICE_URL";

// Which token of the signed-in session goes to the configuration service.
enum class ServiceToken : std::uint8_t { AccessToken, IdToken };

std::string_view wire_name(ServiceToken token);   // "access_token" / "id_token"
std::string_view debug_name(ServiceToken token);  // "AccessToken" / "IdToken"

// The `vpn.config_service` object.
struct ConfigServiceEntry {
  std::string provider;                        // empty when absent
  std::vector<std::string> providers;          // file order; blank entries are kept
  std::string url;
  ServiceToken token = ServiceToken::AccessToken;
  std::map<std::string, std::string> headers;  // ascending name order

  bool operator==(const ConfigServiceEntry&) const = default;
};

// The `vpn` object.
struct VpnSettings {
  bool auto_connect = false;
  std::optional<ConfigServiceEntry> config_service;

  // `config_service` with its url replaced by TOLLGATE_VPN_SERVICE_URL when
  // that is set and not blank. The variable never creates an entry: without
  // one it only logs a warning.
  std::optional<ConfigServiceEntry> effective_config_service() const;
  // The same with the variable's value passed in (nullopt: not set, or not
  // valid Unicode).
  std::optional<ConfigServiceEntry> effective_config_service(std::optional<std::string_view> override_url) const;

  bool operator==(const VpnSettings&) const = default;
};

// The root object.
struct ProvidersFile {
  std::vector<AuthProvider> providers;        // display order
  std::vector<std::string> issuer_allowlist;  // as written; empty permits every host
  VpnSettings vpn;

  bool operator==(const ProvidersFile&) const = default;
};

// Where providers.json is looked for, first match wins:
//   1. TOLLGATE_PROVIDERS, unchecked, when set;
//   2. "providers.json" in the working directory when it exists;
//   3. beside the executable, then in "../Resources" from it, when found;
//   4. on Linux, "Tarnwick/providers.json" in the user's configuration
//      directory (XDG_CONFIG_HOME, else ~/.config) when it exists;
//   5. "providers.json" relative to the working directory.
std::filesystem::path default_config_path();

// The same search over explicit inputs, so every platform's order is testable.
struct ConfigSearch {
  std::optional<std::filesystem::path> env_value;  // TOLLGATE_PROVIDERS
  std::optional<std::filesystem::path> exe_dir;    // nullopt when unknown
  std::optional<std::filesystem::path> user_config_dir;  // the Linux step; nullopt elsewhere
  std::function<bool(const std::filesystem::path&)> exists;  // relative paths: working directory
};
std::filesystem::path search_config_path(const ConfigSearch& search);

// Reads and parses the file. Errors are `InvalidProvider` with the detail
// "cannot read {path}: {os error}", "{path} is larger than 524288 bytes" (the
// size is checked before reading), or "could not parse provider config: {error}".
// Nothing else is checked here; the registry validates the providers.
std::expected<ProvidersFile, error::AuthError> load_from_path(const std::filesystem::path& path);

// Parses the text of providers.json; the error is the parser's message with
// line and column (what follows "could not parse provider config: ").
std::expected<ProvidersFile, std::string> parse_providers_file(std::string_view text);

}  // namespace api::providers
