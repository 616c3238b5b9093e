/*
 * Loads the provider file into a sign-in manager and VPN options, then runs the coroutine tasks
 * that carry a signed-in identity into the VPN manager. load_app stops at the first failing step
 * and hands back that step's error. from_settings turns the file's VPN section into options,
 * logging whether the service entry was taken. fetch_profile and poll_usage get their token
 * through service_token and carry on without one when it fails. follow_session handles each
 * account change: it detaches, watches billing, or fetches the profile and then checks
 * auto-connect.
 */
#include "screens/loops.hpp"

#include <utility>

#include "api/providers/registry.hpp"
#include "infra/log.hpp"
#include "infra/redact.hpp"

namespace screens {
namespace {

namespace rt = infra::rt;
constexpr infra::log::Target kLog{"tollgate::screens"};

}  // namespace

VpnOptions VpnOptions::from_settings(const api::providers::VpnSettings& settings) {
  VpnOptions options;
  options.auto_connect = settings.auto_connect;
  // An invalid entry is logged and dropped, leaving config_service empty instead of failing the
  // whole load.
  if (auto entry = settings.effective_config_service()) {
    auto service = vpn::ConfigService::from_entry(*entry);
    if (service) {
      kLog.info("vpn config service", {{"url", std::string(service->url.buffer())}});
      options.config_service = std::move(*service);
    } else {
      kLog.warn("vpn config service ignored: " + service.error());
    }
  }
  return options;
}

AppLoad load_app(const std::filesystem::path& config_path, api::auth::AuthManager::Options auth_options,
                 const SavedPreference& saved_preference) {
  auto file = api::providers::load_from_path(config_path);
  if (!file) return std::unexpected(std::move(file.error()));
  VpnOptions options = VpnOptions::from_settings(file->vpn);
  // An empty function means there is no saved store, and a store that returns nothing keeps the
  // file's value.
  if (saved_preference) {
    if (auto saved = saved_preference()) options.auto_connect = *saved;
  }
  auto registry = api::providers::ProviderRegistry::from_file(*file);
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto auth = api::auth::AuthManager::create(std::move(*registry), std::move(auth_options));
  if (!auth) return std::unexpected(std::move(auth.error()));
  return LoadedApp{std::move(*auth), std::move(options)};
}

rt::Task<std::optional<std::string>> service_token(std::shared_ptr<api::auth::AuthManager> auth,
                                                   api::providers::ServiceToken which, bool log_failure) {
  // Starts as an error only so the variable exists before the branch; both branches overwrite it.
  std::expected<std::string, ::error::AuthError> token = std::unexpected(::error::AuthError::refresh_failed(""));
  if (which == api::providers::ServiceToken::IdToken) {
    auto id = co_await auth->id_token();
    token = std::move(id);
  } else {
    auto access = co_await auth->access_token();
    token = std::move(access);
  }
  if (token) co_return std::move(*token);
  if (log_failure) {
    // Only a redacted summary of the error text reaches the log.
    kLog.warn("no " + std::string(api::providers::debug_name(which)) + " for the vpn service: " +
              infra::redact::summarize(token.error().to_string()));
  }
  // A failure becomes nullopt, so callers still make their request, just without a token.
  co_return std::nullopt;
}

namespace loops {

rt::Task<void> poll_loading(std::shared_ptr<api::auth::AuthManager> auth) { co_await auth->restore_session(); }

rt::Task<void> follow_session(SessionChange change) {
  // No identity means signed out: the VPN is detached and nothing else runs, whatever the other
  // fields hold.
  if (!change.identity) {
    co_await change.vpn->detach();
    co_return;
  }
  co_await change.vpn->attach(*change.identity);
  // Without an auth manager or a service, attach is followed directly by the auto-connect check.
  if (change.auth && change.service) {
    // With the plans screen up the billing status watch decides; the profile
    // is fetched once the gate is lifted (GetProfile). The watch runs until
    // the next change of account starts a new billing generation.
    if (change.gate) {
      // A missing billing controller skips the watch, but the gate still returns before the
      // auto-connect check, so this change never connects while the plans screen is up.
      if (change.billing) {
        billing::Job job{change.billing, change.billing_generation, *change.identity, *change.service,
                         billing::sign_in_of(change.auth)};
        co_await billing::watch(std::move(job));
      }
      co_return;
    }
    co_await fetch_profile(change.vpn, change.auth, *change.service, *change.identity);
  }
  // The flag is read only when reached, after any fetch, so a preference changed meanwhile is
  // honoured.
  if (change.auto_connect && change.auto_connect->load()) co_await change.vpn->connect_if_ready();
}

rt::Task<void> fetch_profile(std::shared_ptr<vpn::VpnManager> vpn, std::shared_ptr<api::auth::AuthManager> auth,
                             vpn::ConfigService service, api::auth::UserIdentity identity) {
  // Identities from a provider the service doesn't serve get no fetch and no token request.
  if (!service.serves(identity.provider_id)) co_return;
  std::optional<std::string> token = co_await service_token(auth, service.token, true);
  co_await vpn->fetch(std::move(service), std::move(token), std::move(identity));
}

rt::Task<void> poll_usage(std::shared_ptr<vpn::VpnManager> vpn, std::shared_ptr<api::auth::AuthManager> auth,
                          vpn::ConfigService service, api::auth::UserIdentity identity) {
  if (!service.serves(identity.provider_id)) co_return;
  // Passes false, so unlike fetch_profile a token failure here leaves no log line.
  std::optional<std::string> token = co_await service_token(auth, service.token, false);
  co_await vpn->update_usage(std::move(service), std::move(token), std::move(identity));
}

rt::Task<void> get_profile(std::shared_ptr<vpn::VpnManager> vpn, std::shared_ptr<api::auth::AuthManager> auth,
                           vpn::ConfigService service, api::auth::UserIdentity identity, SharedFlag auto_connect) {
  // auth is moved into the call, but vpn is copied because it is still needed for
  // connect_if_ready.
  co_await fetch_profile(vpn, std::move(auth), std::move(service), std::move(identity));
  if (auto_connect && auto_connect->load()) co_await vpn->connect_if_ready();
}

}  // namespace loops
}  // namespace screens
