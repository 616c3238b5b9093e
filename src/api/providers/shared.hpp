// The provider entries of providers.json and the small text helpers the
// provider modules share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/text.hpp"

namespace api::providers {

enum class ProviderType : std::uint8_t { OpenIdConnect, OAuth2 };

// "openid_connect" / "oauth2", as written in the file.
std::string_view wire_name(ProviderType type);

struct ProviderQuirks {
  // When false the ID token's `iss` need not equal the discovered issuer
  // (multi-tenant metadata that names a template issuer).
  bool require_issuer_match = true;
  // When true the first path segment of the validated issuer is the tenant.
  bool tenant_from_issuer = false;

  bool operator==(const ProviderQuirks&) const = default;
};

// Which userinfo members identify the user.
struct IdentityMapping {
  std::string subject = "sub";
  std::string name = "name";
  std::string email = "email";

  bool operator==(const IdentityMapping&) const = default;
};

// One element of `providers`. Optional texts are absent when the key is
// missing or null.
struct AuthProvider {
  std::string id;
  std::string display_name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  ProviderType type = ProviderType::OpenIdConnect;
  std::optional<std::string> issuer;
  std::string client_id;
  std::optional<std::string> client_secret;  // never logged or shown
  std::vector<std::string> scopes;           // file order
  bool enabled = true;
  std::optional<std::string> authorization_endpoint;
  std::optional<std::string> token_endpoint;
  std::optional<std::string> userinfo_endpoint;
  std::map<std::string, std::string> extra_auth_params;  // ascending key order
  ProviderQuirks quirks;
  IdentityMapping identity_mapping;

  bool operator==(const AuthProvider&) const = default;
};

// The text without white space (Unicode White_Space, UTF-8) at either end.
inline std::string_view trim(std::string_view text) { return infra::text::trim_unicode(text); }
// Empty after trimming.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }
// ASCII letters lowered; every other byte kept.
using infra::text::ascii_lower;
inline bool is_valid_utf8(std::string_view text) { return infra::text::is_utf8(text); }

}  // namespace api::providers
