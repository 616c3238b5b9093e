// Plain OAuth 2.0: identity from the userinfo endpoint, and the code exchange
// and refresh that need it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/auth/provider.hpp"
#include "api/auth/shared.hpp"
#include "error/auth_error.hpp"

namespace api::auth::oauth {

// A JSON string's text, a number's decimal text; nothing for other types.
std::optional<std::string> json_to_string(const nlohmann::json& value);

// The identity named by the provider's identity mapping.
std::expected<UserIdentity, error::AuthError> identity_from_userinfo(const providers::AuthProvider& provider,
                                                                     const nlohmann::json& document);

// GET userinfo with the access token as a bearer credential.
infra::rt::Task<std::expected<UserIdentity, error::AuthError>> resolve_identity(const providers::AuthProvider& provider,
                                                                                infra::http::Client& http,
                                                                                std::string access_token);

infra::rt::Task<std::expected<TokenSet, error::AuthError>> exchange_code(const TokenClient& tokens,
                                                                         const providers::AuthProvider& provider,
                                                                         std::string code,
                                                                         const LoginTransaction& transaction);

infra::rt::Task<std::expected<TokenSet, error::AuthError>> refresh(const TokenClient& tokens,
                                                                   const providers::AuthProvider& provider,
                                                                   std::string refresh_token,
                                                                   std::optional<std::string>* issued_refresh_token);

}  // namespace api::auth::oauth
