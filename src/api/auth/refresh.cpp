#include "api/auth/refresh.hpp"

#include "infra/log.hpp"
#include "infra/redact.hpp"

namespace api::auth::refresh {
namespace {
constexpr infra::log::Target kLog{"tollgate::api::auth::refresh"};
using error::AuthError;
}  // namespace

AuthError token_error(const TokenRequestError& failure) {
  const std::string detail = infra::redact::summarize(failure.message);
  switch (failure.kind) {
    case TokenRequestError::Kind::Transport: return AuthError::network_failed(detail);
    case TokenRequestError::Kind::Provider:
      if (failure.code == "slow_down" || failure.code == "temporarily_unavailable" || failure.code == "server_error") {
        return AuthError::network_failed(detail);
      }
      return AuthError::refresh_failed(detail);
    case TokenRequestError::Kind::Other: break;
  }
  return AuthError::refresh_failed(detail);
}

infra::rt::Task<std::expected<TokenSet, AuthError>> attempt(const providers::AuthProvider& provider,
                                                            const Services& services, std::string refresh_token,
                                                            std::optional<std::string> nonce,
                                                            std::optional<std::string>* issued_refresh_token) {
  // Refresh needs no redirect URI; the engine wants a well-formed one.
  auto engine = co_await ProviderEngine::build(provider, "http://127.0.0.1/auth/callback", services);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto result = co_await engine->refresh(std::move(refresh_token), std::move(nonce), issued_refresh_token);
  co_return result;
}

infra::rt::Task<std::expected<TokenSet, AuthError>> renew(const providers::AuthProvider& provider,
                                                          const Services& services, std::string refresh_token,
                                                          std::optional<std::string> nonce) {
  std::optional<std::string> issued;
  auto first = co_await attempt(provider, services, refresh_token, nonce, &issued);
  // A provider that issues no new refresh token leaves the one we hold valid
  // (RFC 6749 section 6): keep it rather than lose the stored session.
  if (first && !first->refresh_token) first->refresh_token = refresh_token;
  if (first || first.error().kind() != AuthError::Kind::IdTokenInvalid) co_return first;
  kLog.warn("refresh failed ID token validation (" + first.error().detail() + "); refetching provider keys",
            {{"provider", provider.id}});
  services.discovery->invalidate(provider.id);
  // A provider that rotates refresh tokens has already retired the one we
  // sent: retry with the one it just issued.
  const std::string retry_token = issued ? *issued : refresh_token;
  auto second = co_await attempt(provider, services, retry_token, nonce);
  if (second && !second->refresh_token) second->refresh_token = retry_token;
  co_return second;
}

}  // namespace api::auth::refresh
