// The window's background work: the provider load that runs on the blocking
// pool, and the tasks that restore the stored session, follow a change of
// account, fetch the VPN profile and poll the data usage. None of them hands
// a result back to the window: they act on the shared managers, whose
// published states the window reads on its next frame.
//
// Every task takes its inputs by value (shared manager handles and copies of
// the identity and the service), so it may outlive the frame that started it.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/auth/manager.hpp"
#include "api/auth/shared.hpp"
#include "api/providers/config.hpp"
#include "billing/controller.hpp"
#include "error/auth_error.hpp"
#include "infra/runtime.hpp"
#include "vpn/manager.hpp"
#include "vpn/service.hpp"

namespace screens {

// What the provider file says about the VPN side.
struct VpnOptions {
  std::optional<vpn::ConfigService> config_service;  // absent: none configured, or the entry was ignored
  bool auto_connect = false;

  // The effective configuration-service entry made into a service (INFO "vpn
  // config service" with its url; WARN "vpn config service ignored: {error}"
  // when the entry is invalid) and the file's auto-connect default.
  static VpnOptions from_settings(const api::providers::VpnSettings& settings);
};

// A successful provider load: the sign-in manager and the VPN options.
struct LoadedApp {
  std::shared_ptr<api::auth::AuthManager> auth;
  VpnOptions options;
};
using AppLoad = std::expected<LoadedApp, ::error::AuthError>;

// The saved auto-connect preference, absent when there is none.
using SavedPreference = std::function<std::optional<bool>()>;

// Blocking (file I/O): reads providers.json, builds the VPN options (the
// saved preference, when there is one, overrides the file's auto-connect),
// the provider registry and the sign-in manager.
AppLoad load_app(const std::filesystem::path& config_path, api::auth::AuthManager::Options auth_options,
                 const SavedPreference& saved_preference);

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// The token the service asks for (its `token` setting). A failure logs WARN
// "no {token} for the vpn service: {error}" when `log_failure` is set, and
// gives none: the caller goes on without a token.
infra::rt::Task<std::optional<std::string>> service_token(std::shared_ptr<api::auth::AuthManager> auth,
                                                          api::providers::ServiceToken which, bool log_failure);

namespace loops {

// Restores the stored session; the manager publishes every step.
infra::rt::Task<void> poll_loading(std::shared_ptr<api::auth::AuthManager> auth);

// Everything follow_session needs, copied when the account changes.
struct SessionChange {
  std::optional<api::auth::UserIdentity> identity;  // none: signed out
  std::optional<vpn::ConfigService> service;
  std::shared_ptr<vpn::VpnManager> vpn;
  SharedFlag auto_connect;
  std::shared_ptr<api::auth::AuthManager> auth;  // may be null
  // The plans screen is up: no profile now (it is fetched when the gate is
  // lifted); the billing status watch starts instead.
  bool gate = false;
  // The billing controller and the generation `reset` gave for this account.
  std::shared_ptr<billing::Controller> billing;
  std::uint64_t billing_generation = 0;
};

// Signed out: detach. Otherwise attach, fetch the profile from the service
// (unless the plans gate is up) and connect when auto-connect is set and the
// profile is ready.
infra::rt::Task<void> follow_session(SessionChange change);

// Fetches the profile for an identity the service serves; nothing otherwise.
infra::rt::Task<void> fetch_profile(std::shared_ptr<vpn::VpnManager> vpn,
                                    std::shared_ptr<api::auth::AuthManager> auth, vpn::ConfigService service,
                                    api::auth::UserIdentity identity);

// Refreshes the usage record for an identity the service serves.
infra::rt::Task<void> poll_usage(std::shared_ptr<vpn::VpnManager> vpn, std::shared_ptr<api::auth::AuthManager> auth,
                                 vpn::ConfigService service, api::auth::UserIdentity identity);

// The `GetProfile` action: fetch_profile, then connect when auto-connect is
// set and the profile is ready.
infra::rt::Task<void> get_profile(std::shared_ptr<vpn::VpnManager> vpn, std::shared_ptr<api::auth::AuthManager> auth,
                                  vpn::ConfigService service, api::auth::UserIdentity identity,
                                  SharedFlag auto_connect);

}  // namespace loops
}  // namespace screens
