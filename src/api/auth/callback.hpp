// Checks a received callback against the pending login.
#pragma once

#include <expected>
#include <string_view>

#include "api/auth/shared.hpp"
#include "error/auth_error.hpp"

namespace api::auth::callback {

// No pending login or a different state: `StateMismatch`; a login older than
// 180 s: `CallbackTimeout`; an empty code: `StateMismatch`. The states are
// compared through their SHA-256 digests.
std::expected<void, error::AuthError> validate(const LoginTransaction* pending, std::string_view code,
                                               std::string_view state, Instant now = Clock::now());

}  // namespace api::auth::callback
