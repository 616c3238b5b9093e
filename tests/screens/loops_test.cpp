// The application's provider load and background tasks against the real
// managers: a VPN manager over a temporary profile directory and staging
// site (the helper is never started), a sign-in manager with an in-memory
// credential store and no session, and an HTTPS configuration service whose
// requests are recorded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vpn/manager_bed.hpp"
#include "vpn/manager_harness.hpp"
#include "vpn/samples.hpp"
#include "screens/loops.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"
#include "support/temp_dir.hpp"

using testsupport::HttpServer;
using testsupport::Reply;
using vpn::VpnManager;
using vpn::VpnState;
using Kind = vpn::VpnState::Kind;
using namespace vpntest;
using namespace screens;
namespace fs = std::filesystem;
using testsupport::make_temp_dir;

namespace {

// Builds an identity whose subject is derived from the email, so different emails give different
// subjects. The provider id is what the tests vary to make an account the config service does or
// does not serve.
api::auth::UserIdentity person(std::string provider, std::string email) {
  api::auth::UserIdentity id;
  id.provider_id = std::move(provider);
  id.issuer = "https://login.example";
  id.subject = "sub-" + email;
  id.email = std::move(email);
  return id;
}

// Protection refuses it (no DNS line), so a connect fails fast after it began.
std::string profile_without_dns() {
  // Apart from the missing DNS line this is a complete profile made from the sample keys, so
  // attaching reports Ready and only the connect fails.
  return "[Interface]\nAddress = 10.0.0.2/32\nPrivateKey = " + kPriv + "\n\n[Peer]\nPublicKey = " + kPub +
         "\nEndpoint = 127.0.0.1:9\nAllowedIPs = 0.0.0.0/0\n";
}

// Returns true when any recorded request path starts with the prefix. The tests pass "/vpn/" so
// that both the config and the usage endpoints count.
bool request_to(const HttpServer& server, std::string_view prefix) {
  for (const auto& r : server.requests()) {
    if (r.path().starts_with(prefix)) return true;
  }
  return false;
}

// Bed for the loop tests. start() creates the managers after the test has written any profile, and
// TearDown releases them.
class Loops : public ManagerBed {
 protected:
  void SetUp() override {
    ManagerBed::SetUp();
    ::unsetenv(api::providers::kServiceUrlEnv);
    // Both service endpoints answer 401, so any request that does go out ends as a rejected
    // sign-in rather than a profile or usage figures.
    server_.on("/vpn/config", Reply::json("{}", 401));
    server_.on("/vpn/usage", Reply::json("{}", 401));
  }

  // The managers are dropped before the bed's own teardown runs.
  void TearDown() override {
    vpn_.reset();
    auth_.reset();
    ManagerBed::TearDown();
  }

  // False when this machine has no tunnel backend (the manager then does nothing).
  bool start() {
    {
      // VpnManager::create runs with the bed's runtime entered, and the guard is left as soon as
      // the manager exists.
      rt::Runtime::Enter enter(*runtime_);
      vpn_ = VpnManager::create(manager_options());
    }
    // states_ is re-seated on the new manager, so saw_in_order only reports states of this
    // manager.
    states_.emplace(*runtime_, *vpn_);
    api::auth::AuthManager::Options a;
    a.keystore = std::make_shared<infra::keystore::MemoryBackend>();
    // The registry is read from an empty path and the keystore lives in memory, so the auth
    // manager starts with no stored session.
    auto auth = api::auth::AuthManager::create(*api::providers::ProviderRegistry::from_file({}), std::move(a));
    EXPECT_TRUE(auth);
    auth_ = *auth;
    return !vpn_->tools_missing();
  }

  // Packs one session event for the loops. An empty identity means signed out, an empty service
  // means no config service, and the managers are always the fixture's own.
  loops::SessionChange change(std::optional<api::auth::UserIdentity> identity,
                              std::optional<vpn::ConfigService> service, bool auto_connect) {
    loops::SessionChange c;
    c.identity = std::move(identity);
    c.service = std::move(service);
    c.vpn = vpn_;
    // Each call gets a fresh flag, so one change's setting cannot leak into the next.
    c.auto_connect = std::make_shared<std::atomic<bool>>(auto_connect);
    c.auth = auth_;
    return c;
  }

  std::shared_ptr<VpnManager> vpn_;
  std::shared_ptr<api::auth::AuthManager> auth_;
};

}  // namespace

// Alice is attached with no service. Then a sign-out arrives that carries a service and has
// auto-connect on, and neither may act: the profile is detached, the state falls back to
// NoProfile, no /vpn/ request is made and no Ready-to-Connecting step appears.
TEST_F(Loops, SignOutDetachesAndNothingIsFetched) {
  const auto alice = person("corp", "alice@example.com");
  write_profile("alice@example.com", profile_without_dns());
  if (!start()) GTEST_SKIP() << "no tunnel backend here";
  run(loops::follow_session(change(alice, std::nullopt, false)));
  ASSERT_TRUE(vpn_->is_attached(alice));
  EXPECT_EQ(vpn_->state().kind(), Kind::Ready);

  run(loops::follow_session(change(std::nullopt, service(), true)));
  EXPECT_FALSE(vpn_->is_attached(alice));
  EXPECT_EQ(vpn_->state(), VpnState(VpnState::NoProfile{}));
  EXPECT_FALSE(request_to(server_, "/vpn/"));
  EXPECT_FALSE(states_->saw_in_order({Kind::Ready, Kind::Connecting}, std::chrono::milliseconds(0)));
}

// Eve's provider "elsewhere" is not one the service serves, so she gets the file profile written
// before start. Every service task then does nothing: no request goes out, the state stays Ready
// and no token warning is logged.
TEST_F(Loops, AnAccountTheServiceDoesNotServeGetsItsCatalogProfileOnly) {
  const auto stranger = person("elsewhere", "eve@example.com");
  write_profile("eve@example.com", profile_without_dns());
  if (!start()) GTEST_SKIP() << "no tunnel backend here";
  run(loops::follow_session(change(stranger, service(), false)));
  EXPECT_EQ(vpn_->state(), VpnState(VpnState::Ready{"eve@example.com", true}));
  ASSERT_TRUE(vpn_->profile_source());
  EXPECT_EQ(vpn_->profile_source()->kind, vpn::ProfileSource::Kind::File);

  run(loops::fetch_profile(vpn_, auth_, service(), stranger));
  run(loops::poll_usage(vpn_, auth_, service(), stranger));
  run(loops::get_profile(vpn_, auth_, service(), stranger, std::make_shared<std::atomic<bool>>(false)));
  EXPECT_FALSE(request_to(server_, "/vpn/"));
  EXPECT_EQ(vpn_->state().kind(), Kind::Ready);
  EXPECT_EQ(LogFile::get().take().find("for the vpn service"), std::string::npos);
}

// No session exists, so neither token kind can be obtained. For each kind, follow_session still
// runs the fetch, ends Failed with SignInRejected, and logs the missing token together with the
// refresh error.
TEST_F(Loops, WithoutATokenTheFetchStillRunsAndIsRejected) {
  const auto alice = person("corp", "alice@example.com");
  if (!start()) GTEST_SKIP() << "no tunnel backend here";
  struct Row {
    api::providers::ServiceToken token;
    const char* warning;
  };
  for (const Row& row : {Row{api::providers::ServiceToken::AccessToken, "no AccessToken for the vpn service: "},
                         Row{api::providers::ServiceToken::IdToken, "no IdToken for the vpn service: "}}) {
    run(loops::follow_session(change(alice, service(row.token), false)));
    const VpnState now = vpn_->state();
    const auto* failed = now.get<VpnState::Failed>();
    ASSERT_TRUE(failed) << describe(now);
    EXPECT_EQ(failed->error.kind(), vpn::VpnError::Kind::SignInRejected);
    // take() drains the log, so the usage check and the next row only see new lines.
    const std::string log = LogFile::get().take();
    EXPECT_NE(log.find(std::string(row.warning) + "the session could not be refreshed: not signed in"), std::string::npos) << log;

    // The usage poll goes on without a token too, and says nothing about it.
    run(loops::poll_usage(vpn_, auth_, service(row.token), alice));
    EXPECT_EQ(LogFile::get().take().find("for the vpn service"), std::string::npos);
  }
}

// follow_session connects only when the change's flag is set. The connect then fails because the
// profile lacks a DNS line, which gives the sequence Ready, Connecting, Failed.
TEST_F(Loops, AutoConnectBringsAReadyProfileUpAfterSignIn) {
  const auto alice = person("corp", "alice@example.com");
  write_profile("alice@example.com", profile_without_dns());
  if (!start()) GTEST_SKIP() << "no tunnel backend here";

  // Off: the profile stays ready.
  run(loops::follow_session(change(alice, std::nullopt, false)));
  EXPECT_EQ(vpn_->state().kind(), Kind::Ready);
  EXPECT_FALSE(states_->saw_in_order({Kind::Connecting}, std::chrono::milliseconds(0)));

  // On: follow_session connects right after the attach.
  run(loops::follow_session(change(alice, std::nullopt, true)));
  EXPECT_TRUE(states_->saw_in_order({Kind::Ready, Kind::Connecting, Kind::Failed}));
}

// get_profile reads its own flag. With false the ready profile is left alone; with true it
// connects, and the profile without DNS fails.
TEST_F(Loops, GetProfileConnectsWhenReadyAndAutoConnectIsOn) {
  const auto stranger = person("elsewhere", "eve@example.com");
  write_profile("eve@example.com", profile_without_dns());
  if (!start()) GTEST_SKIP() << "no tunnel backend here";
  run(loops::follow_session(change(stranger, std::nullopt, false)));
  ASSERT_EQ(vpn_->state().kind(), Kind::Ready);

  run(loops::get_profile(vpn_, auth_, service(), stranger, std::make_shared<std::atomic<bool>>(false)));
  EXPECT_FALSE(states_->saw_in_order({Kind::Connecting}, std::chrono::milliseconds(0)));

  run(loops::get_profile(vpn_, auth_, service(), stranger, std::make_shared<std::atomic<bool>>(true)));
  EXPECT_TRUE(states_->saw_in_order({Kind::Ready, Kind::Connecting, Kind::Failed}));
}

// start()'s result is ignored because only the auth manager is used. Subscribing before
// poll_loading lets rx catch the restore step.
TEST_F(Loops, RestoreWithNothingStoredEndsSignedOut) {
  start();
  auto rx = auth_->subscribe();
  run(loops::poll_loading(auth_));
  EXPECT_EQ(auth_->state(), api::auth::AuthState(api::auth::state::SignedOut{}));
  EXPECT_TRUE(rx.has_changed());  // it went through RestoringSession
}

// ---- the provider load ---------------------------------------------------------

namespace {

const char* kProvider = R"({"id": "corp", "display_name": "Corp Sign-In", "type": "openid_connect",
  "issuer": "https://login.example.com", "client_id": "quorvelink", "scopes": ["openid"]})";

// Runs load_app on a written providers.json without any VPN bed; each test gets its own temporary
// directory.
class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    // Draining the log first keeps messages from earlier tests out of this test's searches.
    LogFile::get().take();
    ::unsetenv(api::providers::kServiceUrlEnv);
    dir_ = make_temp_dir("app-load");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path write(const std::string& text) {
    const fs::path path = dir_ / "providers.json";
    // Truncating lets one test rewrite the file between loads.
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }
  // Each load gets its own memory keystore, so loads share no stored credentials.
  static api::auth::AuthManager::Options memory() {
    api::auth::AuthManager::Options a;
    a.keystore = std::make_shared<infra::keystore::MemoryBackend>();
    return a;
  }
  fs::path dir_;
};

}  // namespace

// When the callback returns a saved preference, it wins over the file's vpn.auto_connect in both
// directions. With neither set, auto_connect is false.
TEST_F(Load, SavedPreferenceOverridesTheFile) {
  struct Row {
    const char* vpn;
    std::optional<bool> saved;
    bool auto_connect;
  };
  const std::vector<Row> rows = {
      {R"({"auto_connect": true})", std::nullopt, true},
      {R"({"auto_connect": true})", false, false},
      {R"({"auto_connect": false})", true, true},
      {R"({})", std::nullopt, false},
  };
  for (const auto& r : rows) {
    const auto path = write(std::string(R"({"providers": [)") + kProvider + R"(], "vpn": )" + r.vpn + "}");
    // The callback hands load_app this row's saved preference.
    auto loaded = load_app(path, memory(), [&] { return r.saved; });
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->options.auto_connect, r.auto_connect) << r.vpn;
    ASSERT_EQ(loaded->auth->providers().size(), 1u);
    EXPECT_EQ(loaded->auth->providers()[0].display_name, "Corp Sign-In");
  }
}

// A config_service entry naming a provider becomes the service, with "id_token" read as IdToken
// and the URL logged. Without a provider the entry is dropped and the reason is logged, while the
// load itself still succeeds.
TEST_F(Load, ServiceEntryBecomesTheServiceOrIsIgnored) {
  auto path = write(std::string(R"({"providers": [)") + kProvider +
                    R"(], "vpn": {"config_service": {"provider": "corp", "url": "https://vpn.example/vpn/config",
                       "token": "id_token"}}})");
  auto loaded = load_app(path, memory(), nullptr);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->options.config_service);
  EXPECT_TRUE(loaded->options.config_service->serves("corp"));
  EXPECT_EQ(loaded->options.config_service->token, api::providers::ServiceToken::IdToken);
  std::string log = LogFile::get().take();
  EXPECT_NE(log.find("vpn config service"), std::string::npos);
  EXPECT_NE(log.find("https://vpn.example/vpn/config"), std::string::npos) << log;

  path = write(std::string(R"({"providers": [)") + kProvider +
               R"(], "vpn": {"config_service": {"url": "https://vpn.example/vpn/config"}}})");
  loaded = load_app(path, memory(), nullptr);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->options.config_service);
  log = LogFile::get().take();
  EXPECT_NE(log.find("vpn config service ignored: vpn.config_service names no provider"), std::string::npos) << log;
}

// A missing file, text that is not JSON, and a provider lacking required fields each fail the
// load. An empty provider list loads with no providers.
TEST_F(Load, FailuresAndAnEmptyList) {
  EXPECT_FALSE(load_app(dir_ / "missing.json", memory(), nullptr));
  EXPECT_FALSE(load_app(write("{ not json"), memory(), nullptr));
  // One bad provider makes the whole file unusable.
  EXPECT_FALSE(load_app(write(R"({"providers": [{"id": "x"}]})"), memory(), nullptr));
  auto empty = load_app(write(R"({"providers": []})"), memory(), nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->auth->providers().empty());
  // The preference is read only for a file that parsed.
  int asked = 0;
  // "[]" is JSON but not the expected object, so the load fails; asked staying 0 shows the
  // callback was never called.
  EXPECT_FALSE(load_app(write("[]"), memory(), [&] {
    ++asked;
    return std::optional<bool>(true);
  }));
  EXPECT_EQ(asked, 0);
}
