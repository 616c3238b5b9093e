/*
 * Maps each sign-in error kind to one row of a static table. A row holds the user text, whether a
 * detail string follows it, and the broader failure category. The table is indexed by the enum's
 * numeric value, so its twenty rows must keep the same order and count as the Kind enumerators.
 */
#include "error/auth_error.hpp"

#include "api/auth/shared.hpp"

namespace error {
namespace {

struct Row {
  std::string_view text;  // for detail variants: the prefix before "{detail}"
  bool detail;
  api::auth::AuthFailure failure;
};

using F = api::auth::AuthFailure;
using K = AuthError::Kind;

const Row& row(K kind) {
  static constexpr Row kRows[] = {
      {"unknown provider", false, F::Configuration},
      {"invalid provider configuration: ", true, F::Configuration},
      {"OpenID Connect discovery failed: ", true, F::Connection},
      {"could not open the system browser", false, F::Other},
      {"could not bind the loopback callback listener", false, F::Connection},
      {"timed out waiting for the browser callback", false, F::Timeout},
      {"the provider denied the authentication request", false, F::Denied},
      {"the callback state did not match the pending login", false, F::Verification},
      {"the authorization code could not be exchanged: ", true, F::Verification},
      {"the ID token failed validation: ", true, F::Verification},
      {"the ID token was issued by an unexpected issuer", false, F::Verification},
      {"the ID token was issued for a different audience", false, F::Verification},
      {"the ID token nonce did not match the pending login", false, F::Verification},
      {"the token has expired", false, F::Verification},
      {"the operating system credential store is unavailable: ", true, F::Storage},
      {"the session could not be refreshed: ", true, F::Other},
      {"identity could not be resolved: ", true, F::Verification},
      {"a login is already in progress", false, F::Other},
      {"authentication was cancelled", false, F::Denied},
      {"network request failed: ", true, F::Connection},
  };
  // Example: IdTokenInvalid is enumerator 9, so it reads the tenth row, whose text ends in ": "
  // and takes a detail.
  return kRows[static_cast<std::size_t>(kind)];
}

}  // namespace

AuthError::AuthError(Kind kind) : kind_(kind) {}

// Dropping the detail for kinds without one makes the defaulted operator== treat two errors that
// print the same as equal.
AuthError::AuthError(Kind kind, std::string detail)
    : kind_(kind), detail_(has_detail(kind) ? std::move(detail) : std::string{}) {}

bool AuthError::has_detail(Kind kind) { return row(kind).detail; }

std::string AuthError::to_string() const {
  const Row& r = row(kind_);
  // Example: network_failed("timeout") gives "network request failed: timeout". An empty detail
  // leaves the prefix with its trailing colon and space.
  return r.detail ? std::string(r.text) + detail_ : std::string(r.text);
}

api::auth::AuthFailure AuthError::failure() const { return row(kind_).failure; }

}  // namespace error
