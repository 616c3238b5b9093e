// Token refresh: one attempt, and one retry with fresh keys when the new ID
// token fails validation.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "api/auth/provider.hpp"
#include "api/auth/shared.hpp"
#include "error/auth_error.hpp"

namespace api::auth::refresh {

// A failed refresh request as an error: no HTTP answer, or the transient
// provider codes "slow_down", "temporarily_unavailable" and "server_error",
// is `NetworkFailed`; everything else `RefreshFailed`.
error::AuthError token_error(const TokenRequestError& failure);

// Builds the engine (discovery included) and refreshes once.
infra::rt::Task<std::expected<TokenSet, error::AuthError>> attempt(
    const providers::AuthProvider& provider, const Services& services, std::string refresh_token,
    std::optional<std::string> nonce, std::optional<std::string>* issued_refresh_token = nullptr);

// `attempt`; when that fails with `IdTokenInvalid`, drops the cached metadata
// and tries once more with the downloaded keys.
infra::rt::Task<std::expected<TokenSet, error::AuthError>> renew(const providers::AuthProvider& provider,
                                                                 const Services& services, std::string refresh_token,
                                                                 std::optional<std::string> nonce);

}  // namespace api::auth::refresh
