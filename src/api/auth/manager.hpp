// The single owner of sign-in: runs the browser login, holds the live
// session, hands out fresh tokens (refreshing on demand, one refresh at a
// time), restores the stored session at start-up, signs out, and publishes
// the `AuthState` the window reads every frame.
//
// Locks, where two are held: `token_gate` before `commit_gate` before the
// session lock. `generation` counts sign-outs: a refresh or restore that
// started under an older generation installs nothing.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth/provider.hpp"
#include "api/auth/shared.hpp"
#include "api/providers/registry.hpp"
#include "error/auth_error.hpp"
#include "infra/keystore.hpp"
#include "infra/runtime.hpp"

namespace api::auth {

// Opens a URL in a browser; `BrowserUnavailable` when it cannot.
using BrowserOpener = std::function<std::expected<void, error::AuthError>(const std::string& url)>;

// The default opener: the system's default browser, without waiting.
std::expected<void, error::AuthError> system_browser(const std::string& url);

// The debug rendering of a state, as logged for a refused transition.
std::string debug_string(const AuthState& state);

// Whether `set_state` lets `from` become `to` (the same variant with an
// equal payload is handled before this is asked).
bool transition_allowed(const AuthState& from, const AuthState& to);

class AuthManager : public std::enable_shared_from_this<AuthManager> {
 public:
  struct Options {
    BrowserOpener browser = system_browser;
    std::shared_ptr<infra::keystore::SecretBackend> keystore;  // null: the system's credential store
  };

  // Fails with `NetworkFailed` "could not build HTTP client: {error}".
  static std::expected<std::shared_ptr<AuthManager>, error::AuthError> create(providers::ProviderRegistry registry,
                                                                              Options options);
  static std::expected<std::shared_ptr<AuthManager>, error::AuthError> create(providers::ProviderRegistry registry) {
    return create(std::move(registry), Options{});
  }

  // Never wait: safe on the window's thread.
  AuthState state() const { return state_.borrow(); }
  infra::rt::WatchReceiver<AuthState> subscribe() const { return state_.subscribe(); }
  std::optional<UserIdentity> current_user() const;
  std::vector<providers::AuthProvider> providers() const;
  void dismiss_error();
  std::optional<std::string> provider_sign_out_url() const;
  std::optional<std::string> manual_sign_in_url() const;
  void clear_manual_sign_in_url();
  // The only way the published state changes; false (and a warning) when the
  // transition is refused.
  bool set_state(AuthState next);

  infra::rt::Task<std::expected<void, error::AuthError>> login(std::string provider_id);
  infra::rt::Task<void> cancel();
  infra::rt::Task<void> logout();
  infra::rt::Task<std::expected<void, error::AuthError>> reopen_browser();
  infra::rt::Task<std::expected<std::string, error::AuthError>> access_token();
  infra::rt::Task<std::expected<std::string, error::AuthError>> id_token();
  infra::rt::Task<std::expected<std::string, error::AuthError>> refresh_now();
  infra::rt::Task<void> restore_session();

  const Services& services() const { return services_; }
  std::uint64_t generation() const { return generation_.load(); }

 private:
  AuthManager(providers::ProviderRegistry registry, Options options, Services services);

  infra::rt::Task<std::expected<void, error::AuthError>> run_login(std::string provider_id,
                                                                   infra::rt::WatchReceiver<bool> cancel);
  infra::rt::Task<void> commit(const providers::AuthProvider& provider, Session session);
  infra::rt::Task<std::optional<std::string>> discovered_sign_out(const providers::AuthProvider& provider);
  infra::rt::Task<void> delete_stored(std::string_view context);

  providers::ProviderRegistry registry_;
  BrowserOpener browser_;
  std::shared_ptr<infra::keystore::CredentialStore> store_;
  Services services_;

  std::mutex state_mutex_;  // makes set_state's read-and-replace one step
  infra::rt::WatchSender<AuthState> state_;
  infra::rt::RwLock<std::optional<Session>> session_;
  infra::rt::Mutex<std::optional<infra::rt::WatchSender<bool>>> cancel_;
  infra::rt::Mutex<std::monostate> token_gate_;
  infra::rt::Mutex<std::monostate> commit_gate_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex urls_mutex_;
  std::optional<std::string> sign_out_url_;
  std::optional<std::string> manual_sign_in_url_;
  std::atomic<bool> login_active_{false};
};

}  // namespace api::auth
