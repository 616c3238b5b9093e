// ID tokens from a token answer: the reader and every check after it, against
// metadata with a real RSA key. Nothing signed by that key can come from the
// fuzzer, so every input must be refused, with an error and never a crash.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/auth/oidc.hpp"
#include "infra/crypto.hpp"

namespace {

const api::providers::ProviderMetadata& metadata() {
  static const api::providers::ProviderMetadata m = [] {
    api::providers::ProviderMetadata out;
    out.issuer = "https://op.example";
    // A fixed public key (the private half is not anywhere).
    auto set = api::providers::parse_jwks(
        R"({"keys":[{"kty":"RSA","kid":"k1","e":"AQAB","n":"w6dbk8TfbKzuG-CwVoJqDpGAWtFAQPfAC8I0wtaJiUOckGiBhQvyR0jLMU5bEzO-AzZtjkmNKAv7UjMfTmg5ZrhtJ7vhtlcv4lk4Cbcx8VL8Q8RLA8EH7rLlqzXEwGHz-GwHxaULxQ6-x4HuBzSebTvkfF6dUkEaZxo0W0CU3GTbu1kLmP0VaQ2k-5Wx8KvPvo0ShGjkR3PgH3tv60JPzbkWqhjSuLpC-gZRT7s3WQvh7CpSBIvjh8ZB-ekIYlXUBx1Od3mtRBqzvc0JW_NT1RBPBI-Cdv7F_q4rPLEOMXqyNTPgvULp41yPh9EzXA6fCJtmv8mrQtD6njkNyw"},
                      {"kty":"OKP","crv":"Ed25519","kid":"k2","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}]})");
    if (set) out.jwks = std::move(*set);
    return out;
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view token(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (auto jwt = api::auth::oidc::read_jwt(token)) {
    if (!jwt->header.is_object() || !jwt->claims.is_object()) {
      std::abort();
    }
  }
  api::providers::AuthProvider provider;
  provider.id = "corp";
  provider.client_id = "vpn-native";
  provider.quirks.require_issuer_match = (data[0] & 1) != 0;
  provider.quirks.tenant_from_issuer = (data[0] & 2) != 0;
  const api::auth::TokenResponse response{"access", "Bearer", 60, std::nullopt, std::string(token)};
  const auto mode = (data[0] & 4) != 0 ? api::auth::oidc::NonceMode::Strict : api::auth::oidc::NonceMode::Lenient;
  const auto set = api::auth::oidc::token_set_from_response(provider, metadata(), response, mode, "nonce");
  if (set) std::abort();  // no valid signature can be forged here
  (void)set.error().to_string();
  return 0;
}
