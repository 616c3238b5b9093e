// The window's per-frame decisions: the shown sign-in state, the routed
// screen, account changes, the plans gate, usage polling and the blocked
// screen's reconnect offer.
#include <gtest/gtest.h>

#include "screens/routing.hpp"

using namespace screens;
namespace st = api::auth::state;
using api::auth::AuthFailure;
using api::auth::AuthState;
using api::auth::UserIdentity;
using Kind = vpn::VpnState::Kind;
using namespace std::chrono_literals;

namespace {

// Builds an identity with a fixed issuer, so tests differ only in provider and subject;
// SameAccount changes the issuer itself when it needs another one.
UserIdentity person(std::string provider, std::string subject) {
  UserIdentity id;
  id.provider_id = std::move(provider);
  id.issuer = "https://login.example";
  id.subject = std::move(subject);
  return id;
}

// The default provider list holds only "corp", which is why services made here serve identities
// from person("corp", ...) and no others.
vpn::ConfigService service_at(const std::string& url, std::vector<std::string> providers = {"corp"}) {
  api::providers::ConfigServiceEntry e;
  e.providers = std::move(providers);
  e.url = url;
  auto s = vpn::ConfigService::from_entry(e);
  EXPECT_TRUE(s) << s.error();
  return *s;
}

// Names the active alternative of the variant for failure messages; the text comes from typeid and
// is implementation-defined, so it is only read by a person and never compared.
std::string show(const AuthState& s) {
  return std::visit([](const auto& v) { return std::string(typeid(v).name()); }, s);
}

}  // namespace

// The third entry repeats id "b", so the expected "Beta" shows the first match wins; the lookup is
// case-sensitive ("B" misses), and an empty id or an empty list falls back to the fixed text.
TEST(ProviderName, FirstMatchOrYourProvider) {
  std::vector<api::providers::AuthProvider> providers(3);
  providers[0].id = "a";
  providers[0].display_name = "Alpha";
  providers[1].id = "b";
  providers[1].display_name = "Beta";
  providers[2].id = "b";
  providers[2].display_name = "Beta twin";
  EXPECT_EQ(provider_name(providers, "a"), "Alpha");
  EXPECT_EQ(provider_name(providers, "b"), "Beta");
  EXPECT_EQ(provider_name(providers, "B"), "your provider");
  EXPECT_EQ(provider_name(providers, ""), "your provider");
  EXPECT_EQ(provider_name({}, "a"), "your provider");
}

// A SignedOut override always wins, a RestoringSession override hides even a signed-in manager,
// and a Starting override gives way to the manager's browser and code-exchange states but not to
// its Error, which keeps Starting on screen.
TEST(DisplayedState, OverrideRules) {
  const AuthState signed_in = st::SignedIn{person("corp", "alice")};
  struct Row {
    const char* what;
    AuthState manager;
    std::optional<AuthState> override_state;
    AuthState shown;
  };
  const std::vector<Row> rows = {
      {"no override", signed_in, std::nullopt, signed_in},
      {"no override, error", st::Error{AuthFailure::Denied}, std::nullopt, st::Error{AuthFailure::Denied}},
      // Signing out shows SignedOut at once, even while the manager is signed in or busy.
      {"sign-out over signed in", signed_in, st::SignedOut{}, st::SignedOut{}},
      {"sign-out over a login", st::WaitingForBrowser{"corp"}, st::SignedOut{}, st::SignedOut{}},
      // Restore: the override shows until the manager moves itself.
      {"restoring before the task ran", st::SignedOut{}, st::RestoringSession{}, st::RestoringSession{}},
      {"restoring, manager restoring", st::RestoringSession{}, st::RestoringSession{}, st::RestoringSession{}},
      {"restoring, manager signed in", signed_in, st::RestoringSession{}, st::RestoringSession{}},
      // Sign-in: the manager's progress wins over the override's Starting.
      {"starting before the task ran", st::SignedOut{}, st::Starting{"corp"}, st::Starting{"corp"}},
      {"manager waits for the browser", st::WaitingForBrowser{"corp"}, st::Starting{"corp"},
       st::WaitingForBrowser{"corp"}},
      {"browser failed", st::BrowserOpenFailed{"corp"}, st::Starting{"corp"}, st::BrowserOpenFailed{"corp"}},
      {"exchanging", st::ExchangingCode{"corp"}, st::Starting{"corp"}, st::ExchangingCode{"corp"}},
      {"manager failed, task still running", st::Error{AuthFailure::Timeout}, st::Starting{"corp"},
       st::Starting{"corp"}},
  };
  // The expected state's type name is streamed after the row label, so a failing row says what it
  // wanted.
  for (const auto& r : rows) {
    EXPECT_EQ(displayed_state(r.manager, r.override_state), r.shown) << r.what << ": " << show(r.shown);
  }
}

// RestoringSession counts as in progress yet carries no provider, so progress_provider is nullopt
// there while WaitingForBrowser yields its provider; signed_in_identity gives an identity only for
// SignedIn.
TEST(DisplayedState, ProgressAndIdentity) {
  EXPECT_TRUE(in_progress(st::RestoringSession{}));
  EXPECT_TRUE(in_progress(st::ExchangingCode{"p"}));
  EXPECT_FALSE(in_progress(st::SignedOut{}));
  EXPECT_FALSE(in_progress(st::Error{AuthFailure::Other}));
  EXPECT_FALSE(in_progress(st::SignedIn{}));
  EXPECT_EQ(progress_provider(st::WaitingForBrowser{"p"}), "p");
  EXPECT_EQ(progress_provider(st::RestoringSession{}), std::nullopt);
  EXPECT_EQ(signed_in_identity(st::SignedIn{person("corp", "a")}), person("corp", "a"));
  EXPECT_EQ(signed_in_identity(st::Starting{"corp"}), std::nullopt);
}

// renamed shares provider, issuer and subject with alice but differs in display name and email and
// still matches, so only those three keys decide; two nullopts match, one nullopt never does.
TEST(SameAccount, ComparesStableKeysOnly) {
  UserIdentity alice = person("corp", "alice");
  UserIdentity renamed = alice;
  renamed.display_name = "Alice B.";
  renamed.email = "alice@example.com";
  EXPECT_TRUE(same_account(std::nullopt, std::nullopt));
  EXPECT_TRUE(same_account(alice, renamed));
  EXPECT_FALSE(same_account(alice, std::nullopt));
  EXPECT_FALSE(same_account(std::nullopt, alice));
  EXPECT_FALSE(same_account(alice, person("corp", "bob")));
  EXPECT_FALSE(same_account(alice, person("other", "alice")));
  UserIdentity other_issuer = alice;
  other_issuer.issuer = "https://login.example/tenant";
  EXPECT_FALSE(same_account(alice, other_issuer));
}

// serves needs both a service and an identity whose provider is in the service's list.
// plans_gate_due, on these URLs, holds when the path ends in vpn/config, with or without an /api
// prefix or a query; a trailing slash, another path, or a missing identity or service turns it
// off.
TEST(ServiceRules, ServesAndPlansGate) {
  const auto alice = person("corp", "alice");
  const auto stranger = person("elsewhere", "eve");
  const auto billing = service_at("https://vpn.example/api/vpn/config");
  const auto plain = service_at("https://vpn.example/api/profile");
  EXPECT_TRUE(serves(billing, alice));
  EXPECT_FALSE(serves(billing, stranger));
  EXPECT_FALSE(serves(std::nullopt, alice));
  EXPECT_FALSE(serves(billing, std::nullopt));

  EXPECT_TRUE(plans_gate_due(alice, billing));
  EXPECT_TRUE(plans_gate_due(alice, service_at("https://vpn.example/vpn/config?x=1")));
  EXPECT_FALSE(plans_gate_due(alice, plain));
  EXPECT_FALSE(plans_gate_due(alice, service_at("https://vpn.example/vpn/config/")));
  EXPECT_FALSE(plans_gate_due(std::nullopt, billing));
  EXPECT_FALSE(plans_gate_due(alice, std::nullopt));
}

// The boundary is inclusive: 19 999 ms after the last poll is not due, exactly 20 s is; with no
// earlier poll (nullopt) a poll is due at once.
TEST(UsagePoll, AtMostEveryTwentySeconds) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(usage_poll_due(std::nullopt, t0));
  EXPECT_FALSE(usage_poll_due(t0, t0));
  EXPECT_FALSE(usage_poll_due(t0, t0 + 19999ms));
  EXPECT_TRUE(usage_poll_due(t0, t0 + 20s));
  EXPECT_TRUE(usage_poll_due(t0, t0 + 3min));
}

// Blocking needs the pending flag and a VPN that is neither connected nor in a transition:
// Unavailable, NoProfile, Ready and Failed block, the other five kinds do not.
TEST(Blocked, OnlyWhilePendingAndTheVpnIsNotRunning) {
  const std::vector<std::pair<Kind, bool>> kinds = {
      {Kind::Unavailable, true},  {Kind::NoProfile, true},      {Kind::Preparing, false},
      {Kind::Ready, true},        {Kind::Connecting, false},    {Kind::Connected, false},
      {Kind::Disconnecting, false}, {Kind::Cancelling, false}, {Kind::Failed, true},
  };
  for (const auto& [kind, blocks] : kinds) {
    EXPECT_EQ(protection_blocks(true, kind), blocks) << vpn::kind_name(kind);
    // With the flag off no kind blocks, so the kind alone never blocks.
    EXPECT_FALSE(protection_blocks(false, kind)) << vpn::kind_name(kind);
  }
}

// Both leading flags must be true. With no usage known reconnecting is allowed; used equal to the
// limit forbids it until resets_at has passed, after which the same numbers allow it again.
TEST(Blocked, ReconnectNeedsASignedInProfileAndAllowance) {
  const auto now = vpn::WallClock::now();
  vpn::Usage fine;
  fine.daily.limit = 1000;
  fine.daily.used = 10;
  fine.daily.resets_at = now + 1h;
  vpn::Usage used_up = fine;
  used_up.daily.used = 1000;
  vpn::Usage used_up_past_reset = used_up;
  used_up_past_reset.daily.resets_at = now - 1s;

  EXPECT_TRUE(can_reconnect(true, true, std::nullopt, now));
  EXPECT_TRUE(can_reconnect(true, true, fine, now));
  EXPECT_FALSE(can_reconnect(true, true, used_up, now));
  EXPECT_TRUE(can_reconnect(true, true, used_up_past_reset, now));
  EXPECT_FALSE(can_reconnect(false, true, std::nullopt, now));
  EXPECT_FALSE(can_reconnect(true, false, std::nullopt, now));
}

// Counters are current only when both instants are present and equal and the flag is true;
// differing instants (t0 against t1) mean a new connection began since they were asked for.
TEST(Counters, BelongToTheConnectionTheyWereAskedFor) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto t1 = t0 + 5s;
  EXPECT_TRUE(counters_current(t0, t0, true));
  EXPECT_FALSE(counters_current(t0, t0, false));            // the state left Connected
  EXPECT_FALSE(counters_current(t0, t1, true));             // a new connection began
  EXPECT_FALSE(counters_current(t0, std::nullopt, true));   // telemetry was reset
  EXPECT_FALSE(counters_current(std::nullopt, std::nullopt, true));
}

// Each row starts from a signed-in input and changes a few fields, so the expected screen shows
// which rule wins: Blocked beats Loading, Loading beats Unavailable, welcome_due counts only when
// signed in, Welcome comes before the page and the plans gate, page 4 under the gate gives
// Purchases, and pages 1 and 2 stay on SignedIn.
TEST(Route, WrittenOrder) {
  const AuthState signed_in = st::SignedIn{person("corp", "alice")};
  auto base = [&] {
    RouteInput in;
    in.shown = signed_in;
    return in;
  };
  struct Row {
    const char* what;
    RouteInput in;
    Screen screen;
  };
  std::vector<Row> rows;
  // change is a generic lambda parameter, so each row can pass its own lambda type; it edits a
  // fresh copy of base.
  auto add = [&](const char* what, auto change, Screen screen) {
    RouteInput in = base();
    change(in);
    rows.push_back({what, in, screen});
  };
  add("signed in, main page", [](RouteInput&) {}, Screen::SignedIn);
  add("blocked wins over loading", [](RouteInput& in) {
    in.protection_pending = true;
    in.vpn = Kind::Failed;
    in.loading = true;
  }, Screen::Blocked);
  add("pending while connected is not blocked", [](RouteInput& in) {
    in.protection_pending = true;
    in.vpn = Kind::Connected;
  }, Screen::SignedIn);
  add("pending while connecting", [](RouteInput& in) {
    in.protection_pending = true;
    in.vpn = Kind::Connecting;
    in.loading = true;
  }, Screen::Loading);
  add("loading wins over unavailable", [](RouteInput& in) {
    in.loading = true;
    in.providers_unavailable = true;
  }, Screen::Loading);
  add("unavailable", [](RouteInput& in) { in.providers_unavailable = true; }, Screen::Unavailable);
  add("error", [](RouteInput& in) { in.shown = st::Error{AuthFailure::Denied}; }, Screen::Error);
  add("signed out", [](RouteInput& in) { in.shown = st::SignedOut{}; }, Screen::SignedOut);
  add("welcome is only for the signed in", [](RouteInput& in) {
    in.shown = st::SignedOut{};
    in.welcome_due = true;
  }, Screen::SignedOut);
  // All five in-progress states, BrowserOpenFailed included, route to Authenticating.
  for (AuthState s : {AuthState(st::RestoringSession{}), AuthState(st::Starting{"p"}),
                      AuthState(st::WaitingForBrowser{"p"}), AuthState(st::BrowserOpenFailed{"p"}),
                      AuthState(st::ExchangingCode{"p"})}) {
    add("in progress", [s](RouteInput& in) { in.shown = s; }, Screen::Authenticating);
  }
  add("welcome first", [](RouteInput& in) {
    in.welcome_due = true;
    in.page = 4;
    in.plans_gate = true;
  }, Screen::Welcome);
  add("purchases", [](RouteInput& in) {
    in.page = 4;
    in.plans_gate = true;
  }, Screen::Purchases);
  add("account page under the gate", [](RouteInput& in) {
    in.page = 1;
    in.plans_gate = true;
  }, Screen::SignedIn);
  add("details page", [](RouteInput& in) { in.page = 2; }, Screen::SignedIn);
  // An automatic gate waits on PlansChecking until plan_answer_known is set, while a gate raised
  // without plans_gate_auto goes straight to Plans.
  add("automatic gate without an answer", [](RouteInput& in) {
    in.plans_gate = true;
    in.plans_gate_auto = true;
  }, Screen::PlansChecking);
  add("automatic gate with an answer", [](RouteInput& in) {
    in.plans_gate = true;
    in.plans_gate_auto = true;
    in.plan_answer_known = true;
  }, Screen::Plans);
  add("gate raised by the user", [](RouteInput& in) { in.plans_gate = true; }, Screen::Plans);
  // Screens are compared through screen_name so a failing row prints readable names next to its
  // label.
  for (const auto& r : rows) {
    EXPECT_EQ(screen_name(route(r.in)), screen_name(r.screen)) << r.what;
  }
}
