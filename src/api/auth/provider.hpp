// One configured provider as a working client: the authorization URL with
// PKCE, state and nonce, the token endpoint requests, and the engine that
// dispatches to the OpenID Connect or plain OAuth 2.0 flow.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/auth/shared.hpp"
#include "api/providers/discovery.hpp"
#include "api/providers/shared.hpp"
#include "error/auth_error.hpp"
#include "infra/runtime.hpp"

namespace infra::http {
class Client;
}

namespace api::auth {

// What the flows share for the life of an auth manager.
struct Services {
  std::shared_ptr<infra::http::Client> http;
  std::shared_ptr<providers::Discovery> discovery;
  std::vector<std::string> issuer_allowlist;
};

// A successful token endpoint answer (RFC 6749 5.1).
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
};

// A failed token request. `message` is safe to show: it never holds a
// credential of the request.
struct TokenRequestError {
  enum class Kind : std::uint8_t {
    Transport,  // no HTTP answer
    Provider,   // an RFC 6749 5.2 error answer; `code` is its `error`
    Other,      // anything else (bad status, unparseable answer)
  };
  Kind kind;
  std::string code;
  std::string message;
};

// Reads a token endpoint answer of this status. 2xx must be a JSON object
// with string `access_token` and `token_type`; an error answer is a JSON
// object with a string `error`.
std::expected<TokenResponse, TokenRequestError> parse_token_response(std::uint16_t status, std::string_view body);

// Sends token requests for one client. A configured secret is presented with
// HTTP Basic authentication; when the endpoint refuses that with
// `invalid_client`, once more in the form body (the provider decides which it
// accepts, and a refused client authentication consumes no grant).
struct TokenClient {
  std::shared_ptr<infra::http::Client> http;
  std::string token_endpoint;
  std::string client_id;
  std::optional<std::string> client_secret;

  infra::rt::Task<std::expected<TokenResponse, TokenRequestError>> request(
      std::vector<std::pair<std::string, std::string>> form) const;
};

inline constexpr std::size_t kMaxTokenBody = 1 << 20;

// The time `expires_in` seconds after `now`, when given and not negative.
std::optional<Instant> expiry_after(std::optional<std::int64_t> expires_in, Instant now);

class ProviderEngine {
 public:
  ProviderEngine() = default;  // an empty engine; use `build`
  // "oauth2": the configured endpoints must parse; no network. "openid_connect":
  // discovery from the cache or the network.
  static infra::rt::Task<std::expected<ProviderEngine, error::AuthError>> build(const providers::AuthProvider& provider,
                                                                                std::string redirect_uri,
                                                                                const Services& services);

  // The authorization URL and a new transaction with fresh PKCE, state and
  // (OpenID Connect) nonce.
  std::expected<std::pair<std::string, LoginTransaction>, error::AuthError> authorize() const;

  infra::rt::Task<std::expected<TokenSet, error::AuthError>> exchange_code(std::string code,
                                                                           const LoginTransaction& transaction) const;

  // When the refresh request itself succeeded, `issued_refresh_token` receives
  // the answer's refresh token even if the answer is refused afterwards.
  infra::rt::Task<std::expected<TokenSet, error::AuthError>> refresh(
      std::string refresh_token, std::optional<std::string> nonce,
      std::optional<std::string>* issued_refresh_token = nullptr) const;

  bool is_openid_connect() const { return metadata_ != nullptr; }
  const providers::MetadataPtr& metadata() const { return metadata_; }
  std::optional<std::string> end_session_endpoint() const;
  const std::string& redirect_uri() const { return redirect_uri_; }

 private:
  providers::AuthProvider provider_;
  std::string redirect_uri_;
  std::string authorization_endpoint_;
  providers::MetadataPtr metadata_;  // OpenID Connect only
  TokenClient tokens_;
};

}  // namespace api::auth
