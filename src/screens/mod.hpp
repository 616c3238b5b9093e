// `AuthApp`: the windowed application object. It owns the runtime, the VPN
// manager and, once providers.json has loaded, the sign-in manager. Every
// frame it reads their published states, decides which screen to draw
// (routing.hpp), draws it, and turns the one `Action` the screen returns into
// a call, a flag change or a task on the runtime (loops.hpp). Screens never
// call the managers themselves.
//
// Everything here runs on the GUI thread and never waits: file reads (the
// provider file, the helper's counters, the protection flag) and preference
// saves go to the runtime's blocking pool and come back through one-shot
// channels checked once a frame. The only exception is `on_exit`, which takes
// the tunnel down synchronously as the window closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth/manager.hpp"
#include "api/providers/registry.hpp"
#include "billing/controller.hpp"
#include "error/auth_error.hpp"
#include "infra/runtime.hpp"
#include "screens/action.hpp"
#include "screens/loops.hpp"
#include "screens/native.hpp"
#include "screens/preferences.hpp"
#include "screens/routing.hpp"
#include "screens/signed_in.hpp"
#include "screens/telemetry.hpp"
#include "vpn/manager.hpp"

namespace screens {

// providers.json read and its registry built; blocking (file I/O).
using ProviderLoad = std::expected<api::providers::LoadedProviders, ::error::AuthError>;
ProviderLoad load_provider_config(const std::filesystem::path& path);

// An error's display text fit for the log: a JSON parser's report may quote
// the text it stopped in, which can be part of a client secret.
std::string loggable_error(const ::error::AuthError& error);

// What the application is built from; `standard()` is the installed program,
// tests point the pieces at their own directories and fixtures.
struct AppOptions {
  vpn::VpnManager::Options vpn;
  api::auth::AuthManager::Options auth;
  // Opens a page in the default browser without waiting (blocking: it starts
  // a process; called on the blocking pool).
  std::function<std::expected<void, std::string>(const std::string& url)> open_browser;
  // The WireGuard project's download page.
  std::string wireguard_download = "https://www.wireguard.com/install/";
  SavedPreference saved_preference;
  // The billing controller's settings; its browser opener defaults to
  // `open_browser`.
  billing::Controller::Options billing;
  std::function<std::expected<void, PreferencesError>(bool)> save_preference;

  static AppOptions standard();
};

class AuthApp final : public toolkit::App {
 public:
  // AuthApp::new: takes the runtime over, creates the VPN manager and starts
  // the provider load.
  AuthApp(std::shared_ptr<infra::rt::Runtime> runtime, std::filesystem::path config_path);
  AuthApp(std::shared_ptr<infra::rt::Runtime> runtime, std::filesystem::path config_path, AppOptions options);
  ~AuthApp() override;
  AuthApp(const AuthApp&) = delete;
  AuthApp& operator=(const AuthApp&) = delete;

  void ui(toolkit::Ui& ui) override;
  void apply(const Action& action, toolkit::Ui& ui);
  // Takes the tunnel down synchronously: closing the window disconnects.
  void on_exit() override;
  // Starts (or restarts) the provider-configuration load; nothing while one runs.
  void load_providers();

  bool loading() const { return loading_; }
  bool providers_unavailable() const { return providers_unavailable_; }
  const std::vector<api::providers::AuthProvider>& providers() const { return providers_; }
  // The screen the last frame's central panel drew.
  Screen last_screen() const { return last_screen_; }
  int page() const { return page_; }
  bool auto_connect() const { return auto_connect_->load(); }
  const std::shared_ptr<vpn::VpnManager>& vpn() const { return vpn_; }
  const std::shared_ptr<api::auth::AuthManager>& auth() const { return auth_; }
  const std::shared_ptr<billing::Controller>& billing() const { return billing_; }
  bool plans_gate() const { return plans_gate_; }

 private:
  void fit_window_to_screen(toolkit::Ui& ui);
  void poll_provider_load();
  void follow_session_change(const api::auth::AuthState& shown, Telemetry::Instant now);
  void poll_tunnel_files(const vpn::VpnState& vpn, Telemetry::Instant now);
  void poll_usage(const api::auth::AuthState& shown, Telemetry::Instant now);
  void draw_footer(toolkit::Ui& ui);
  Action central(toolkit::Ui& ui, const api::auth::AuthState& shown, const vpn::VpnState& vpn, bool welcome_due,
                 const billing::Snapshot& plan, Telemetry::Instant now);
  // Lifts the plans gate once the plan question is settled.
  void follow_plans_gate(const vpn::VpnState& vpn, toolkit::Ui& ui);
  // Whether billing is offered for the signed-in account's service.
  bool billing_applies() const;
  // The inputs of a billing task for the signed-in account (identity and
  // service present).
  billing::Job billing_job() const;
  SignedInView signed_in_view(const vpn::VpnState& vpn, const api::auth::UserIdentity& identity,
                                  Telemetry::Instant now) const;
  bool apply_without_manager(const Action& action, toolkit::Ui& ui);
  void apply_with_manager(const Action& action, toolkit::Ui& ui);
  // Opens `url` on the blocking pool; WARN `failure` when it cannot.
  void open_in_browser(std::string url, std::string failure);

  // Declared first, destroyed last (the destructor stops it before the
  // managers go): every background task runs on it.
  std::shared_ptr<infra::rt::Runtime> runtime_;
  AppOptions options_;
  bool loading_ = false;
  std::optional<infra::rt::oneshot::Receiver<std::expected<AppLoad, infra::rt::JobError>>> provider_load_;
  Telemetry telemetry_;
  std::vector<api::providers::AuthProvider> providers_;
  std::filesystem::path config_path_;
  std::string selected_tier_ = "plus";
  int selected_term_ = 1;
  std::optional<std::string> last_provider_;
  std::optional<api::auth::UserIdentity> identity_;
  std::optional<vpn::ConfigService> config_service_;
  std::optional<api::auth::AuthState> auth_override_;
  std::optional<Telemetry::Instant> last_usage_poll_;
  std::shared_ptr<vpn::VpnManager> vpn_;
  std::optional<infra::rt::WatchReceiver<vpn::VpnState>> vpn_state_;
  SharedFlag auto_connect_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<api::auth::AuthManager> auth_;
  std::shared_ptr<billing::Controller> billing_;
  std::optional<infra::rt::WatchReceiver<api::auth::AuthState>> auth_state_;
  std::optional<infra::rt::JoinHandle<void>> auth_task_;
  std::size_t selected_provider_ = 0;
  bool providers_unavailable_ = false;
  bool link_copied_ = false;
  bool show_welcome_ = false;
  bool window_fitted_ = false;
  bool plans_gate_ = false;
  bool plans_gate_auto_ = false;
  int page_ = 0;

  // The staging directory's files, read on the blocking pool: whether
  // protection is pending (checked a few times a second) and the helper's
  // counters (at most once a second while connected).
  bool protection_pending_ = false;
  std::optional<Telemetry::Instant> pending_checked_;
  std::optional<infra::rt::oneshot::Receiver<std::expected<bool, infra::rt::JobError>>> pending_probe_;
  std::optional<infra::rt::oneshot::Receiver<std::expected<std::optional<vpn::TunnelStats>, infra::rt::JobError>>>
      stats_probe_;
  std::optional<Telemetry::Instant> stats_session_;  // the connection the counters were asked for
  Screen last_screen_ = Screen::Loading;
};

}  // namespace screens
