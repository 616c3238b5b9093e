/*
 * Prepares a browser login in a fixed order: login-time provider checks, binding the loopback
 * listener on the current coroutine's executor, building the provider engine against that
 * listener's redirect URI, then producing the authorization URL and transaction. The first failing
 * step's error is returned and the later steps are skipped; on success all four pieces move into
 * `Prepared`.
 */
#include "api/auth/login.hpp"

#include <boost/asio/this_coro.hpp>

#include "api/providers/validate.hpp"
#include "infra/log.hpp"

namespace api::auth::login {
namespace {
constexpr infra::log::Target kLog{"tollgate::api::auth::login"};
}

infra::rt::Task<std::expected<Prepared, error::AuthError>> prepare(const providers::AuthProvider& provider,
                                                                   const Services& services) {
  if (auto checked = providers::validate_for_login(provider); !checked) co_return std::unexpected(checked.error());
  auto executor = co_await boost::asio::this_coro::executor;
  auto server = infra::loopback::LoopbackServer::bind(executor);
  if (!server) co_return std::unexpected(std::move(server.error()));
  // The engine needs the listener's redirect URI, so the listener has to be bound first.
  auto engine = co_await ProviderEngine::build(provider, server->redirect_uri(), services);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto authorized = engine->authorize();
  if (!authorized) co_return std::unexpected(std::move(authorized.error()));
  kLog.info("auth.started", {{"provider", provider.id}, {"transaction", authorized->second.id}});
  co_return Prepared{std::move(authorized->first), std::move(authorized->second), std::move(*server),
                     std::move(*engine)};
}

}  // namespace api::auth::login
