// The one error type of sign-in, with its user-visible texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace api::auth {
enum class AuthFailure : std::uint8_t;
}

namespace error {

class AuthError {
 public:
  enum class Kind : std::uint8_t {
    UnknownProvider,
    InvalidProvider,             // detail
    DiscoveryFailed,             // detail
    BrowserUnavailable,
    LoopbackBindFailed,
    CallbackTimeout,
    ProviderDenied,
    StateMismatch,
    CodeExchangeFailed,          // detail
    IdTokenInvalid,              // detail
    IssuerMismatch,
    AudienceMismatch,
    NonceMismatch,
    TokenExpired,
    CredentialStoreUnavailable,  // detail
    RefreshFailed,               // detail
    IdentityUnresolved,          // detail
    LoginInProgress,
    Cancelled,
    NetworkFailed,               // detail
  };

  // For the variants without detail.
  explicit AuthError(Kind kind);
  // For the variants with detail; the detail is ignored for the others.
  AuthError(Kind kind, std::string detail);

  static AuthError invalid_provider(std::string d) { return {Kind::InvalidProvider, std::move(d)}; }
  static AuthError discovery_failed(std::string d) { return {Kind::DiscoveryFailed, std::move(d)}; }
  static AuthError code_exchange_failed(std::string d) { return {Kind::CodeExchangeFailed, std::move(d)}; }
  static AuthError id_token_invalid(std::string d) { return {Kind::IdTokenInvalid, std::move(d)}; }
  static AuthError credential_store_unavailable(std::string d) {
    return {Kind::CredentialStoreUnavailable, std::move(d)};
  }
  static AuthError refresh_failed(std::string d) { return {Kind::RefreshFailed, std::move(d)}; }
  static AuthError identity_unresolved(std::string d) { return {Kind::IdentityUnresolved, std::move(d)}; }
  static AuthError network_failed(std::string d) { return {Kind::NetworkFailed, std::move(d)}; }

  static bool has_detail(Kind kind);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string to_string() const;
  api::auth::AuthFailure failure() const;
  // DiscoveryFailed and NetworkFailed: a refresh failing with these keeps the session.
  bool is_transient() const { return kind_ == Kind::DiscoveryFailed || kind_ == Kind::NetworkFailed; }

  bool operator==(const AuthError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace error
