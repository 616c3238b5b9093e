/*
 * Pure functions the window calls each frame to pick the sign-in state to show, compare sessions,
 * time background work and choose the central screen. They keep no state of their own: every input
 * arrives as an argument. `route` applies `protection_blocks` and `in_progress` together with the
 * page and plan flags in a fixed priority order. `displayed_state` reconciles the auth manager's
 * state with a pending override before routing sees it. `same_account`, `serves` and
 * `plans_gate_due` compare identities and services when a session changes.
 */
#include "screens/routing.hpp"

#include <type_traits>
#include <variant>

namespace screens {

namespace st = api::auth::state;
using Kind = vpn::VpnState::Kind;

// Linear search, so with duplicate ids the first match wins. An empty list or an unknown id falls
// back to the generic phrase.
std::string provider_name(const std::vector<api::providers::AuthProvider>& providers, std::string_view provider_id) {
  for (const auto& p : providers) {
    if (p.id == provider_id) return p.display_name;
  }
  return "your provider";
}

bool in_progress(const api::auth::AuthState& state) {
  return std::holds_alternative<st::RestoringSession>(state) || std::holds_alternative<st::Starting>(state) ||
         std::holds_alternative<st::WaitingForBrowser>(state) ||
         std::holds_alternative<st::BrowserOpenFailed>(state) || std::holds_alternative<st::ExchangingCode>(state);
}

// Copies the id out of each alternative that carries one; RestoringSession and every settled state
// yield none. The `if constexpr` lets one lambda compile against alternatives that have no
// `provider_id` member.
std::optional<std::string> progress_provider(const api::auth::AuthState& state) {
  return std::visit(
      [](const auto& s) -> std::optional<std::string> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, st::Starting> || std::is_same_v<S, st::WaitingForBrowser> ||
                      std::is_same_v<S, st::BrowserOpenFailed> || std::is_same_v<S, st::ExchangingCode>) {
          return s.provider_id;
        } else {
          return std::nullopt;
        }
      },
      state);
}

api::auth::AuthState displayed_state(const api::auth::AuthState& manager,
                                     const std::optional<api::auth::AuthState>& override_state) {
  if (!override_state) return manager;
  // The SignedOut check comes before `in_progress`, so a sign-out override hides a manager that is
  // still restoring or mid-sign-in. For example, manager WaitingForBrowser with override SignedIn
  // gives WaitingForBrowser, but with override SignedOut gives SignedOut.
  if (std::holds_alternative<st::SignedOut>(*override_state)) return st::SignedOut{};
  if (in_progress(manager)) return manager;
  return *override_state;
}

std::optional<api::auth::UserIdentity> signed_in_identity(const api::auth::AuthState& state) {
  if (const auto* s = std::get_if<st::SignedIn>(&state)) return s->user;
  return std::nullopt;
}

bool same_account(const std::optional<api::auth::UserIdentity>& a, const std::optional<api::auth::UserIdentity>& b) {
  // Both absent counts as the same account; one present and one absent never does. Past this test
  // both are present or both absent, so `!a` also guards the dereference of `b`.
  if (a.has_value() != b.has_value()) return false;
  return !a || a->stable_key() == b->stable_key();
}

bool serves(const std::optional<vpn::ConfigService>& service, const std::optional<api::auth::UserIdentity>& identity) {
  return service && identity && service->serves(identity->provider_id);
}

bool plans_gate_due(const std::optional<api::auth::UserIdentity>& identity,
                    const std::optional<vpn::ConfigService>& service) {
  // Only the URL's path is tested, so neither the host nor a query affects the gate. A path of
  // "/api/vpn/config" passes; "/vpn/config/" does not.
  return identity && service && std::string_view(service->url.encoded_path()).ends_with("/vpn/config");
}

bool usage_poll_due(std::optional<std::chrono::steady_clock::time_point> last_poll,
                    std::chrono::steady_clock::time_point now) {
  // With no earlier poll it is due at once; after that it is due once 20 s or more have passed.
  // For example, a poll at t=100 s is due again from t=120 s.
  return !last_poll || now - *last_poll >= kUsagePollEvery;
}

bool protection_blocks(bool protection_pending, Kind vpn) {
  if (!protection_pending) return false;
  // Only these four kinds block while protection is pending; any other kind lets routing go on to
  // the usual screens.
  return vpn == Kind::Unavailable || vpn == Kind::NoProfile || vpn == Kind::Ready || vpn == Kind::Failed;
}

bool can_reconnect(bool signed_in, bool has_profile_source, const std::optional<vpn::Usage>& usage,
                   vpn::WallTime now) {
  // Missing usage figures do not stop a reconnect; only a quota error known at `now` does.
  return signed_in && has_profile_source && (!usage || !usage->quota_error(now));
}

bool counters_current(std::optional<std::chrono::steady_clock::time_point> asked_for,
                      std::optional<std::chrono::steady_clock::time_point> connected_since, bool connected) {
  // Two empty optionals would compare equal, so `asked_for` must be present, and `connected`
  // rejects a timestamp left over from an ended connection.
  return connected && asked_for && asked_for == connected_since;
}

std::string_view screen_name(Screen screen) {
  switch (screen) {
    case Screen::Blocked: return "Blocked";
    case Screen::Loading: return "Loading";
    case Screen::Unavailable: return "Unavailable";
    case Screen::Error: return "Error";
    case Screen::SignedOut: return "SignedOut";
    case Screen::Authenticating: return "Authenticating";
    case Screen::Welcome: return "Welcome";
    case Screen::Purchases: return "Purchases";
    case Screen::SignedIn: return "SignedIn";
    case Screen::PlansChecking: return "PlansChecking";
    case Screen::Plans: return "Plans";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "?";
}

Screen route(const RouteInput& in) {
  // First match wins, so Blocked outranks loading and every auth state. The signed-in branches
  // below are reached only after Error, SignedOut and every in-progress state are ruled out.
  if (protection_blocks(in.protection_pending, in.vpn)) return Screen::Blocked;
  if (in.loading) return Screen::Loading;
  if (in.providers_unavailable) return Screen::Unavailable;
  if (std::holds_alternative<st::Error>(in.shown)) return Screen::Error;
  if (std::holds_alternative<st::SignedOut>(in.shown)) return Screen::SignedOut;
  if (in_progress(in.shown)) return Screen::Authenticating;
  // Signed in.
  if (in.welcome_due) return Screen::Welcome;
  // Page 4 is tested before the plans gate, so purchases open even while the gate is set.
  if (in.page == 4) return Screen::Purchases;
  // Any other non-zero page, or page 0 without the gate, draws the signed-in pages. For example,
  // page 0 with the gate and auto gate set and no answer yet gives PlansChecking; once the answer
  // is known it gives Plans.
  if (in.page != 0 || !in.plans_gate) return Screen::SignedIn;
  if (in.plans_gate_auto && !in.plan_answer_known) return Screen::PlansChecking;
  return Screen::Plans;
}

}  // namespace screens
