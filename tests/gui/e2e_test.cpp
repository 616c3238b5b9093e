// The whole application end to end: the real window under Xvfb, run inside
// the demo stack's client namespace (tests/demo/stack.hpp), signing in
// through the real provider and the test browser, passing the plans gate of
// the stack's billing service (the free plan, or paying on the checkout page
// at https://10.79.0.1/billing/checkout in the test browser), fetching its
// profile from the configuration service, connecting through the real helper
// to wireguard-go, and back. Cases that are not about plans start with an
// account whose plan is chosen already. Controls are found and clicked through the
// accessibility list; every screen and state is kept as a screenshot in
// tests/gui/screenshots (named "e2e-..."). One stack and one X server serve
// all cases; each case has its own home, configuration and state directories,
// and the keyring is emptied between cases.
//
// Runs inside tests/auth/e2e_session.sh (session bus, keyring, test browser).
// Needs root (namespaces); never touches the machine's own network.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>

#include "demo/stack.hpp"
#include "harness.hpp"

namespace gui_test {
namespace {

namespace fs = std::filesystem;

const std::string kContinue = std::string("Continue with ") + demo::kProviderName;
const std::string kLocation = std::string(demo::kTunnelLocationCity) + ", " + demo::kTunnelLocationCountry;

// ---- frames -----------------------------------------------------------------------------

const Node* any(const Frame& f, const std::string& label) {
  for (const Node& n : f.nodes) {
    if (n.label == label && n.role != "tooltip") return &n;
  }
  return nullptr;
}
const Node* any_containing(const Frame& f, const std::string& text) {
  for (const Node& n : f.nodes) {
    if (n.label.find(text) != std::string::npos && n.role != "tooltip") return &n;
  }
  return nullptr;
}
bool has(const Frame& f, const std::string& label) { return any(f, label) != nullptr; }
bool enabled(const Frame& f, const std::string& label) {
  const Node* n = any(f, label);
  return n && n->enabled;
}

std::string describe(const Frame& f) {
  std::string out = "frame " + std::to_string(f.number) + ":";
  for (const Node& n : f.nodes) {
    out += "\n  " + n.role + " \"" + n.label + "\"" + (n.enabled ? "" : " (disabled)") + (n.focused ? " [focus]" : "");
  }
  return out;
}

bool is_signed_out(const Frame& f) { return enabled(f, kContinue) && has(f, "Sign in to Quorvelink"); }
bool is_welcome(const Frame& f) { return has(f, "You're signed in") && enabled(f, "Choose a plan"); }
bool is_ready(const Frame& f) { return has(f, "Disconnected") && enabled(f, "Connect"); }
bool is_connected(const Frame& f) {
  static const std::regex elapsed(R"(\d{2,}:\d{2}:\d{2})");
  for (const Node& n : f.nodes) {
    if (n.role == "heading" && std::regex_match(n.label, elapsed)) return has(f, "Disconnect");
  }
  return false;
}
bool is_plans(const Frame& f) { return has(f, "Choose your plan") && has(f, "Next plan"); }
// The middle card's button once the carousel has come to rest under it.
bool settled_on(const Frame& f, const std::string& button) {
  const Node* b = any(f, button);
  for (const Node& n : f.nodes) {
    if (n.role == "list_item" && n.label.starts_with("Plans: ")) return b && b->enabled && std::abs(b->cx() - n.cx()) <= 1;
  }
  return false;
}
bool is_blocked(const Frame& f) {
  return has(f, "Internet protection") && enabled(f, "Disconnect and restore internet");
}

// ---- the suite ----------------------------------------------------------------------------

class GuiJourney : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = demo::Stack::unavailable()) {
      skip_ = *why;
      return;
    }
    if (std::getenv("QV_E2E_INSIDE") == nullptr) {
      skip_ = "run it inside tests/auth/e2e_session.sh (ctest does)";
      return;
    }
    auto stack = demo::Stack::create({.executable = app_path()});
    if (!stack) {
      setup_error_ = stack.error();
      return;
    }
    stack_ = stack->release();
    baseline_ = new qvhelper::Snapshot(stack_->snapshot());
    x_ = Xvfb::start(1280, 1024).release();
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
    delete baseline_;
    baseline_ = nullptr;
    delete stack_;
    stack_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(setup_error_.empty()) << "the demo stack did not come up: " << setup_error_;
    stack_->set_used_up(false);
    stack_->billing().reset(demo::Options::plan_chosen());
    stack_->billing().set_delay(0ms);
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = temp_dir(name_);
    for (const char* d : {"home", "config", "state"}) fs::create_directories(dir_ / d);
    // The browser's sockets live in TMPDIR: keep its path short (108-byte limit).
    std::string pattern = "/tmp/qv-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
    // The session's default-browser choice goes along (see e2e_session.sh).
    if (const char* config = std::getenv("XDG_CONFIG_HOME")) {
      fs::copy_file(fs::path(config) / "mimeapps.list", dir_ / "config" / "mimeapps.list",
                    fs::copy_options::overwrite_existing);
    }
    run({"secret-tool", "clear", "service", "tollgate"});
    control({{"user", demo::kUser}});
  }

  void TearDown() override {
    if (HasFailure() && app_) {
      const auto frames = app_->frames();
      if (!frames.empty()) std::cerr << "---- last " << describe(frames.back()) << "\n";
      std::cerr << "---- window log (tail):\n";
      const auto lines = app_->process().lines();
      for (std::size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i) {
        if (lines[i].find("a11y.") == std::string::npos) std::cerr << lines[i] << "\n";
      }
      std::cerr << "---- browser report:\n" << slurp(dir_ / "report.jsonl") << slurp(dir_ / "report.jsonl.log");
    }
    app_.reset();
    if (!tmp_.empty()) fs::remove_all(tmp_);
    if (stack_ && skip_.empty()) {
      // Whatever happened, the window's take-down left the client namespace as it was.
      EXPECT_TRUE(network_restored()) << stack_->snapshot();
    }
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // What the test browser's "user" does at the next sign-in.
  void control(const std::map<std::string, std::string>& fields) {
    std::string json = "{";
    for (const auto& [k, v] : fields) json += (json.size() > 1 ? "," : "") + ("\"" + k + "\":") + v_json(v);
    std::ofstream(dir_ / "control.json") << json << "}";
  }
  static std::string v_json(const std::string& v) { return v == "true" ? v : "\"" + v + "\""; }

  App::Options options(std::vector<std::string> extra_prefix = {}) const {
    App::Options o;
    for (const auto& [k, v] : stack_->window_env()) o.env[k] = v;
    o.env["HOME"] = (dir_ / "home").string();
    o.env["XDG_CONFIG_HOME"] = (dir_ / "config").string();
    o.env["XDG_STATE_HOME"] = (dir_ / "state").string();
    o.env["TMPDIR"] = tmp_.string();
    o.env["QV_BROWSER_CONTROL"] = (dir_ / "control.json").string();
    o.env["QV_BROWSER_REPORT"] = (dir_ / "report.jsonl").string();
    o.prefix = stack_->in_client({});
    o.prefix.insert(o.prefix.end(), extra_prefix.begin(), extra_prefix.end());
    return o;
  }

  App& start(std::vector<std::string> extra_prefix = {}) {
    app_.reset();
    app_ = std::make_unique<App>(*x_, options(std::move(extra_prefix)));
    EXPECT_TRUE(app_->wait_shown(60s)) << app_->process().error_text();
    return *app_;
  }

  // Closes the window as a person would; its take-down runs.
  void close() {
    if (!app_) return;
    EXPECT_EQ(app_->stop(), 0);
    app_.reset();
  }

  // The current screen when it matches, else the next one that does.
  std::optional<Frame> await(const std::function<bool(const Frame&)>& match, Ms timeout = 30s) {
    const std::size_t mark = app_->mark();
    const auto frames = app_->frames();
    if (!frames.empty() && match(frames.back())) return frames.back();
    return app_->wait_frame(match, timeout, mark);
  }

  Frame current() const {
    const auto frames = app_->frames();
    return frames.empty() ? Frame{} : frames.back();
  }

  // Clicks the control labelled `label` once it shows (and is enabled).
  bool press(const std::string& label, Ms timeout = 30s) {
    auto f = await([&](const Frame& fr) { return enabled(fr, label); }, timeout);
    if (!f) {
      ADD_FAILURE() << "no enabled \"" << label << "\"; " << describe(current());
      return false;
    }
    app_->click(*any(*f, label));
    return true;
  }

  std::optional<Frame> expect_screen(const std::function<bool(const Frame&)>& match, const std::string& what,
                                     Ms timeout = 30s) {
    auto f = await(match, timeout);
    if (!f) ADD_FAILURE() << "no " << what << " screen; " << describe(current());
    return f;
  }

  void shot(const std::string& name) { app_->screenshot("e2e-" + name); }

  bool network_restored(Ms timeout = 20s) {
    return qvhelper::wait_for([&] { return stack_->snapshot() == *baseline_; }, timeout);
  }
  bool protection_armed() const {
    return stack_->snapshot().ruleset != baseline_->ruleset;
  }

  // Sign-in screen → browser → welcome → connection screen (Ready).
  void sign_in() {
    ASSERT_TRUE(expect_screen(is_signed_out, "sign-in"));
    ASSERT_TRUE(press(kContinue));
    ASSERT_TRUE(expect_screen(is_welcome, "welcome", 60s));
    shot("welcome");
    ASSERT_TRUE(press("Choose a plan"));
    ASSERT_TRUE(expect_screen(is_ready, "connection (Ready)", 60s));
  }

  // With the plans gate up: the card whose button is `label` once it rests in the middle.
  void take_plan(const std::string& label) {
    auto card = expect_screen([&](const Frame& f) { return settled_on(f, label); }, "\"" + label + "\" card");
    ASSERT_TRUE(card);
    app_->click(*any(*card, label));
  }

  void connect() {
    ASSERT_TRUE(press("Connect"));
    ASSERT_TRUE(expect_screen(is_connected, "Connected", 90s));
  }

  void disconnect() {
    ASSERT_TRUE(press("Disconnect"));
    ASSERT_TRUE(expect_screen(is_ready, "connection (Ready)", 60s));
    EXPECT_TRUE(network_restored());
  }

  fs::path staging() const { return dir_ / "state" / "Tarnwick" / "Tunnel"; }

  static inline demo::Stack* stack_ = nullptr;
  static inline qvhelper::Snapshot* baseline_ = nullptr;
  static inline Xvfb* x_ = nullptr;
  static inline std::string skip_;
  static inline std::string setup_error_;
  std::string name_;
  fs::path dir_;
  fs::path tmp_;
  std::unique_ptr<App> app_;
};

// Sign in through the provider and the browser, connect, look at every page,
// disconnect; the session and the auto-connect choice survive a restart; sign out.
TEST_F(GuiJourney, SignInConnectPagesDisconnectRestartAutoConnectSignOut) {
  stack_->billing().reset(demo::Options::default_billing());  // no plan chosen yet
  start();
  ASSERT_TRUE(expect_screen(is_signed_out, "sign-in"));
  shot("signed-out");
  ASSERT_TRUE(press(kContinue));
  // The progress screen while the browser works (it may be brief).
  if (auto waiting = await([](const Frame& f) { return has(f, "Continue in your browser"); }, 20s)) {
    EXPECT_TRUE(any_containing(*waiting, std::string("Waiting for ") + demo::kProviderName));
    EXPECT_TRUE(has(*waiting, "Reopen browser"));
    EXPECT_TRUE(has(*waiting, "Cancel"));
    shot("authenticating-waiting-for-browser");
  }
  auto welcome = expect_screen(is_welcome, "welcome", 60s);
  ASSERT_TRUE(welcome);
  EXPECT_TRUE(any_containing(*welcome, "Test User demo")) << describe(*welcome);
  shot("welcome");
  ASSERT_TRUE(press("Choose a plan"));

  // The plans gate: the free plan leads on to the connection screen.
  ASSERT_TRUE(expect_screen(is_plans, "plans gate", 30s));
  EXPECT_EQ(stack_->requests_for("/vpn/config"), 0u) << "no profile is fetched while the gate is up";
  ASSERT_TRUE(press("Show Free plan"));
  ASSERT_NO_FATAL_FAILURE(take_plan("Continue with Free"));
  auto ready = expect_screen(is_ready, "connection (Ready)", 60s);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(stack_->billing().status().at("selection_required").get<bool>()) << "the free plan was taken";
  EXPECT_TRUE(has(*ready, "Not protected"));
  EXPECT_TRUE(has(*ready, "Traffic leaves this device with your real IP."));
  EXPECT_TRUE(has(*ready, "Quorvelink"));
  shot("connection-ready");

  ASSERT_NO_FATAL_FAILURE(connect());
  auto connected = expect_screen(
      [](const Frame& f) { return is_connected(f) && has(f, "Protected") && any_containing(f, kLocation); },
      "Connected with the location", 30s);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(has(*connected, "Kill switch on · IPv6 blocked · DNS protected"));
  const Node* tunnel_ip = any_containing(*connected, std::string(qvhelper::kTunA) + "/");
  const Node* copy = any(*connected, "Copy public IP");
  ASSERT_TRUE(tunnel_ip && copy) << describe(*connected);
  EXPECT_LE(copy->x + copy->w, tunnel_ip->x + tunnel_ip->w + 1) << "the copy control sticks out of its card";
  EXPECT_TRUE(protection_armed());
  EXPECT_TRUE(fs::exists(staging() / "helper.pid"));
  shot("connected");

  // The account page, the tunnel details and back.
  ASSERT_TRUE(press("Account and preferences"));
  auto account = expect_screen([](const Frame& f) { return has(f, "PREFERENCES") && has(f, "Sign out"); }, "account");
  ASSERT_TRUE(account);
  EXPECT_TRUE(any_containing(*account, std::string("Signed in · ") + demo::kProviderName)) << describe(*account);
  EXPECT_TRUE(has(*account, "demo@example.test"));
  const Node* auto_switch = any(*account, "Connect after sign-in");
  ASSERT_TRUE(auto_switch);
  EXPECT_EQ(auto_switch->checked, "false");
  shot("account");
  ASSERT_TRUE(press("Tunnel details"));
  auto details = expect_screen([](const Frame& f) { return has(f, "Handshake test") && has(f, "Endpoint"); },
                               "tunnel details");
  ASSERT_TRUE(details);
  EXPECT_TRUE(any_containing(*details, "answered in")) << describe(*details);
  EXPECT_TRUE(any_containing(*details, "From the VPN service"));
  EXPECT_TRUE(any(*details, kLocation));
  shot("tunnel-details");
  ASSERT_TRUE(press("Back"));
  ASSERT_TRUE(expect_screen(is_connected, "Connected"));

  // Auto-connect, saved from the account page.
  ASSERT_TRUE(press("Account and preferences"));
  ASSERT_TRUE(press("Connect after sign-in"));
  auto switched = expect_screen(
      [](const Frame& f) {
        const Node* s = any(f, "Connect after sign-in");
        return s && s->checked == "true";
      },
      "auto-connect on");
  ASSERT_TRUE(switched);
  shot("account-auto-connect-on");
  ASSERT_TRUE(press("Back"));

  ASSERT_NO_FATAL_FAILURE(disconnect());
  auto after = current();
  EXPECT_TRUE(any_containing(after, "Session ended")) << describe(after);
  shot("connection-session-ended");

  // The data-allowance page opens from the usage card.
  const Node* usage = any(after, "View data allowances and reset times");
  if (usage == nullptr) usage = any_containing(after, "Today");
  ASSERT_TRUE(usage) << describe(after);
  app_->click(*usage);
  auto allowance = expect_screen([](const Frame& f) { return has(f, "How much of your plan is left"); },
                                 "data allowance");
  ASSERT_TRUE(allowance);
  EXPECT_TRUE(any_containing(*allowance, "1.2 GB / 5.0 GB")) << describe(*allowance);
  shot("data-allowance");
  ASSERT_TRUE(press("Back"));
  ASSERT_TRUE(expect_screen(is_ready, "connection (Ready)"));
  close();
  EXPECT_TRUE(network_restored());

  // A restart restores the session and applies auto-connect.
  start();
  auto restored = expect_screen(
      [](const Frame& f) { return is_connected(f) && has(f, "Protected"); }, "Connected after restart", 120s);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(app_->process().wait_line_containing("auth.session_restored", 1s, 0) == std::nullopt)
      << "the session was not restored";
  shot("restart-restored-auto-connected");
  ASSERT_NO_FATAL_FAILURE(disconnect());

  // Auto-connect off again, then sign out.
  ASSERT_TRUE(press("Account and preferences"));
  ASSERT_TRUE(press("Connect after sign-in"));
  ASSERT_TRUE(await([](const Frame& f) {
    const Node* s = any(f, "Connect after sign-in");
    return s && s->checked == "false";
  }));
  ASSERT_TRUE(press("Sign out"));
  ASSERT_TRUE(expect_screen(is_signed_out, "sign-in after sign-out"));
  shot("signed-out-after-sign-out");
  close();
  // Signed out for good: the next start shows the sign-in screen.
  start();
  ASSERT_TRUE(expect_screen(is_signed_out, "sign-in after restart", 60s));
  close();
}

// Cancel while the browser is still on the provider's page; then a browser
// that cannot be opened: the link is shown, copied, and finishes the sign-in.
TEST_F(GuiJourney, CancelWhileAuthenticatingThenManualLink) {
  control({{"user", demo::kUser}, {"stall", "true"}});
  start();
  ASSERT_TRUE(press(kContinue));
  auto waiting = expect_screen([](const Frame& f) { return has(f, "Continue in your browser"); }, "waiting");
  ASSERT_TRUE(waiting);
  shot("authenticating-browser-open");
  ASSERT_TRUE(press("Cancel"));
  ASSERT_TRUE(expect_screen(is_signed_out, "sign-in after cancel"));
  shot("signed-out-after-cancel");
  std::ofstream(dir_ / "report.jsonl.release") << "go";  // let the stalled browser go
  close();

  // xdg-open cannot be run at all (inside the window's own mount namespace).
  control({{"user", demo::kUser}});
  start({"sh", "-c", "mount --bind /dev/null /usr/bin/xdg-open && exec \"$0\" \"$@\""});
  ASSERT_TRUE(press(kContinue));
  auto failed = expect_screen([](const Frame& f) { return has(f, "Couldn't open your browser"); },
                              "browser open failed");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(has(*failed, "Copy the sign-in link and open it in your browser."));
  shot("authenticating-browser-open-failed");
  ASSERT_TRUE(press("Copy sign-in link"));
  ASSERT_TRUE(expect_screen([](const Frame& f) { return has(f, "Sign-in link copied"); }, "link copied"));
  shot("authenticating-link-copied");
  const RunResult clip = x_run(*x_, {"xclip", "-o", "-selection", "clipboard"});
  ASSERT_EQ(clip.status, 0) << clip.err;
  const std::string link = clip.out;
  ASSERT_EQ(link.rfind(stack_->issuer() + "/auth?", 0), 0u) << link;
  // The "user" pastes the link into a browser (in the client namespace, where the provider is).
  std::vector<std::string> browser =
      stack_->in_client({"node", (fs::path(QV_SOURCE_DIR) / "tests/oidc/drive-browser.mjs").string(), link,
                         "--server-cert", stack_->provider_cert().string(), "--control",
                         (dir_ / "control.json").string(), "--report", (dir_ / "report.jsonl").string()});
  const RunResult opened = run(browser, {}, 90s);
  EXPECT_EQ(opened.status, 0) << opened.out << opened.err;
  ASSERT_TRUE(expect_screen(is_welcome, "welcome after the manual link", 60s));
  shot("welcome-after-manual-link");
  close();
}

// The usage service reports a used-up day: protection stays, the quota is
// explained, Disconnect restores the network. Then the helper is killed:
// the blocked screen, and Disconnect restores the network.
TEST_F(GuiJourney, PaidPlanThenUsedUpAllowanceThenKilledHelper) {
  // A new account pays for its plan on the checkout page in the test browser;
  // the gate lifts when the service reports the purchase verified.
  stack_->billing().reset(demo::Options::default_billing());
  start();
  ASSERT_TRUE(expect_screen(is_signed_out, "sign-in"));
  ASSERT_TRUE(press(kContinue));
  ASSERT_TRUE(press("Choose a plan", 60s));
  ASSERT_TRUE(expect_screen(is_plans, "plans gate", 30s));
  shot("plans-gate");
  // The purchase history from the gate: the service's first page, and back.
  ASSERT_TRUE(press("Purchase history"));
  ASSERT_TRUE(expect_screen([](const Frame& f) { return has(f, "Older payments") && has(f, "Copy transaction hash"); },
                            "purchases"));
  shot("purchases");
  ASSERT_TRUE(press("Back"));
  const std::size_t paid_before = stack_->billing().status().at("holdings").size();
  ASSERT_NO_FATAL_FAILURE(take_plan("Get Plus · 5.5 USDC"));
  auto ready = expect_screen(is_ready, "connection (Ready) after payment", 90s);
  ASSERT_TRUE(ready);
  const auto status = stack_->billing().status();
  EXPECT_EQ(status.at("holdings").size(), paid_before + 1) << "paid on the checkout page";
  EXPECT_EQ(status.at("tier"), "plus");
  EXPECT_TRUE(any_containing(*ready, "Plus plan")) << describe(*ready);
  shot("connection-after-payment");

  ASSERT_NO_FATAL_FAILURE(connect());
  stack_->set_used_up(true);
  // The usage poll runs every 20 seconds.
  auto quota = expect_screen(
      [](const Frame& f) { return is_blocked(f) && has(f, "Daily data limit reached"); }, "blocked (quota)", 60s);
  ASSERT_TRUE(quota);
  EXPECT_TRUE(any_containing(*quota, "You've used today's data allowance. Your allowance resets in about"))
      << describe(*quota);
  EXPECT_FALSE(has(*quota, "Reconnect securely")) << "no reconnect while the allowance is used up";
  EXPECT_TRUE(protection_armed()) << "protection is kept while paused";
  shot("blocked-quota");
  stack_->set_used_up(false);
  ASSERT_TRUE(press("Disconnect and restore internet"));
  ASSERT_TRUE(expect_screen([](const Frame& f) { return !is_blocked(f) && has(f, "Quorvelink"); },
                            "connection after the quota"));
  EXPECT_TRUE(network_restored());
  shot("connection-after-quota");

  // Back to Ready once the usage poll (every 20 seconds) has seen the fresh
  // allowance; a fresh look when the screen offers one.
  auto fresh = [](const Frame& f) { return is_ready(f) && any_containing(f, "1.2GB / 5 GB"); };
  auto next = expect_screen([&](const Frame& f) { return fresh(f) || enabled(f, "Check again"); },
                            "Ready with the fresh allowance, or Check again", 60s);
  ASSERT_TRUE(next);
  if (!fresh(*next)) {
    ASSERT_TRUE(press("Check again"));
    ASSERT_TRUE(expect_screen(fresh, "Ready after checking again", 60s));
  }
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::string pid_text = slurp(staging() / "helper.pid");
  const pid_t helper = static_cast<pid_t>(std::strtol(pid_text.c_str(), nullptr, 10));
  ASSERT_GT(helper, 1) << pid_text;
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  // The tunnel check runs every 10 seconds.
  auto lost = expect_screen(
      [](const Frame& f) { return is_blocked(f) && has(f, "VPN connection interrupted"); }, "blocked (lost)", 60s);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(has(*lost, "Reconnect securely"));
  EXPECT_TRUE(has(*lost, "Closing the app also disconnects and restores ordinary internet access."));
  EXPECT_TRUE(protection_armed()) << "protection stays after the helper died";
  shot("blocked-connection-lost");
  ASSERT_TRUE(press("Disconnect and restore internet"));
  ASSERT_TRUE(expect_screen([](const Frame& f) { return !is_blocked(f) && has(f, "Quorvelink"); },
                            "connection after the loss"));
  EXPECT_TRUE(network_restored());
  shot("connection-after-loss");
  close();
}

// Every screen of a session with the keyboard alone: Tab moves the focus,
// Enter activates.
TEST_F(GuiJourney, KeyboardOnly) {
  start();
  ASSERT_TRUE(expect_screen(is_signed_out, "sign-in"));

  // Tabs until `label` has the focus, then Enter.
  auto activate = [&](const std::string& label, const std::string& shot_name) {
    for (int i = 0; i < 30; ++i) {
      const Frame f = current();
      const Node* n = any(f, label);
      if (n && n->focused) {
        if (!shot_name.empty()) shot("keyboard-" + shot_name);
        app_->key("Return");
        return true;
      }
      const std::size_t mark = app_->mark();
      app_->key("Tab");
      app_->wait_frame([](const Frame& fr) { return fr.focus_visible; }, 2s, mark);
    }
    ADD_FAILURE() << "Tab never reached \"" << label << "\"; " << describe(current());
    return false;
  };

  ASSERT_TRUE(activate(kContinue, "signed-out"));
  ASSERT_TRUE(expect_screen(is_welcome, "welcome", 60s));
  ASSERT_TRUE(activate("Choose a plan", "welcome"));
  ASSERT_TRUE(expect_screen(is_ready, "connection (Ready)", 60s));
  ASSERT_TRUE(activate("Connect", "connection-ready"));
  ASSERT_TRUE(expect_screen(is_connected, "Connected", 90s));
  ASSERT_TRUE(activate("Account and preferences", "connected"));
  ASSERT_TRUE(expect_screen([](const Frame& f) { return has(f, "PREFERENCES"); }, "account"));
  ASSERT_TRUE(activate("Tunnel details", "account"));
  ASSERT_TRUE(expect_screen([](const Frame& f) { return has(f, "Handshake test"); }, "tunnel details"));
  ASSERT_TRUE(activate("Back", "tunnel-details"));
  ASSERT_TRUE(expect_screen(is_connected, "Connected"));
  ASSERT_TRUE(activate("Disconnect", ""));
  ASSERT_TRUE(expect_screen(is_ready, "connection (Ready)", 60s));
  EXPECT_TRUE(network_restored());
  ASSERT_TRUE(activate("Account and preferences", ""));
  ASSERT_TRUE(activate("Sign out", "account-sign-out"));
  ASSERT_TRUE(expect_screen(is_signed_out, "sign-in after sign-out"));
  close();
}

}  // namespace
}  // namespace gui_test
