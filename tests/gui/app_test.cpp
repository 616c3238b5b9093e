// AuthApp on a headless ImGui context: the real managers, a provider whose
// discovery never answers (so a sign-in stays in progress), temporary
// profile and staging directories, and recording stand-ins for the page
// opener and the preference file. What is checked is what the frame loop
// decides (routed screen, shown state, repaint cadence) and what the actions
// do, not how the screens look.
#include <gtest/gtest.h>

#include <imgui.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "api/auth/shared.hpp"
#include "headless.hpp"
#include "infra/keystore.hpp"
#include "screens/mod.hpp"
#include "support/billing_service.hpp"
#include "screens/routing.hpp"
#include "screens/styles.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"
#include "support/silent_udp.hpp"
#include "support/temp_dir.hpp"
#include "vpn/manager_harness.hpp"
#include "vpn/samples.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::make_temp_dir;
using namespace std::chrono_literals;
using screens::Screen;
using testsupport::HttpServer;
using testsupport::Reply;

// What the app asked of the outside world.
struct Outside {
  // Guards both vectors; the callbacks that fill them may run off the test thread.
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<bool> saved;
  // Set by a test to make the next page open or preference save report failure; atomic so the
  // callbacks see it without the mutex.
  std::atomic<bool> open_fails{false};
  std::atomic<bool> save_fails{false};
};

// The sample profile with its peer at 127.0.0.1:`port`.
std::string profile_to(std::uint16_t port) {
  // Built as WireGuard INI text from the sample keys; only the endpoint port changes between
  // tests.
  return "[Interface]\nAddress = 10.0.0.2/32\nPrivateKey = " + vpntest::kPriv +
         "\nDNS = 10.0.0.1\n\n[Peer]\nPublicKey = " + vpntest::kPub + "\nEndpoint = 127.0.0.1:" +
         std::to_string(port) + "\nAllowedIPs = 0.0.0.0/0\n";
}

// A keystore holding a stored "corp" session of `subject`; null if it could not be saved.
std::shared_ptr<infra::keystore::MemoryBackend> keystore_with_session(const std::string& subject,
                                                                      const std::string& refresh_token) {
  // Saves through CredentialStore so the stored JSON has the same form a restore will read back.
  auto store = std::make_shared<infra::keystore::MemoryBackend>();
  api::auth::StoredSession stored;
  stored.provider_id = "corp";
  stored.issuer = "https://127.0.0.1";
  stored.subject = subject;
  stored.refresh_token = refresh_token;
  // A failed save returns null, and callers assert on it before starting the app.
  if (!infra::keystore::CredentialStore(store).save_blocking(stored.to_json())) return nullptr;
  return store;
}

class App : public ::testing::Test {
 protected:
  // trust_ is declared before server_, so it is constructed first; the server gets the shared
  // PKI's server certificate for TLS.
  App() : trust_(testsupport::Pki::shared()), server_({.tls = testsupport::Pki::shared().server()}) {}

  void SetUp() override {
    // Drains log text left by earlier tests so that log searches here see only this test's lines.
    vpntest::LogFile::get().take();
    ::unsetenv(api::providers::kServiceUrlEnv);
    dir_ = make_temp_dir("app-gui");
    fs::create_directories(dir_ / "profiles");
    // Discovery never answers, so an OpenID sign-in against this server stays in progress until
    // cancelled.
    server_.on("/.well-known/openid-configuration", Reply::hang());

    ui_ = gui_test::start_headless(ImVec2(420, 720));
  }

  // The app is destroyed before the headless context it draws into is stopped, then the temporary
  // directory goes.
  void TearDown() override {
    app_.reset();
    gui_test::stop_headless(ui_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (HasFailure()) std::cerr << "---- log:\n" << vpntest::LogFile::get().all() << "\n";
  }

  fs::path staging() const { return dir_ / "staging" / "Tunnel"; }

  // Two OpenID providers, "a" and "b", share this server as issuer; both therefore hang at
  // discovery.
  fs::path write_providers() {
    const std::string issuer = server_.url("");
    const std::string text = R"({"providers": [
      {"id": "a", "display_name": "Alpha", "type": "openid_connect", "issuer": ")" + issuer +
                             R"(", "client_id": "qv", "scopes": ["openid"]},
      {"id": "b", "display_name": "Beta", "type": "openid_connect", "issuer": ")" + issuer +
                             R"(", "client_id": "qv", "scopes": ["openid"]}]})";
    const fs::path path = dir_ / "providers.json";
    std::ofstream(path) << text;
    return path;
  }

  // One OAuth 2.0 provider "corp" on the fixture server; with `service`, its
  // configuration service too (at /vpn/config, so billing applies).
  fs::path write_corp_provider(bool service) {
    // An oauth2 provider lists its endpoints directly, so a sign-in goes to /authorize, /token and
    // /userinfo without any discovery.
    nlohmann::json config{
        {"providers",
         {{{"id", "corp"}, {"display_name", "Corp"}, {"type", "oauth2"}, {"client_id", "qv"},
           {"scopes", {"profile"}}, {"authorization_endpoint", server_.url("/authorize")},
           {"token_endpoint", server_.url("/token")}, {"userinfo_endpoint", server_.url("/userinfo")}}}}};
    // The service URL ends in /vpn/config, which is what puts billing beside it.
    if (service) {
      config["vpn"] = {{"config_service", {{"provider", "corp"}, {"url", server_.url("/vpn/config")}}}};
    }
    const fs::path path = dir_ / "providers.json";
    std::ofstream(path) << config.dump();
    return path;
  }

  // Builds AppOptions that keep every outside effect inside the temporary directory or the fixture
  // server, then constructs the app. Each call replaces any earlier app.
  void start(const fs::path& providers, screens::SavedPreference saved_preference = nullptr,
             std::shared_ptr<infra::keystore::SecretBackend> keystore = nullptr,
             api::auth::BrowserOpener sign_in_browser = nullptr) {
    screens::AppOptions o;
    o.vpn.profile_dir = dir_ / "profiles";
    o.vpn.site.staging = staging();
    o.vpn.site.legacy = dir_ / "staging" / "legacy";
    // The helper path does not exist.
    o.vpn.site.helper = dir_ / "no-such-helper";
    // Both echo entries and both geolocation entries point at the fixture server.
    o.vpn.egress.address_echo = {server_.url("/ip"), server_.url("/ip")};
    o.vpn.egress.geolocation = {server_.url("/geo/{ip}"), server_.url("/geo/{ip}")};
    o.auth.keystore = keystore ? std::move(keystore) : std::make_shared<infra::keystore::MemoryBackend>();
    o.auth.browser = sign_in_browser ? std::move(sign_in_browser)
                                     : [](const std::string&) -> std::expected<void, error::AuthError> { return {}; };
    // The callbacks capture the shared_ptr by value, so Outside outlives the fixture for as long
    // as the app holds them.
    auto outside = outside_;
    o.open_browser = [outside](const std::string& url) -> std::expected<void, std::string> {
      std::lock_guard lock(outside->mutex);
      outside->opened.push_back(url);
      if (outside->open_fails) return std::unexpected("no browser");
      return {};
    };
    // A short poll interval lets billing status polls show up within a few frames.
    o.billing.poll_interval = 100ms;
    // By default no preference is saved, so auto-connect starts from the app's own default.
    o.saved_preference = saved_preference ? std::move(saved_preference) : [] { return std::optional<bool>(); };
    o.save_preference = [outside](bool value) -> std::expected<void, screens::PreferencesError> {
      std::lock_guard lock(outside->mutex);
      outside->saved.push_back(value);
      if (outside->save_fails) return std::unexpected(screens::PreferencesError{screens::PreferencesError::Kind::Unavailable, {}, {}});
      return {};
    };
    auto runtime = vpntest::make_runtime();
    app_ = std::make_unique<screens::AuthApp>(runtime, providers, std::move(o));
  }

  // One frame at 60 fps. When end_pass(true) reports that another pass is needed, the frame is
  // closed and the UI drawn once more, with end_pass(false) so a call never runs more than two
  // passes.
  void frame() {
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    ui_->fonts().rebuild_if_needed(1);
    ImGui::NewFrame();
    ui_->begin_pass();
    app_->ui(*ui_);
    if (ui_->end_pass(true)) {
      ImGui::EndFrame();
      ImGui::NewFrame();
      ui_->begin_pass();
      app_->ui(*ui_);
      ui_->end_pass(false);
    }
    ImGui::Render();
  }

  // Draws frames until `done` holds; false after `limit`.
  bool frames_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      frame();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Waits until the routed screen, as last drawn, is `s`.
  bool shows(Screen s, std::chrono::milliseconds limit = 10s) {
    return frames_until([&] { return app_->last_screen() == s; }, limit);
  }

  void apply(const screens::Action& a) { app_->apply(a, *ui_); }

  // Returns copies taken under the lock, since callbacks may append concurrently.
  std::vector<std::string> opened() {
    std::lock_guard lock(outside_->mutex);
    return outside_->opened;
  }
  std::vector<bool> saved() {
    std::lock_guard lock(outside_->mutex);
    return outside_->saved;
  }

  testsupport::TrustCa trust_;
  HttpServer server_;
  fs::path dir_;
  std::shared_ptr<Outside> outside_ = std::make_shared<Outside>();
  std::unique_ptr<screens::toolkit::Ui> ui_;
  std::unique_ptr<screens::AuthApp> app_;
};

}  // namespace

// The saved-preference callback blocks on a shared future, holding the load on the blocking pool
// so the Loading screen can be seen.
TEST_F(App, LoadsProvidersRestoresAndShowsSignIn) {
  // The load waits (on the blocking pool) until the test lets it finish.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  start(write_providers(), [gate] {
    gate.wait();
    return std::optional<bool>(true);
  });
  // Three frames, with the load still held: the router must stay on Loading.
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(app_->last_screen(), Screen::Loading);
  EXPECT_TRUE(app_->loading());
  // Another frame within 120 ms, whatever happens.
  const auto delay = ui_->take_repaint_delay();
  ASSERT_TRUE(delay);
  EXPECT_LE(*delay, 120ms);

  // Releasing the gate lets the preference read return true, which the app must then show as
  // auto-connect.
  go.set_value();
  ASSERT_TRUE(shows(Screen::SignedOut)) << screens::screen_name(app_->last_screen());
  EXPECT_TRUE(app_->auto_connect());  // the saved preference
  ASSERT_EQ(app_->providers().size(), 2u);
  EXPECT_EQ(app_->providers()[1].display_name, "Beta");
  ASSERT_TRUE(app_->auth());
  EXPECT_EQ(app_->auth()->state(), api::auth::AuthState(api::auth::state::SignedOut{}));
  EXPECT_EQ(app_->vpn()->state().kind(), vpn::VpnState::Kind::NoProfile);

  // Idle with a manager: the 120 ms cadence, not a continuous redraw.
  for (int i = 0; i < 60; ++i) frame();
  // Clears repaint requests left over from the frames before, so the next value reflects only the
  // idle frame.
  ui_->take_repaint_delay();  // forget what earlier frames asked for
  frame();
  const auto idle = ui_->take_repaint_delay();
  ASSERT_TRUE(idle);
  // The idle delay falls between 50 ms and 120 ms; a near-zero delay would mean continuous
  // redrawing.
  EXPECT_GT(*idle, 50ms);
  EXPECT_LE(*idle, 120ms);
}

// Malformed JSON gives Unavailable with no auth manager; RetryProviders must reread the now valid
// file.
TEST_F(App, UnreadableProvidersThenRetry) {
  const fs::path path = dir_ / "providers.json";
  std::ofstream(path) << "{ broken";
  start(path);
  ASSERT_TRUE(shows(Screen::Unavailable));
  EXPECT_FALSE(app_->auth());
  write_providers();
  apply(screens::action::RetryProviders{});
  EXPECT_TRUE(app_->loading());
  ASSERT_TRUE(shows(Screen::SignedOut));
}

TEST_F(App, ASecondSignInIsIgnoredAndCancelShowsSignedOutAtOnce) {
  start(write_providers());
  ASSERT_TRUE(shows(Screen::SignedOut));
  apply(screens::action::SignIn{"a"});
  frame();
  EXPECT_EQ(app_->last_screen(), Screen::Authenticating);
  // A second sign-in while the first one runs must not switch providers; progress_provider still
  // names "a" five frames later.
  apply(screens::action::SignIn{"b"});  // ignored: the first sign-in runs
  ASSERT_TRUE(frames_until([&] { return screens::in_progress(app_->auth()->state()); }));
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_EQ(screens::progress_provider(app_->auth()->state()), "a");
  EXPECT_EQ(app_->last_screen(), Screen::Authenticating);

  // The screen switches on the next frame even though the auth state leaves in-progress only
  // later; the second check shows it stays SignedOut afterwards.
  apply(screens::action::CancelSignIn{});
  frame();
  EXPECT_EQ(app_->last_screen(), Screen::SignedOut);
  EXPECT_TRUE(frames_until([&] { return !screens::in_progress(app_->auth()->state()); }));
  EXPECT_EQ(app_->last_screen(), Screen::SignedOut);
}

// An armed protection marker containing "pending" in the staging directory overrides routing to
// Blocked; removing it restores the previous screen.
TEST_F(App, PendingProtectionBlocksEveryScreen) {
  start(write_providers());
  ASSERT_TRUE(shows(Screen::SignedOut));
  fs::create_directories(staging());
  std::ofstream(staging() / "protection.armed") << "pending\n";
  ASSERT_TRUE(shows(Screen::Blocked, 3s));
  fs::remove(staging() / "protection.armed");
  EXPECT_TRUE(shows(Screen::SignedOut, 3s));
}

// The new value takes effect at once in the app; the save happens afterwards through the recording
// callback.
TEST_F(App, PreferenceAndPageActions) {
  start(write_providers());
  ASSERT_TRUE(shows(Screen::SignedOut));
  EXPECT_FALSE(app_->auto_connect());
  apply(screens::action::SetAutoConnect{true});
  EXPECT_TRUE(app_->auto_connect());
  ASSERT_TRUE(frames_until([&] { return saved().size() == 1; }));
  EXPECT_TRUE(saved()[0]);

  // A failed save keeps the new value and says why.
  outside_->save_fails = true;
  apply(screens::action::SetAutoConnect{false});
  EXPECT_FALSE(app_->auto_connect());
  ASSERT_TRUE(frames_until([&] { return saved().size() == 2; }));
  std::string log;
  ASSERT_TRUE(frames_until([&] {
    log += vpntest::LogFile::get().take();
    return log.find("could not save connection preference: application preferences directory is unavailable") !=
           std::string::npos;
  })) << log;

  apply(screens::action::GetWireGuard{});
  ASSERT_TRUE(frames_until([&] { return opened().size() == 1; }));
  EXPECT_EQ(opened()[0], "https://www.wireguard.com/install/");
  // After the first page opened, a failing opener must produce a log line rather than a changed
  // screen.
  outside_->open_fails = true;
  apply(screens::action::GetWireGuard{});
  log.clear();
  ASSERT_TRUE(frames_until([&] {
    log += vpntest::LogFile::get().take();
    return log.find("could not open the WireGuard download page") != std::string::npos;
  })) << log;

  // ClosePurchases lands on page 1 even when no purchases page was shown.
  apply(screens::action::ClosePurchases{});
  EXPECT_EQ(app_->page(), 1);
}

// With no tunnel ever brought up, exit must write neither a release request nor a tunnel config
// into staging.
TEST_F(App, ClosingWithNothingRunningLeavesNothingBehind) {
  start(write_providers());
  ASSERT_TRUE(shows(Screen::SignedOut));
  app_->on_exit();
  EXPECT_FALSE(fs::exists(staging() / "protection.release"));
  EXPECT_FALSE(fs::exists(staging() / "wg0.conf"));
}

namespace {

// A keystore that counts reads: a restore reads it, nothing else here does.
class CountingStore : public infra::keystore::MemoryBackend {
 public:
  // Counts every read before deferring to the memory store; a restore is the only read the app
  // makes in these tests.
  std::expected<std::optional<std::string>, std::string> read(const std::string& account) override {
    ++reads;
    return MemoryBackend::read(account);
  }
  std::atomic<int> reads{0};
};

}  // namespace

// The only provider has "enabled": false. The file loads, but with nothing to offer the screen is
// Unavailable and no stored session is read.
TEST_F(App, NoEnabledProviderIsUnavailableAndNothingIsRestored) {
  const fs::path path = dir_ / "providers.json";
  std::ofstream(path) << R"({"providers": [{"id": "a", "display_name": "Alpha", "type": "openid_connect",
    "issuer": "https://login.example.com", "client_id": "qv", "scopes": ["openid"], "enabled": false}]})";
  auto store = std::make_shared<CountingStore>();
  start(path, nullptr, store);
  ASSERT_TRUE(shows(Screen::Unavailable));
  ASSERT_TRUE(app_->auth());  // the file loaded; it just offers nothing
  for (int i = 0; i < 20; ++i) frame();
  EXPECT_EQ(store->reads.load(), 0);
  EXPECT_EQ(app_->auth()->state(), api::auth::AuthState(api::auth::state::SignedOut{}));
}

// A stored session for an OAuth 2.0 provider on the fixture server is renewed
// at start-up: the app follows the new account, fetches its profile with the
// access token, and signing out shows the sign-in screen at once.
TEST_F(App, RestoredSessionFetchesTheProfileAndSignOutShowsSignedOutAtOnce) {
  // The profile's endpoint is this local UDP socket, so connecting has a peer on this machine to
  // probe.
  testsupport::SilentUdp exit_node;
  const std::string profile = profile_to(exit_node.port());
  server_.on("/token", Reply::json(R"({"access_token":"tok-app-42","token_type":"Bearer","expires_in":3600})"));
  server_.on("/userinfo", Reply::json(R"({"sub":"alice","email":"alice@example.com","name":"Alice"})"));
  server_.on("/vpn/config", Reply::json(nlohmann::json{{"config_asignada", profile}}.dump()));
  // A 404 for usage.
  server_.on("/vpn/usage", Reply::text("", 404));
  // The service has billing (its path ends in /vpn/config): the plans gate is
  // up until the first status says no plan needs choosing.
  server_.on("/billing/status", Reply::json(R"({"catalog":{"enabled":true,"payments_enabled":true,)"
                                            R"("network":"testnet","offers":[]},"selection_required":false,)"
                                            R"("tier":"free"})"));
  const fs::path path = write_corp_provider(true);

  // Starts with a stored refresh token for alice, which the app renews at /token on start-up.
  auto store = keystore_with_session("alice", "refresh-1");
  ASSERT_TRUE(store);

  start(path, nullptr, store);
  ASSERT_TRUE(shows(Screen::SignedIn)) << screens::screen_name(app_->last_screen());
  const auto user = app_->auth()->current_user();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->email, "alice@example.com");
  // Without a tunnel backend the profile cannot become Ready, so the rest is skipped, not failed.
  if (app_->vpn()->tools_missing()) GTEST_SKIP() << "no tunnel backend here";
  ASSERT_TRUE(frames_until([&] { return app_->vpn()->state().kind() == vpn::VpnState::Kind::Ready; }))
      << vpntest::describe(app_->vpn()->state());
  ASSERT_TRUE(app_->vpn()->profile_source());
  EXPECT_EQ(app_->vpn()->profile_source()->kind, vpn::ProfileSource::Kind::Service);
  // Every profile request must carry the access token returned by /token.
  bool asked = false;
  for (const auto& r : server_.requests()) {
    if (r.path() == "/vpn/config") {
      asked = true;
      EXPECT_EQ(r.header("authorization"), "Bearer tok-app-42");
    }
  }
  EXPECT_TRUE(asked);

  // Connect, then cancel while the exit node is being probed.
  apply(screens::action::Connect{});
  ASSERT_TRUE(frames_until([&] { return app_->vpn()->state().kind() == vpn::VpnState::Kind::Connecting; }));
  // Cancelling during the probe must put the manager back to Ready rather than leave it
  // Connecting.
  apply(screens::action::CancelOperation{});
  EXPECT_TRUE(app_->vpn()->cancellation_requested());
  ASSERT_TRUE(frames_until([&] { return app_->vpn()->state().kind() == vpn::VpnState::Kind::Ready; }))
      << vpntest::describe(app_->vpn()->state());

  // SignOut routes to SignedOut on the next frame. The user clears later, and the account change
  // then detaches the VPN to NoProfile.
  apply(screens::action::SignOut{});
  frame();
  EXPECT_EQ(app_->last_screen(), Screen::SignedOut);
  ASSERT_TRUE(frames_until([&] { return !app_->auth()->current_user(); }));
  // The account change detaches the VPN.
  ASSERT_TRUE(frames_until([&] { return app_->vpn()->state().kind() == vpn::VpnState::Kind::NoProfile; }));
  EXPECT_FALSE(app_->vpn()->is_attached(*user));
  EXPECT_EQ(app_->last_screen(), Screen::SignedOut);
}

namespace {

// Stands in for the user in the browser: answers the authorization request by
// calling the loopback redirect with a code and the request's state.
class ConsentingBrowser {
 public:
  ~ConsentingBrowser() {
    for (auto& t : threads_) t.join();
  }
  api::auth::BrowserOpener opener() {
    return [this](const std::string& url) -> std::expected<void, error::AuthError> {
      // A URL that does not parse is reported as BrowserUnavailable. Otherwise redirect_uri and
      // state are taken from the query.
      auto parsed = boost::urls::parse_absolute_uri(url);
      if (!parsed) return std::unexpected(error::AuthError(error::AuthError::Kind::BrowserUnavailable));
      std::string redirect, state;
      for (auto param : parsed->params()) {
        if (param.key == "redirect_uri") redirect = param.value;
        if (param.key == "state") state = param.value;
      }
      std::lock_guard lock(mutex_);
      // The redirect is made on its own thread so the opener returns first, as a real browser
      // launch would.
      threads_.emplace_back([redirect, state] { call_back(redirect, state); });
      return {};
    };
  }

 private:
  static void call_back(const std::string& redirect, const std::string& state) {
    auto target = boost::urls::parse_absolute_uri(redirect);
    if (!target) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(target->port_number()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string request = "GET " + std::string(target->encoded_path()) + "?code=the-code&state=" + state +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      (void)!::write(fd, request.data(), request.size());
      // Reads until the listener closes the connection, so the request is fully handled before the
      // thread ends.
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
    ::close(fd);
  }
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace

// Only the token and userinfo endpoints are set; without a configuration service, no profile is
// fetched from the server.
TEST_F(App, SignInShowsTheWelcomeOnceThenTheMainPage) {
  server_.on("/token", Reply::json(R"({"access_token":"tok-app-7","token_type":"Bearer","expires_in":3600})"));
  server_.on("/userinfo", Reply::json(R"({"sub":"bob","email":"bob@example.com"})"));
  const fs::path path = write_corp_provider(false);
  ConsentingBrowser browser;
  start(path, nullptr, nullptr, browser.opener());
  ASSERT_TRUE(shows(Screen::SignedOut));

  apply(screens::action::SignIn{"corp"});
  frame();
  // The stand-in browser may finish the whole sign-in before this frame.
  EXPECT_TRUE(app_->last_screen() == Screen::Authenticating || app_->last_screen() == Screen::Welcome);
  ASSERT_TRUE(shows(Screen::Welcome)) << screens::screen_name(app_->last_screen());
  ASSERT_TRUE(app_->auth()->current_user());
  EXPECT_EQ(app_->auth()->current_user()->email, "bob@example.com");

  apply(screens::action::DismissWelcome{});
  frame();
  EXPECT_EQ(app_->last_screen(), Screen::SignedIn);
  // Dismissing the welcome lands on the main page, page 0.
  EXPECT_EQ(app_->page(), 0);
  // Without a service the account's catalog profile decides (none here).
  EXPECT_TRUE(frames_until([&] { return app_->vpn()->is_attached(*app_->auth()->current_user()); }));

  // "Sign in again" signs out and runs a new sign-in, which greets again.
  const std::size_t exchanges = server_.requests().size();
  apply(screens::action::SignInAgain{"corp"});
  ASSERT_TRUE(frames_until([&] { return server_.requests().size() > exchanges; }));
  ASSERT_TRUE(shows(Screen::Welcome)) << screens::screen_name(app_->last_screen());
  EXPECT_TRUE(app_->auth()->current_user());
}

// The opener always fails, so the auth state reaches BrowserOpenFailed and the link must be
// offered for copying.
TEST_F(App, BrowserThatCannotOpenOffersTheLinkToCopy) {
  const fs::path path = write_corp_provider(false);
  start(path, nullptr, nullptr, [](const std::string&) -> std::expected<void, error::AuthError> {
    return std::unexpected(error::AuthError(error::AuthError::Kind::BrowserUnavailable));
  });
  ASSERT_TRUE(shows(Screen::SignedOut));
  // Before any sign-in there is no link, and the clipboard stays empty.
  apply(screens::action::CopySignInLink{});  // nothing to copy yet
  const char* empty = ImGui::GetClipboardText();
  EXPECT_TRUE(empty == nullptr || *empty == '\0');

  apply(screens::action::SignIn{"corp"});
  ASSERT_TRUE(frames_until([&] {
    return std::holds_alternative<api::auth::state::BrowserOpenFailed>(app_->auth()->state());
  }));
  EXPECT_EQ(app_->last_screen(), Screen::Authenticating);
  const auto link = app_->auth()->manual_sign_in_url();
  ASSERT_TRUE(link);
  apply(screens::action::CopySignInLink{});
  ASSERT_NE(ImGui::GetClipboardText(), nullptr);
  // The copied text equals the manual sign-in URL exactly.
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), *link);

  // Drains the log so the search below sees only what ReopenBrowser logged.
  vpntest::LogFile::get().take();
  apply(screens::action::ReopenBrowser{});
  std::string log;
  ASSERT_TRUE(frames_until([&] {
    log += vpntest::LogFile::get().take();
    return log.find("could not reopen the sign-in browser") != std::string::npos;
  })) << log;

  apply(screens::action::CancelSignIn{});
  frame();
  EXPECT_EQ(app_->last_screen(), Screen::SignedOut);
}

// With billing beside the configuration service (its path ends in
// /vpn/config) the plans gate is up after sign-in: no profile is fetched
// until the plan is settled; the billing actions go to the controller and
// the purchases page; a sign-out leaves nothing of the account's billing.
TEST_F(App, PlansGateBillingActionsAndPurchases) {
  // The profile is only served here; this test never connects to its endpoint.
  const std::string profile = profile_to(9);
  server_.on("/token", Reply::json(R"({"access_token":"tok-app-9","token_type":"Bearer","expires_in":3600})"));
  server_.on("/userinfo", Reply::json(R"({"sub":"carol","email":"carol@example.com"})"));
  server_.on("/vpn/config", Reply::json(nlohmann::json{{"config_asignada", profile}}.dump()));
  server_.on("/vpn/usage", Reply::text("", 404));
  // Installs the billing routes on the fixture server: 12 earlier purchases, served 5 to a page.
  testsupport::BillingService billing(server_, {.past_purchases = 12, .page_size = 5});
  const fs::path path = write_corp_provider(true);
  auto store = keystore_with_session("carol", "refresh-3");
  ASSERT_TRUE(store);
  // Counts the requests the fixture server has recorded for one exact path.
  auto count = [&](const std::string& p) {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path() == p;
    return n;
  };

  start(path, nullptr, store);
  ASSERT_TRUE(shows(Screen::Plans)) << screens::screen_name(app_->last_screen());
  EXPECT_TRUE(app_->plans_gate());
  // GetProfile is refused while the gate is up; five frames later /vpn/config has still not been
  // requested.
  apply(screens::action::GetProfile{});
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_EQ(count("/vpn/config"), 0u) << "no profile while the gate is up";

  // A checkout opens the service's own page in the browser.
  apply(screens::action::BuyPlan{"plus-1"});
  ASSERT_TRUE(frames_until([&] { return !opened().empty(); }));
  // The checkout URL is on the service's own server and carries a ticket in the fragment; buying
  // alone does not lift the gate.
  EXPECT_TRUE(opened().back().starts_with(server_.url("/billing/checkout#ticket="))) << opened().back();
  EXPECT_TRUE(app_->plans_gate()) << "the gate stays until the payment is verified";

  // The free plan settles it: the gate lifts and the profile is fetched.
  apply(screens::action::ChooseFreePlan{});
  ASSERT_TRUE(frames_until([&] { return !app_->plans_gate(); }));
  EXPECT_EQ(count("/billing/free"), 1u);
  ASSERT_TRUE(shows(Screen::SignedIn)) << screens::screen_name(app_->last_screen());
  ASSERT_TRUE(frames_until([&] { return count("/vpn/config") >= 1; }));

  // Purchases, a page at a time; transaction links only for checked hashes.
  apply(screens::action::LoadPurchaseHistory{});
  ASSERT_TRUE(shows(Screen::Purchases));
  ASSERT_TRUE(frames_until([&] { return app_->billing()->snapshot().history.has_value(); }));
  // The first history page holds exactly page_size entries.
  EXPECT_EQ(app_->billing()->snapshot().history->entries.size(), 5u);
  apply(screens::action::LoadMorePurchases{});
  // LoadMore is done once the first entry is pay-7.
  ASSERT_TRUE(frames_until([&] {
    const auto h = app_->billing()->snapshot().history;
    return h && h->entries.front().payment_id == "pay-7";
  }));
  const std::size_t before = opened().size();
  // A 64-character hash in capitals is accepted and opened lowercased; the one with slashes is
  // refused. Only one page opens.
  const std::string hash(64, 'B');
  apply(screens::action::ViewTransaction{"testnet", hash});
  apply(screens::action::ViewTransaction{"testnet", "B/../../evil"});
  ASSERT_TRUE(frames_until([&] { return opened().size() > before; }));
  for (int i = 0; i < 5; ++i) frame();
  ASSERT_EQ(opened().size(), before + 1) << "an unchecked hash opens nothing";
  EXPECT_EQ(opened().back(), "https://stellar.expert/explorer/testnet/tx/" + std::string(64, 'b'));
  apply(screens::action::ClosePurchases{});
  EXPECT_EQ(app_->page(), 1);

  // "See plans" raises a gate that only the user lowers.
  apply(screens::action::SeePlans{});
  ASSERT_TRUE(shows(Screen::Plans));
  const std::size_t polls = count("/billing/status");
  // Two further status polls pass with the gate still up, since only ContinueCurrentPlan lowers a
  // gate raised by SeePlans.
  ASSERT_TRUE(frames_until([&] { return count("/billing/status") >= polls + 2; }));
  EXPECT_TRUE(app_->plans_gate());
  apply(screens::action::ContinueCurrentPlan{});
  ASSERT_TRUE(frames_until([&] { return !app_->plans_gate(); }));

  // Signing out starts a new billing generation: nothing of carol's is left.
  const std::uint64_t generation = app_->billing()->generation();
  apply(screens::action::SignOut{});
  ASSERT_TRUE(frames_until([&] { return !app_->auth()->current_user(); }));
  frame();
  const billing::Snapshot after = app_->billing()->snapshot();
  EXPECT_GT(after.generation, generation);
  EXPECT_FALSE(after.status);
  EXPECT_FALSE(after.history);
  EXPECT_FALSE(app_->plans_gate());
}
