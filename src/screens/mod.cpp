// One frame of `AuthApp::ui`, in order: fit the window once, take the
// provider load's result, ask for the next frame within 120 ms, drop a
// finished sign-in task's override, decide the shown sign-in state, follow a
// change of account, feed the telemetry, poll usage, draw the header, the
// protection footer and the routed screen, and apply the one action.
#include "screens/mod.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "infra/browser.hpp"
#include "infra/log.hpp"
#include "infra/redact.hpp"
#include "screens/authenticating.hpp"
#include "screens/chrome.hpp"
#include "screens/connection.hpp"
#include "screens/error.hpp"
#include "screens/plans.hpp"
#include "screens/purchases.hpp"
#include "screens/signed_out.hpp"
#include "screens/styles.hpp"
#include "vpn/tunnel.hpp"

namespace screens {
namespace {

namespace rt = infra::rt;
namespace st = api::auth::state;
using api::auth::AuthState;

constexpr infra::log::Target kLog{"tollgate::screens"};
// Background results are only taken inside `ui`, so this cadence bounds how late a finished job or
// a changed state shows up while no input arrives.
constexpr auto kRepaintEvery = std::chrono::milliseconds(120);
// How often the staging directory is looked at for armed protection.
constexpr auto kPendingCheckEvery = std::chrono::milliseconds(250);

// Drawn only while connected, on page 0 and with the plans gate down; the tooltip text explains
// what "armed" means.
constexpr const char* kFooterText = "Kill switch on \u00b7 IPv6 blocked \u00b7 DNS protected";
constexpr const char* kFooterTip =
    "Protection stays armed if the VPN fails. Disconnecting or closing the app restores ordinary internet access.";

// Each component is rounded to the nearest integer, e.g. {1279.6, 719.4} gives "1280x719"; used
// only for the fit log.
std::string size_text(ImVec2 v) {
  return std::to_string(std::lround(v.x)) + "x" + std::to_string(std::lround(v.y));
}

void loading_screen(toolkit::Ui& ui) {
  styles::screen(ui, [&] { styles::intro(ui, "Quorvelink", "Loading authentication providers\u2026"); });
}

// The tasks below hold the managers they use, so a task outlives the frame
// (and the AuthApp) that started it without dangling.

rt::Task<void> run_connect(std::shared_ptr<vpn::VpnManager> vpn) { co_await vpn->connect(); }
rt::Task<void> run_disconnect(std::shared_ptr<vpn::VpnManager> vpn) { co_await vpn->disconnect(); }
rt::Task<void> run_cancel(std::shared_ptr<api::auth::AuthManager> auth) { co_await auth->cancel(); }

// For SignInAgain the current session is ended first: the tunnel is detached, then the manager
// logs out, and only then does login start, so the new login never overlaps the old session.
rt::Task<void> run_sign_in(std::shared_ptr<api::auth::AuthManager> auth, std::shared_ptr<vpn::VpnManager> vpn,
                           std::string provider_id, bool again) {
  if (again) {
    co_await vpn->detach();
    co_await auth->logout();
  }
  // A failure is published as the manager's Error state.
  auto result = co_await auth->login(std::move(provider_id));
  (void)result;
}

using Opener = std::function<std::expected<void, std::string>(const std::string&)>;

// Opens a page on the blocking pool (starting the browser is a process
// launch); false when it could not be opened.
rt::Task<bool> open_page(Opener open, std::string url) {
  // The job is named before the wait: g++ 12 mis-builds closures with
  // captures made inside a co_await expression.
  auto job = [open = std::move(open), url = std::move(url)] { return open(url); };
  auto opened = co_await rt::blocking(std::move(job));
  // `opened` is the job's outcome wrapping the opener's own result; true only when the job ran and
  // the opener reported success. A failed or dropped job counts as not opened.
  co_return opened && *opened;
}

// Logs only the caller's fixed `failure` text, never the URL or the opener's message.
rt::Task<void> run_open(Opener open, std::string url, std::string failure) {
  const bool opened = co_await open_page(std::move(open), std::move(url));
  if (!opened) kLog.warn(failure);
}

// The provider page is awaited before logout, but logout follows whether or not the page opened or
// a provider URL existed.
rt::Task<void> run_sign_out(std::shared_ptr<api::auth::AuthManager> auth, Opener open, bool with_provider) {
  if (with_provider) {
    if (auto url = auth->provider_sign_out_url()) {
      co_await run_open(std::move(open), std::move(*url), "could not open provider sign-out page");
    }
  }
  co_await auth->logout();
}

rt::Task<void> run_reopen(std::shared_ptr<api::auth::AuthManager> auth) {
  // Only the failure is logged; nothing is shown to the user from here.
  auto reopened = co_await auth->reopen_browser();
  if (!reopened) kLog.warn("could not reopen the sign-in browser");
}

// Watching for the install starts even when the download page could not be opened.
rt::Task<void> run_get_wireguard(std::shared_ptr<vpn::VpnManager> vpn, Opener open, std::string url) {
  co_await run_open(std::move(open), std::move(url), "could not open the WireGuard download page");
  co_await vpn->watch_for_install();
}

// Runs the save on the blocking pool; the in-memory flag has already been stored by the caller. A
// job failure and a preference error are both only logged, with their own messages.
rt::Task<void> run_save_auto_connect(std::function<std::expected<void, PreferencesError>(bool)> save, bool value) {
  auto job = [save = std::move(save), value] { return save(value); };
  auto saved = co_await rt::blocking(std::move(job));
  if (!saved) {
    kLog.warn("could not save connection preference: " + saved.error().message);
  } else if (!*saved) {
    kLog.warn("could not save connection preference: " + saved->error().message());
  }
}

// Takes the answer of a job on the blocking pool once it has ended: nothing
// while it runs; then the receiver is cleared and `done` is given the job's
// value, or null where the job failed or was dropped.
template <class T, class Done>
void take_finished(std::optional<rt::oneshot::Receiver<std::expected<T, rt::JobError>>>& job, Done&& done) {
  // No receiver means no job was started or its answer was already taken.
  if (!job) return;
  auto got = job->try_recv();
  // `Empty` means the job still runs; any other receive error means the sender went away, which
  // ends the job like a failure.
  if (!got && got.error() == rt::oneshot::TryRecvError::Empty) return;
  // Cleared before `done` runs, so the caller can start the next job right after.
  job.reset();
  // `got && *got`: the value arrived and the job itself succeeded; otherwise `done` sees null.
  done(got && *got ? &**got : nullptr);
}

}  // namespace

ProviderLoad load_provider_config(const std::filesystem::path& path) {
  return api::providers::load_registry(path);
}

// Summarized, not printed whole, for the reason given at its declaration.
std::string loggable_error(const ::error::AuthError& error) {
  return infra::redact::summarize(error.to_string());
}

AppOptions AppOptions::standard() {
  AppOptions o;
  o.vpn = vpn::VpnManager::Options::standard();
  // The opener blocks (process launch), so every caller runs it through the blocking pool.
  o.open_browser = [](const std::string& url) { return infra::browser::open(url); };
  o.saved_preference = [] { return Preferences::load(); };
  o.save_preference = [](bool value) { return Preferences::save_auto_connect(value); };
  return o;
}

AuthApp::AuthApp(std::shared_ptr<rt::Runtime> runtime, std::filesystem::path config_path)
    : AuthApp(std::move(runtime), std::move(config_path), AppOptions::standard()) {}

// Member initialisation and the body's order matter: the runtime is set before the VPN manager is
// created on it, and the VPN subscription exists before the first frame borrows it.
AuthApp::AuthApp(std::shared_ptr<rt::Runtime> runtime, std::filesystem::path config_path, AppOptions options)
    : runtime_(std::move(runtime)), options_(std::move(options)), config_path_(std::move(config_path)) {
  {
    // The manager's construction spawns its clean-up and its watchers (the
    // tunnel and the server's location) on the runtime.
    rt::Runtime::Enter enter(*runtime_);
    // The `Enter` scope ends right after creation; the subscription below needs no runtime
    // context.
    vpn_ = vpn::VpnManager::create(options_.vpn);
  }
  // Always set here, so `ui` borrows the VPN state without checking.
  vpn_state_.emplace(vpn_->subscribe());
  billing::Controller::Options billing_options = options_.billing;
  // Only an unset billing opener falls back; tests can give billing its own.
  if (!billing_options.open_browser) billing_options.open_browser = options_.open_browser;
  billing_ = std::make_shared<billing::Controller>(std::move(billing_options));
  // The load starts at construction, so the first frame already shows Loading.
  load_providers();
}

// Dropping this reference first lets the runtime go before the remaining members, which are
// destroyed in reverse declaration order afterwards.
AuthApp::~AuthApp() {
  // Tasks still suspended on the runtime end before the managers they share go.
  runtime_.reset();
}

void AuthApp::load_providers() {
  // A second call while a load runs is ignored rather than queued.
  if (loading_) return;
  loading_ = true;
  // Cleared so a retry from the Unavailable screen routes back to Loading.
  providers_unavailable_ = false;
  provider_load_.emplace(runtime_->spawn_blocking(
      [path = config_path_, auth = options_.auth, saved = options_.saved_preference]() mutable {
        return load_app(path, std::move(auth), saved);
      }));
}

void AuthApp::poll_provider_load() {
  // `loading_` and `provider_load_` are set and cleared together; both are checked defensively.
  if (!loading_ || !provider_load_) return;
  auto received = provider_load_->try_recv();
  if (!received && received.error() == rt::oneshot::TryRecvError::Empty) return;
  loading_ = false;
  provider_load_.reset();
  // Three failure levels are told apart: the channel closed without an answer, the job itself
  // failed, or the load returned an error. Each leaves the app on the Unavailable screen with a
  // Retry.
  if (!received) {
    kLog.warn("provider configuration unavailable: the load was dropped");
    providers_unavailable_ = true;
    return;
  }
  if (!*received) {
    kLog.warn("provider configuration unavailable: " + infra::redact::summarize(received->error().message));
    providers_unavailable_ = true;
    return;
  }
  AppLoad& load = **received;
  if (!load) {
    kLog.warn("provider configuration unavailable: " + loggable_error(load.error()));
    providers_unavailable_ = true;
    return;
  }
  // The saved auto-connect preference is adopted only on a successful load.
  auto_connect_->store(load->options.auto_connect);
  config_service_ = std::move(load->options.config_service);
  auth_ = std::move(load->auth);
  providers_ = auth_->providers();
  auth_state_.emplace(auth_->subscribe());
  // The selection is reset because a reload may bring a different provider list.
  selected_provider_ = 0;
  // An empty provider list counts as unavailable, even though the file loaded.
  providers_unavailable_ = providers_.empty();
  kLog.info("provider configuration loaded", {{"providers", providers_.size()}});
  if (providers_unavailable_) {
    kLog.warn("provider configuration enables no provider");
    return;
  }
  // Until the restore task ends, the shown state is RestoringSession rather than the manager's
  // own, so no sign-in button flashes before a saved session is found.
  auth_override_ = AuthState(st::RestoringSession{});
  auth_task_ = runtime_->spawn(loops::poll_loading(auth_));
}

void AuthApp::fit_window_to_screen(toolkit::Ui& ui) {
  if (window_fitted_) return;
  const toolkit::WindowInfo& info = ui.window();
  // Not marked fitted until the monitor size and a positive inner width are known, so the fit is
  // retried on later frames; after that it runs once, even when `fit_to_screen` proposes nothing.
  if (!info.monitor_size || info.inner.GetWidth() <= 0) return;
  window_fitted_ = true;
  const auto fitted = styles::fit_to_screen(*info.monitor_size, info.inner, info.outer);
  if (!fitted) return;
  ui.set_inner_size(fitted->inner_size);
  if (fitted->outer_position) ui.set_outer_position(*fitted->outer_position);
  kLog.debug("window fitted to its screen",
             {{"monitor", size_text(*info.monitor_size)}, {"size", size_text(fitted->inner_size)}});
}

void AuthApp::ui(toolkit::Ui& ui) {
  fit_window_to_screen(ui);
  poll_provider_load();
  ui.request_repaint_after(kRepaintEvery);

  // Once the task started with the override ends, the manager's published state is shown again.
  if (auth_task_ && auth_task_->is_finished()) {
    auth_override_.reset();
    auth_task_.reset();
  }

  // Before providers have loaded there is no manager, which is treated as signed out.
  const AuthState manager_state = auth_state_ ? auth_state_->borrow() : AuthState(st::SignedOut{});
  const AuthState shown = displayed_state(manager_state, auth_override_);
  // An error cancels a pending welcome, so a later success does not show the welcome for the
  // failed attempt.
  if (std::holds_alternative<st::Error>(shown)) show_welcome_ = false;

  const Telemetry::Instant now = Telemetry::Clock::now();
  const bool signed_in = std::holds_alternative<st::SignedIn>(shown);
  const bool welcome_due = show_welcome_ && signed_in;

  follow_session_change(shown, now);

  const vpn::VpnState vpn = vpn_state_->borrow();
  follow_plans_gate(vpn, ui);
  telemetry_.follow(vpn, now);
  poll_tunnel_files(vpn, now);
  poll_usage(shown, now);

  const billing::Snapshot plan = billing_->snapshot();
  Action header = action::None{};
  // The header needs an identity; it is hidden during the welcome screen.
  if (signed_in && !welcome_due && identity_) {
    chrome::HeaderView view;
    view.identity = &*identity_;
    view.billing_applies = billing_applies();
    view.plans_gate = plans_gate_;
    if (plan.status) view.plan_tier = plan.status->tier;
    header = chrome::show(ui, view, page_);
  }
  if (vpn.is<vpn::VpnState::Connected>() && page_ == 0 && !plans_gate_) draw_footer(ui);

  Action body = action::None{};
  ui.central_panel([&] { body = central(ui, shown, vpn, welcome_due, plan, now); });
  // At most one action per frame: the central panel's action wins over the header's.
  apply(is_none(body) ? header : body, ui);
}

void AuthApp::follow_session_change(const AuthState& shown, Telemetry::Instant now) {
  std::optional<api::auth::UserIdentity> seen = signed_in_identity(shown);
  // Nothing changes while the same account stays signed in; the resets below run only on sign-in,
  // sign-out or switch.
  if (same_account(seen, identity_)) return;
  identity_ = std::move(seen);
  // A new billing generation: whatever the previous account's tasks bring
  // back is dropped. The plans gate goes up for a service with billing.
  const std::uint64_t generation = billing_->reset();
  // Decided once per account change; afterwards only `follow_plans_gate` or SeePlans change it.
  plans_gate_ = plans_gate_due(identity_, config_service_);
  plans_gate_auto_ = plans_gate_;
  selected_tier_ = "plus";
  page_ = 0;
  telemetry_.reset();
  // The usage interval is counted from the sign-in moment; with no account there is no poll time.
  last_usage_poll_ = identity_ ? std::optional(now) : std::nullopt;
  kLog.debug("signed-in account changed", {{"signed_in", identity_.has_value()}});
  loops::SessionChange change;
  change.identity = identity_;
  change.service = config_service_;
  change.vpn = vpn_;
  change.auto_connect = auto_connect_;
  change.auth = auth_;
  change.gate = plans_gate_;
  change.billing = billing_;
  change.billing_generation = generation;
  // The task is not tracked; results for an old account are dropped through the billing
  // generation.
  runtime_->spawn(loops::follow_session(std::move(change)));
}

void AuthApp::poll_tunnel_files(const vpn::VpnState& vpn, Telemetry::Instant now) {
  const vpn::TunnelSite& site = options_.vpn.site;

  // A failed probe keeps the previous value of `protection_pending_`.
  take_finished(pending_probe_, [&](const bool* pending) {
    if (pending != nullptr) protection_pending_ = *pending;
  });
  // At most one probe is in flight, and a new one starts no sooner than 250 ms after the previous
  // one started.
  if (!pending_probe_ && (!pending_checked_ || now - *pending_checked_ >= kPendingCheckEvery)) {
    pending_checked_ = now;
    pending_probe_.emplace(runtime_->spawn_blocking([site] { return vpn::protection_pending(site); }));
  }

  // Counters asked for in an earlier connection (or before a reset) are dropped.
  take_finished(stats_probe_, [&](const std::optional<vpn::TunnelStats>* counters) {
    // `stats_session_` is compared against the connection current now; counters asked for during
    // an earlier connection, or while disconnected, are thrown away.
    if (counters_current(stats_session_, telemetry_.connected_since(), vpn.is<vpn::VpnState::Connected>())) {
      // A failed job is sampled as "no counters" rather than skipped.
      telemetry_.sample(counters != nullptr ? *counters : std::nullopt, now);
    }
  });
  if (!stats_probe_ && telemetry_.needs_sample(now)) {
    // Records which connection these counters belong to, for the check when they come back.
    stats_session_ = telemetry_.connected_since();
    stats_probe_.emplace(runtime_->spawn_blocking([site] { return vpn::live_stats(site); }));
  }
}

void AuthApp::poll_usage(const AuthState& shown, Telemetry::Instant now) {
  if (!std::holds_alternative<st::SignedIn>(shown) || !auth_ || !identity_) return;
  // Only an account the configured service serves is polled, and only once the interval has
  // passed.
  if (!serves(config_service_, identity_) || !usage_poll_due(last_usage_poll_, now)) return;
  // Stamped before the spawn, so a slow task does not trigger extra polls on the following frames.
  last_usage_poll_ = now;
  runtime_->spawn(loops::poll_usage(vpn_, auth_, *config_service_, *identity_));
}

void AuthApp::draw_footer(toolkit::Ui& ui) {
  ui.bottom_panel("trust_footer", [&] {
    ui.space(8);
    const ImRect rect = ui.text(kFooterText, {.size = 14, .colour = IM_COL32(142, 149, 165, 255),
                                              .align = toolkit::Align::Center});
    // The tooltip is tied to the text's own rectangle, so it shows on hover over the footer text.
    ui.tooltip_for(ImGui::GetID("trust_footer_tip"), rect, kFooterTip);
    ui.space(8);
  });
}

SignedInView AuthApp::signed_in_view(const vpn::VpnState& vpn, const api::auth::UserIdentity& identity,
                                     Telemetry::Instant now) const {
  SignedInView view;
  view.state = vpn;
  view.identity = identity;
  // The provider's display name is looked up by the identity's provider id.
  view.provider_name = provider_name(providers_, identity.provider_id);
  view.details = vpn_->details();
  view.location = vpn_->location();
  view.usage = vpn_->usage();
  view.direct_ip = vpn_->direct_ip();
  view.profile_source = vpn_->profile_source();
  // Elapsed time is left unset unless connected; rates, counters and the last session come from
  // telemetry regardless.
  if (vpn.is<vpn::VpnState::Connected>()) view.elapsed = telemetry_.elapsed(now);
  view.rates = telemetry_.rates();
  view.stats = telemetry_.counters();
  view.last_session = telemetry_.last_session();
  view.has_service = serves(config_service_, identity_);
  view.billing_supported = config_service_ && billing::supported(*config_service_);
  if (const billing::Snapshot plan = billing_->snapshot(); plan.status) view.plan_tier = plan.status->tier;
  view.auto_connect = auto_connect_->load();
  view.plans_gate = plans_gate_;
  return view;
}

Action AuthApp::central(toolkit::Ui& ui, const AuthState& shown, const vpn::VpnState& vpn, bool welcome_due,
                        const billing::Snapshot& plan, Telemetry::Instant now) {
  RouteInput in;
  in.protection_pending = protection_pending_;
  in.vpn = vpn.kind();
  in.loading = loading_;
  in.providers_unavailable = providers_unavailable_;
  in.shown = shown;
  in.welcome_due = welcome_due;
  in.page = page_;
  in.plans_gate = plans_gate_;
  in.plans_gate_auto = plans_gate_auto_;
  // True once billing has given any answer: a status, an error or a refusal.
  in.plan_answer_known = plan.status.has_value() || plan.error.has_value() || plan.forbidden;
  // `route` is a pure decision over these inputs; the switch only draws the chosen screen.
  const Screen screen = route(in);
  // Kept for the `last_screen()` accessor.
  last_screen_ = screen;
  const bool signed_in = std::holds_alternative<st::SignedIn>(shown);

  switch (screen) {
    case Screen::Blocked:
      // Whether a reconnect is offered depends on being signed in, having a profile source and the
      // current usage at wall-clock time.
      return connection::blocked(
          ui, vpn, can_reconnect(signed_in, vpn_->profile_source().has_value(), vpn_->usage(), vpn::WallClock::now()));
    case Screen::Loading:
      loading_screen(ui);
      return action::None{};
    case Screen::Unavailable:
      return error::unavailable(ui);
    case Screen::Error: {
      std::optional<std::string> name;
      // The provider name comes from the last provider a sign-in was started with, not from the
      // error.
      if (last_provider_) name = provider_name(providers_, *last_provider_);
      return error::show(ui, std::get<st::Error>(shown).failure, last_provider_, name);
    }
    case Screen::SignedOut: {
      // The sign-in controls are disabled while a sign-in, restore or sign-out task runs.
      const bool task_running = auth_task_ && !auth_task_->is_finished();
      return signed_out::show(ui, providers_, selected_provider_, !task_running, vpn_->tools());
    }
    case Screen::Authenticating: {
      const auto provider = progress_provider(shown);
      // Falls back to a generic wording when the progress state names no provider.
      const std::string name = provider ? provider_name(providers_, *provider) : std::string("your provider");
      return authenticating::show(ui, shown, name, link_copied_);
    }
    case Screen::Welcome:
      return signed_out::welcome(ui, std::get<st::SignedIn>(shown).user);
    case Screen::Purchases:
      return purchases::show(ui, plan);
    case Screen::PlansChecking:
      plans::checking(ui);
      return action::None{};
    case Screen::Plans:
      return plans::show(ui, plan, selected_tier_, selected_term_);
    case Screen::SignedIn:
      return signed_in::show(ui, signed_in_view(vpn, std::get<st::SignedIn>(shown).user, now), page_);
  }
  // Reached only if `screen` holds a value outside the listed enumerators.
  return action::None{};
}

void AuthApp::open_in_browser(std::string url, std::string failure) {
  runtime_->spawn(run_open(options_.open_browser, std::move(url), std::move(failure)));
}

void AuthApp::apply(const Action& action, toolkit::Ui& ui) {
  // While the plans gate is up, connecting and fetching a profile are refused whoever asks.
  if (plans_gate_ &&
      (std::holds_alternative<action::Connect>(action) || std::holds_alternative<action::GetProfile>(action))) {
    return;
  }
  // Manager-free actions are handled first, so they work before providers load or when none are
  // available.
  if (apply_without_manager(action, ui)) return;
  // Actions that need the sign-in manager are dropped silently until it exists.
  if (!auth_) return;
  // Only actions reaching this point get the repaint below; the manager-free branches request
  // their own where needed.
  apply_with_manager(action, ui);
  // Every frame applies at least `None`; repainting at once after it would
  // draw continuously. An idle frame keeps the 120 ms cadence; a real action
  // shows its effect on the next frame.
  if (!is_none(action)) ui.request_repaint();
}

// The actions that need no sign-in manager; true when `action` was one.
bool AuthApp::apply_without_manager(const Action& action, toolkit::Ui& ui) {
  return std::visit(
      [&](const auto& a) -> bool {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::DismissWelcome>) {
          show_welcome_ = false;
        } else if constexpr (std::is_same_v<A, action::SeePlans>) {
          billing_->review();
          // A gate raised by hand has `plans_gate_auto_` false, so a status that needs no
          // selection does not lift it again on its own.
          plans_gate_ = true;
          plans_gate_auto_ = false;
          // The tier selector starts on the account's current tier when one is known.
          if (const billing::Snapshot plan = billing_->snapshot(); plan.status) selected_tier_ = plan.status->tier;
          page_ = 0;
        } else if constexpr (std::is_same_v<A, action::ClosePurchases>) {
          // With the gate up there is nowhere to return but page 0; otherwise page 1.
          page_ = plans_gate_ ? 0 : 1;
        } else if constexpr (std::is_same_v<A, action::ViewTransaction>) {
          // Only the explorer's own https pages, for a checked network and hash.
          if (auto url = billing::stellar_expert_url(a.network, a.hash)) {
            open_in_browser(std::move(*url), "could not open Stellar Expert");
          }
        } else if constexpr (std::is_same_v<A, action::CancelOperation>) {
          vpn_->cancel_operation();
          ui.request_repaint();
        } else if constexpr (std::is_same_v<A, action::SetAutoConnect>) {
          // Stored at once so the UI and tasks see it now; the disk save follows asynchronously.
          auto_connect_->store(a.value);
          runtime_->spawn(run_save_auto_connect(options_.save_preference, a.value));
        } else if constexpr (std::is_same_v<A, action::RetryProviders>) {
          load_providers();
        } else if constexpr (std::is_same_v<A, action::GetWireGuard>) {
          runtime_->spawn(run_get_wireguard(vpn_, options_.open_browser, options_.wireguard_download));
          ui.request_repaint();
        } else if constexpr (std::is_same_v<A, action::Connect>) {
          runtime_->spawn(run_connect(vpn_));
          ui.request_repaint();
        } else if constexpr (std::is_same_v<A, action::Disconnect>) {
          runtime_->spawn(run_disconnect(vpn_));
          ui.request_repaint();
        } else {
          // Any other action, including None, is left for `apply_with_manager`.
          return false;
        }
        return true;
      },
      action);
}

void AuthApp::apply_with_manager(const Action& action, toolkit::Ui& ui) {
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::SignIn> || std::is_same_v<A, action::SignInAgain>) {
          // Ignored rather than queued while a task runs.
          if (auth_task_ && !auth_task_->is_finished()) return;  // a sign-in, restore or sign-out runs
          link_copied_ = false;
          show_welcome_ = true;
          last_provider_ = a.provider_id;
          // The override shows Starting immediately, before the task has reached the manager.
          auth_override_ = AuthState(st::Starting{a.provider_id});
          auth_task_ = runtime_->spawn(
              run_sign_in(auth_, vpn_, a.provider_id, std::is_same_v<A, action::SignInAgain>));
        } else if constexpr (std::is_same_v<A, action::CancelSignIn>) {
          show_welcome_ = false;
          // Shown as signed out at once; the override stays until `ui` sees the current auth task
          // finished.
          auth_override_ = AuthState(st::SignedOut{});
          link_copied_ = false;
          runtime_->spawn(run_cancel(auth_));
        } else if constexpr (std::is_same_v<A, action::SignOut> || std::is_same_v<A, action::SignOutWithProvider>) {
          show_welcome_ = false;
          auth_override_ = AuthState(st::SignedOut{});
          // Sign-out becomes the auth task, so a new sign-in is refused until it completes.
          auth_task_ = runtime_->spawn(
              run_sign_out(auth_, options_.open_browser, std::is_same_v<A, action::SignOutWithProvider>));
        } else if constexpr (std::is_same_v<A, action::DismissError>) {
          auth_->dismiss_error();
        } else if constexpr (std::is_same_v<A, action::CopySignInLink>) {
          // `link_copied_` is set only when a manual link exists; a new sign-in or a cancel clears
          // it.
          if (auto url = auth_->manual_sign_in_url()) {
            ui.copy_text(*url);
            link_copied_ = true;
          }
        } else if constexpr (std::is_same_v<A, action::ReopenBrowser>) {
          runtime_->spawn(run_reopen(auth_));
        } else if constexpr (std::is_same_v<A, action::GetProfile>) {
          // Ignored without an identity and a configured service.
          if (identity_ && config_service_) {
            runtime_->spawn(loops::get_profile(vpn_, auth_, *config_service_, *identity_, auto_connect_));
          }
        } else if constexpr (std::is_same_v<A, action::ContinueCurrentPlan>) {
          billing_->continue_current();
        } else if constexpr (std::is_same_v<A, action::ChooseFreePlan>) {
          if (identity_ && config_service_) runtime_->spawn(billing::choose(billing_job()));
        } else if constexpr (std::is_same_v<A, action::BuyPlan>) {
          if (identity_ && config_service_) runtime_->spawn(billing::buy(billing_job(), a.offer_id));
        } else if constexpr (std::is_same_v<A, action::LoadPurchaseHistory> ||
                             std::is_same_v<A, action::LoadMorePurchases>) {
          if (identity_ && config_service_ && billing::supported(*config_service_)) {
            // The page switches before the history arrives, so the purchases screen shows while it
            // loads.
            page_ = 4;
            runtime_->spawn(billing::load_history(billing_job(), std::is_same_v<A, action::LoadMorePurchases>));
          }
        } else {
          // None.
        }
      },
      action);
}

void AuthApp::follow_plans_gate(const vpn::VpnState& vpn, toolkit::Ui& ui) {
  if (!plans_gate_) return;
  const billing::Snapshot plan = billing_->snapshot();
  // Settled when the user continued, billing refused, or, for an automatically raised gate only,
  // the status says no selection is required.
  const bool settled = plan.continued || plan.forbidden ||
                       (plans_gate_auto_ && plan.status && !plan.status->selection_required);
  if (!settled) return;
  // The gate is cleared before the `apply` below, otherwise `apply` would refuse GetProfile.
  plans_gate_ = false;
  plans_gate_auto_ = false;
  page_ = 0;
  kLog.debug("plans gate lifted", {{"continued", plan.continued}, {"forbidden", plan.forbidden}});
  // A profile is fetched only when not already connected.
  if (!vpn.is<vpn::VpnState::Connected>()) apply(action::GetProfile{}, ui);
}

bool AuthApp::billing_applies() const {
  return config_service_ && billing::supported(*config_service_) && serves(config_service_, identity_);
}

billing::Job AuthApp::billing_job() const {
  // Dereferences `identity_` and `config_service_`; every caller checks both first. The current
  // generation ties the job to this account, so a later reset drops its answer.
  return billing::Job{billing_, billing_->generation(), *identity_, *config_service_, billing::sign_in_of(auth_)};
}

void AuthApp::on_exit() {
  kLog.debug("window closing");
  // Runs synchronously on the GUI thread as the window closes.
  vpn::take_down_on_exit(options_.vpn.site);
}

}  // namespace screens
