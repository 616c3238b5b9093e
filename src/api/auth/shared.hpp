// The value types every part of sign-in passes around.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace api::auth {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Tokens are judged fresh only when they outlive now by this margin.
inline constexpr std::chrono::seconds kRefreshSkew{60};
inline constexpr std::chrono::seconds kLoginLifetime{180};

struct UserIdentity {
  std::string provider_id;
  std::string issuer;
  std::string subject;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  std::optional<std::string> tenant_id;

  // "{provider_id}|{issuer}|{subject}", nothing escaped.
  std::string stable_key() const;
  bool operator==(const UserIdentity&) const = default;
};

struct TokenSet {
  std::string access_token;
  UserIdentity identity;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<Instant> expires_at;
  std::optional<Instant> id_token_expires_at;
};

struct StoredSession {
  std::uint8_t version = 1;
  std::string provider_id;
  std::string issuer;
  std::string subject;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  std::optional<std::string> tenant_id;
  std::string refresh_token;

  // Compact JSON, keys in field order, absent values as null.
  std::string to_json() const;
  // Unknown keys are ignored; a missing optional key reads as absent; a
  // missing required key or a wrong type is an error (the parser's text).
  static std::expected<StoredSession, std::string> from_json(std::string_view text);
  bool operator==(const StoredSession&) const = default;
};

struct Session {
  UserIdentity user;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> nonce;
  std::optional<std::string> end_session_endpoint;
  std::optional<std::string> id_token;
  std::optional<Instant> expires_at;
  std::optional<Instant> id_token_expires_at;

  bool needs_refresh(Instant now = Clock::now()) const;
  std::optional<std::string> fresh_id_token(Instant now = Clock::now()) const;
  std::optional<StoredSession> to_stored() const;
};

struct LoginTransaction {
  std::string id;
  std::string provider_id;
  std::string state;
  std::string pkce_verifier;
  std::string redirect_uri;
  std::optional<std::string> nonce;
  Instant created_at;

  // More than 180 seconds since `created_at`.
  bool is_expired(Instant now = Clock::now()) const;
};

enum class AuthFailure : std::uint8_t {
  Timeout,
  Configuration,
  Connection,
  Denied,
  Verification,
  Storage,
  Other,
};

std::string_view debug_name(AuthFailure failure);

namespace state {
struct SignedOut { bool operator==(const SignedOut&) const = default; };
struct RestoringSession { bool operator==(const RestoringSession&) const = default; };
struct Starting { std::string provider_id; bool operator==(const Starting&) const = default; };
struct WaitingForBrowser { std::string provider_id; bool operator==(const WaitingForBrowser&) const = default; };
struct BrowserOpenFailed { std::string provider_id; bool operator==(const BrowserOpenFailed&) const = default; };
struct ExchangingCode { std::string provider_id; bool operator==(const ExchangingCode&) const = default; };
struct SignedIn { UserIdentity user; bool operator==(const SignedIn&) const = default; };
struct Error { AuthFailure failure; bool operator==(const Error&) const = default; };
}  // namespace state

using AuthState = std::variant<state::SignedOut, state::RestoringSession, state::Starting,
                               state::WaitingForBrowser, state::BrowserOpenFailed,
                               state::ExchangingCode, state::SignedIn, state::Error>;

}  // namespace api::auth
