/*
 * Checks a browser callback against the pending login before any code exchange, in a fixed order:
 * existence, age, state, then a non-empty code. Rejections for age and state are logged with the
 * transaction id.
 */
#include "api/auth/callback.hpp"

#include "infra/log.hpp"
#include "infra/pkce.hpp"

namespace api::auth::callback {
namespace {
constexpr infra::log::Target kLog{"tollgate::api::auth::callback"};
using error::AuthError;
}  // namespace

std::expected<void, AuthError> validate(const LoginTransaction* pending, std::string_view code,
                                        std::string_view state, Instant now) {
  if (pending == nullptr) return std::unexpected(AuthError(AuthError::Kind::StateMismatch));
  // Age is checked before state, so an expired login reports CallbackTimeout even when its state
  // is also wrong.
  if (pending->is_expired(now)) {
    kLog.warn("auth.callback_rejected: transaction expired", {{"transaction", pending->id}});
    return std::unexpected(AuthError(AuthError::Kind::CallbackTimeout));
  }
  if (!infra::pkce::digest_equal(state, pending->state)) {
    kLog.warn("auth.callback_rejected: state mismatch", {{"transaction", pending->id}});
    return std::unexpected(AuthError(AuthError::Kind::StateMismatch));
  }
  // An empty code fails with StateMismatch, like a missing transaction, and is not logged.
  if (code.empty()) return std::unexpected(AuthError(AuthError::Kind::StateMismatch));
  kLog.info("auth.state_validated", {{"transaction", pending->id}});
  return {};
}

}  // namespace api::auth::callback
