// OpenID Connect: reading and verifying the ID token of a token answer, and
// the code exchange and refresh that produce it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/auth/provider.hpp"
#include "api/auth/shared.hpp"
#include "api/providers/discovery.hpp"
#include "error/auth_error.hpp"
#include "infra/crypto.hpp"

namespace api::auth::oidc {

// The only ID-token signing algorithms accepted: no HMAC, no ECDSA, never
// "none", and Ed25519 only under the name EdDSA.
inline constexpr std::array<std::string_view, 7> kAllowedAlgorithms = {"RS256", "RS384", "RS512", "PS256",
                                                                       "PS384", "PS512", "EdDSA"};
bool is_allowed_algorithm(std::string_view alg);

// A compact JWS split and decoded, nothing verified yet.
struct Jwt {
  nlohmann::json header;  // a JSON object
  nlohmann::json claims;  // a JSON object
  std::string signing_input;  // "header.payload" as received
  infra::crypto::Bytes signature;
  std::string alg;
  std::optional<std::string> kid;
};

// Three base64url parts, header and payload JSON objects, a string "alg".
std::expected<Jwt, std::string> read_jwt(std::string_view compact);

enum class NonceMode : std::uint8_t {
  Strict,   // login: the token's nonce must equal the expected one
  Lenient,  // refresh: compared only when both are present
};

// The wall clock of verification, for tests.
struct Now {
  Instant monotonic;
  std::int64_t unix_seconds;
  static Now current();
};

// Verifies the ID token of `response` against the metadata's issuer and keys
// and builds the token set (the ID token's identity).
std::expected<TokenSet, error::AuthError> token_set_from_response(const providers::AuthProvider& provider,
                                                                  const providers::ProviderMetadata& metadata,
                                                                  const TokenResponse& response, NonceMode mode,
                                                                  const std::optional<std::string>& expected_nonce,
                                                                  Now now = Now::current());

infra::rt::Task<std::expected<TokenSet, error::AuthError>> exchange_code(const TokenClient& tokens,
                                                                         const providers::AuthProvider& provider,
                                                                         const providers::ProviderMetadata& metadata,
                                                                         std::string code,
                                                                         const LoginTransaction& transaction);

infra::rt::Task<std::expected<TokenSet, error::AuthError>> refresh(const TokenClient& tokens,
                                                                   const providers::AuthProvider& provider,
                                                                   const providers::ProviderMetadata& metadata,
                                                                   std::string refresh_token,
                                                                   std::optional<std::string> nonce,
                                                                   std::optional<std::string>* issued_refresh_token);

}  // namespace api::auth::oidc
