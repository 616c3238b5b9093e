// The window's per-frame decisions that need no toolkit: which sign-in state
// to show, which screen the central panel draws, when a session changed and
// when the background work is due. `AuthApp::ui` gathers the inputs each
// frame and draws what these return.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth/shared.hpp"
#include "api/providers/shared.hpp"
#include "vpn/error.hpp"
#include "vpn/service.hpp"
#include "vpn/usage.hpp"

namespace screens {

// The display name of the first provider with this id, else "your provider".
std::string provider_name(const std::vector<api::providers::AuthProvider>& providers, std::string_view provider_id);

// RestoringSession, Starting, WaitingForBrowser, BrowserOpenFailed or ExchangingCode.
bool in_progress(const api::auth::AuthState& state);

// The provider id an in-progress state carries (none for RestoringSession).
std::optional<std::string> progress_provider(const api::auth::AuthState& state);

// What the window shows: the manager's state, unless an action's effect has
// not reached the manager yet. A `SignedOut` override always wins; any other
// override gives way while the manager is itself in progress.
api::auth::AuthState displayed_state(const api::auth::AuthState& manager,
                                     const std::optional<api::auth::AuthState>& override_state);

// The identity of a `SignedIn` state, else none.
std::optional<api::auth::UserIdentity> signed_in_identity(const api::auth::AuthState& state);

// The same account (both absent, or equal `stable_key`s).
bool same_account(const std::optional<api::auth::UserIdentity>& a, const std::optional<api::auth::UserIdentity>& b);

// The service is configured and serves the identity's provider.
bool serves(const std::optional<vpn::ConfigService>& service, const std::optional<api::auth::UserIdentity>& identity);

// The plans screen is due at a session change: signed in, and the service's
// address path ends with "/vpn/config".
bool plans_gate_due(const std::optional<api::auth::UserIdentity>& identity,
                    const std::optional<vpn::ConfigService>& service);

// Usage is polled at most once per this period.
inline constexpr std::chrono::seconds kUsagePollEvery{20};
bool usage_poll_due(std::optional<std::chrono::steady_clock::time_point> last_poll,
                    std::chrono::steady_clock::time_point now);

// Protection keeps the network closed and the VPN is not running: the
// blocked screen replaces every other one.
bool protection_blocks(bool protection_pending, vpn::VpnState::Kind vpn);

// The blocked screen offers "Reconnect securely": signed in, a profile source
// is known, and no used-up allowance is known at `now`.
bool can_reconnect(bool signed_in, bool has_profile_source, const std::optional<vpn::Usage>& usage,
                   vpn::WallTime now);

// Counters asked for during one connection (identified by when it started)
// belong to it only: a read that ends after the state left Connected, or
// after another connection began, is dropped.
bool counters_current(std::optional<std::chrono::steady_clock::time_point> asked_for,
                      std::optional<std::chrono::steady_clock::time_point> connected_since, bool connected);

enum class Screen {
  Blocked,
  Loading,
  Unavailable,
  Error,
  SignedOut,
  Authenticating,
  Welcome,
  Purchases,
  SignedIn,       // signed_in::show with the page number
  PlansChecking,  // "Checking your plan…"
  Plans,
};

std::string_view screen_name(Screen screen);

struct RouteInput {
  bool protection_pending = false;
  vpn::VpnState::Kind vpn = vpn::VpnState::Kind::NoProfile;
  bool loading = false;
  bool providers_unavailable = false;
  api::auth::AuthState shown;
  bool welcome_due = false;
  int page = 0;
  bool plans_gate = false;
  bool plans_gate_auto = false;
  // The billing snapshot holds a plan status or a failure.
  bool plan_answer_known = false;
};

// The central panel's screen, first match wins.
Screen route(const RouteInput& in);

}  // namespace screens
