// The auth manager without a provider: the state machine, the published
// state and the calls that must do nothing when there is nothing to do.
#include <gtest/gtest.h>

#include "api/auth/manager.hpp"
#include "providers/log_capture.hpp"
#include "rt_run.hpp"

using namespace api::auth;
using error::AuthError;
using K = AuthError::Kind;

namespace {

// The states are listed in the variant's order, so an index into this array matches a row or
// column of the transition table.
const AuthState kStates[] = {state::SignedOut{},        state::RestoringSession{}, state::Starting{"p"},
                             state::WaitingForBrowser{"p"}, state::BrowserOpenFailed{"p"}, state::ExchangingCode{"p"},
                             state::SignedIn{{"p", "i", "s", {}, {}, {}}}, state::Error{AuthFailure::Other}};

// The manager is built over an empty provider registry and an in-memory keystore, so nothing here
// can reach a real provider or the system credential store.
std::shared_ptr<AuthManager> make(BrowserOpener opener = nullptr) {
  AuthManager::Options options;
  options.keystore = std::make_shared<infra::keystore::MemoryBackend>();
  if (opener) options.browser = std::move(opener);
  auto m = AuthManager::create(*api::providers::ProviderRegistry::from_file({}), std::move(options));
  EXPECT_TRUE(m);
  return *m;
}

}  // namespace

TEST(Transitions, Table) {
  // Rows: from; columns: to, in variant order.
  const bool allowed[8][8] = {
      {0, 1, 1, 0, 0, 0, 0, 1},  // SignedOut
      {1, 0, 0, 0, 0, 0, 1, 1},  // RestoringSession
      {1, 0, 0, 1, 1, 0, 0, 1},  // Starting
      {1, 0, 0, 0, 0, 1, 0, 1},  // WaitingForBrowser
      {1, 0, 0, 1, 0, 1, 0, 1},  // BrowserOpenFailed
      {1, 0, 0, 0, 0, 0, 1, 1},  // ExchangingCode
      {1, 0, 0, 0, 0, 0, 0, 1},  // SignedIn
      {1, 1, 1, 0, 0, 0, 0, 0},  // Error
  };
  for (int f = 0; f < 8; ++f) {
    for (int t = 0; t < 8; ++t) {
      EXPECT_EQ(transition_allowed(kStates[f], kStates[t]), allowed[f][t]) << f << " -> " << t;
    }
  }
}

TEST(SetState, SameIsSilentOtherPayloadIsRefused) {
  test_support_log::log_file();
  auto m = make();
  auto rx = m->subscribe();
  // Setting the state already held succeeds without notifying subscribers, even though the
  // transition table forbids a state moving to itself.
  EXPECT_TRUE(m->set_state(state::SignedOut{}));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(m->set_state(state::Starting{"a"}));
  EXPECT_TRUE(rx.has_changed());
  rx.borrow_and_update();
  test_support_log::take_log();
  // Moving from Starting "a" to Starting "b" is a refused transition and not a silent no-op:
  // nothing is published, and the log names the refused target with its escaped payload.
  EXPECT_FALSE(m->set_state(state::Starting{"b"}));
  EXPECT_FALSE(rx.has_changed());
  const std::string log = test_support_log::take_log();
  EXPECT_NE(log.find("refused an invalid auth state transition"), std::string::npos);
  EXPECT_NE(log.find("Starting(\\\"b\\\")"), std::string::npos) << log;
  EXPECT_EQ(m->state(), AuthState(state::Starting{"a"}));
  EXPECT_TRUE(m->set_state(state::Error{AuthFailure::Timeout}));
  EXPECT_EQ(m->manual_sign_in_url(), std::nullopt);
  // dismiss_error returns an Error state to SignedOut.
  m->dismiss_error();
  EXPECT_EQ(m->state(), AuthState(state::SignedOut{}));
}

TEST(Manager, NothingToDo) {
  int opened = 0;
  auto m = make([&](const std::string&) -> std::expected<void, AuthError> {
    ++opened;
    return {};
  });
  // An unknown provider id fails the login and leaves the manager in Error with a Configuration
  // failure.
  EXPECT_EQ(authtest::run(m->login("nobody")).error().kind(), K::UnknownProvider);
  EXPECT_EQ(m->state(), AuthState(state::Error{AuthFailure::Configuration}));
  EXPECT_EQ(authtest::run(m->access_token()).error(), AuthError::refresh_failed("not signed in"));
  EXPECT_EQ(authtest::run(m->id_token()).error(), AuthError::refresh_failed("not signed in"));
  // With no login underway, reopen_browser succeeds without calling the opener, and restoring from
  // an empty store settles on SignedOut.
  EXPECT_TRUE(authtest::run(m->reopen_browser()));
  EXPECT_EQ(opened, 0);
  authtest::run(m->restore_session());  // nothing stored
  EXPECT_EQ(m->state(), AuthState(state::SignedOut{}));
  EXPECT_EQ(m->current_user(), std::nullopt);
  EXPECT_TRUE(m->providers().empty());
}

TEST(Manager, ALoginRefusedAtItsStartLeavesTheStateAlone) {
  api::providers::AuthProvider p;
  p.id = "corp";
  p.display_name = "Corp";
  p.issuer = "https://op.example";
  p.client_id = "vpn-native";
  p.scopes = {"openid"};
  api::providers::ProvidersFile file;
  file.providers = {p};
  AuthManager::Options options;
  options.keystore = std::make_shared<infra::keystore::MemoryBackend>();
  auto m = *AuthManager::create(*api::providers::ProviderRegistry::from_file(file), std::move(options));
  // A login started while a session is being restored is refused as already in progress, and the
  // state it found is left unchanged.
  ASSERT_TRUE(m->set_state(state::RestoringSession{}));
  EXPECT_EQ(authtest::run(m->login("corp")).error().kind(), K::LoginInProgress);
  EXPECT_EQ(m->state(), AuthState(state::RestoringSession{}));
}

TEST(SecretService, AMachineWithoutOneGivesAClearError) {
  // No session bus at this address: every call fails with the store's error, at once.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-no-bus", 1);
  infra::keystore::CredentialStore store(infra::keystore::system_backend());
  const auto loaded = store.load_blocking();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), K::CredentialStoreUnavailable);
  EXPECT_TRUE(loaded.error().to_string().starts_with("the operating system credential store is unavailable: "))
      << loaded.error().to_string();
  EXPECT_EQ(store.save_blocking("x").error().kind(), K::CredentialStoreUnavailable);
}
