/*
 * Gives the sign-in value types their behaviour: refresh timing with a 60-second skew, the
 * identity key, the login lifetime check, and the JSON form of the stored session. `to_json`
 * writes every field, absent optionals as null. `from_json` reads null or a missing optional key
 * as absent, so a text from `to_json` reads back to an equal `StoredSession`.
 */
#include "api/auth/shared.hpp"

#include <nlohmann/json.hpp>

namespace api::auth {

std::string UserIdentity::stable_key() const { return provider_id + "|" + issuer + "|" + subject; }

bool Session::needs_refresh(Instant now) const {
  // Example: with `expires_at` at T, a check at T-60s or later returns true, so the token is
  // renewed a minute before it runs out; a session with no known expiry never asks for a refresh.
  return expires_at.has_value() && now + kRefreshSkew >= *expires_at;
}

std::optional<std::string> Session::fresh_id_token(Instant now) const {
  if (!id_token) return std::nullopt;
  // An ID token with no known expiry is returned whenever it exists; one within 60 seconds of its
  // expiry is withheld.
  if (id_token_expires_at && now + kRefreshSkew >= *id_token_expires_at) return std::nullopt;
  return id_token;
}

std::optional<StoredSession> Session::to_stored() const {
  // Without a refresh token there is nothing to restore from; the access token, nonce and ID token
  // are never part of the stored form.
  if (!refresh_token) return std::nullopt;
  return StoredSession{1,           user.provider_id, user.issuer,    user.subject,
                       user.display_name, user.email, user.tenant_id, *refresh_token};
}

// The comparison is strict: a transaction exactly 180 seconds old still counts as live.
bool LoginTransaction::is_expired(Instant now) const { return now - created_at > kLoginLifetime; }

std::string_view debug_name(AuthFailure failure) {
  switch (failure) {
    case AuthFailure::Timeout: return "Timeout";
    case AuthFailure::Configuration: return "Configuration";
    case AuthFailure::Connection: return "Connection";
    case AuthFailure::Denied: return "Denied";
    case AuthFailure::Verification: return "Verification";
    case AuthFailure::Storage: return "Storage";
    case AuthFailure::Other: return "Other";
  }
  // Reached only for a value outside the enumerators, such as one cast from a number.
  return "Other";
}

namespace {

nlohmann::ordered_json optional_json(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Reports the key in the message but never the value found, so a misplaced token does not reach
// the log.
std::expected<std::string, std::string> required_string(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::unexpected(std::string("missing field `") + key + "`");
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`, expected a string");
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::json& j,
                                                                       const char* key) {
  auto it = j.find(key);
  // A null value is treated the same as a missing key.
  if (it == j.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`, expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::string StoredSession::to_json() const {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["provider_id"] = provider_id;
  j["issuer"] = issuer;
  j["subject"] = subject;
  j["display_name"] = optional_json(display_name);
  j["email"] = optional_json(email);
  j["tenant_id"] = optional_json(tenant_id);
  j["refresh_token"] = refresh_token;
  return j.dump();
}

std::expected<StoredSession, std::string> StoredSession::from_json(std::string_view text) {
  // With exceptions disabled, malformed text yields a discarded value instead of throwing.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  if (!j.is_object()) return std::unexpected(std::string("expected a JSON object"));

  StoredSession s;
  auto v = j.find("version");
  if (v == j.end()) return std::unexpected(std::string("missing field `version`"));
  // Only a non-negative integer up to 255 fits the u8 field; a negative or fractional number is
  // refused even when it is small.
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 255) {
    return std::unexpected(std::string("invalid value for `version`, expected u8"));
  }
  // Any version from 0 to 255 is accepted here; `load` discards every version other than 1.
  s.version = static_cast<std::uint8_t>(v->get<std::uint64_t>());

  auto provider = required_string(j, "provider_id");
  auto issuer = required_string(j, "issuer");
  auto subject = required_string(j, "subject");
  auto refresh = required_string(j, "refresh_token");
  auto name = optional_string(j, "display_name");
  auto email = optional_string(j, "email");
  auto tenant = optional_string(j, "tenant_id");
  // All fields are read first and their errors reported afterwards in a fixed order, required
  // fields before optional ones, so the message names the first failing required field.
  for (const auto* e : {&provider, &issuer, &subject, &refresh}) {
    if (!*e) return std::unexpected(e->error());
  }
  for (const auto* e : {&name, &email, &tenant}) {
    if (!*e) return std::unexpected(e->error());
  }
  s.provider_id = *std::move(provider);
  s.issuer = *std::move(issuer);
  s.subject = *std::move(subject);
  s.refresh_token = *std::move(refresh);
  s.display_name = *std::move(name);
  s.email = *std::move(email);
  s.tenant_id = *std::move(tenant);
  return s;
}

}  // namespace api::auth
