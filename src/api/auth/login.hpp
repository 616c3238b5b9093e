// Starting a browser login: login-time checks, the loopback listener, the
// provider engine (with discovery) and the authorization URL.
#pragma once

#include <expected>
#include <string>

#include "api/auth/provider.hpp"
#include "api/auth/shared.hpp"
#include "error/auth_error.hpp"
#include "infra/loopback.hpp"

namespace api::auth::login {

struct Prepared {
  std::string authorization_url;
  LoginTransaction transaction;
  infra::loopback::LoopbackServer server;
  ProviderEngine engine;
};

// The listener is bound on the calling task's executor.
infra::rt::Task<std::expected<Prepared, error::AuthError>> prepare(const providers::AuthProvider& provider,
                                                                   const Services& services);

}  // namespace api::auth::login
