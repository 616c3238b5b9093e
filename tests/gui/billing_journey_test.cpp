// Billing as a person meets it, with the real window under Xvfb: sign in
// through the test OpenID provider and headless Chromium (the default browser
// of e2e_session.sh), meet the plans gate, take the free plan or pay for one
// on the service's checkout page in the test browser, and page through
// verified purchases. The configuration service (at ".../vpn/config") and the
// billing service beside it are our HTTPS fixture on loopback; it hands out
// no VPN profile, so nothing ever connects and no traffic leaves loopback.
// Screenshots of each plans and purchases state at scale 1 and 2 stay in
// tests/gui/screenshots ("billing-..."); the passing ones (checking the plan,
// opening checkout, loading purchases) are held on screen by slowing the
// service's answers down for a moment.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.hpp"
#include "infra/crypto.hpp"
#include "oidc/op_process.hpp"
#include "support/billing_service.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"

namespace gui_test {
namespace {

namespace fs = std::filesystem;

const Node* any(const Frame& f, const std::string& label) {
  for (const Node& n : f.nodes) {
    if (n.label == label && n.role != "tooltip") return &n;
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
  for (const Node& n : f.nodes) out += "\n  " + n.role + " \"" + n.label + "\"" + (n.enabled ? "" : " (disabled)");
  return out;
}

// The middle card's button once the carousel has come to rest under it.
bool settled_on(const Frame& f, const std::string& button) {
  const Node* b = any(f, button);
  for (const Node& n : f.nodes) {
    if (n.role == "list_item" && n.label.starts_with("Plans: ")) return b && b->enabled && std::abs(b->cx() - n.cx()) <= 1;
  }
  return false;
}

bool is_plans(const Frame& f) { return has(f, "Choose your plan") && has(f, "Next plan"); }
bool gate_down(const Frame& f) {
  return !has(f, "Choose your plan") && !has(f, "Checking your plan…") && !has(f, "You're signed in") &&
         !f.nodes.empty() && !has(f, "Sign in to Quorvelink");
}

class BillingJourney : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    const auto& pki = testsupport::Pki::shared();
    trust_ = new testsupport::TrustCa(pki);
    op_ = new oidctest::OpProcess(pki.server());
    browser_dir_ = new fs::path(op_->state_dir() / "browser");
    fs::create_directories(*browser_dir_);
    std::ofstream(*browser_dir_ / "control.json") << R"({"checkout":"pay"})";
    ::setenv("QV_BROWSER_SERVER_CERT", pki.server().cert.c_str(), 1);
    ::setenv("QV_BROWSER_CONTROL", (*browser_dir_ / "control.json").c_str(), 1);
    ::setenv("QV_BROWSER_REPORT", (*browser_dir_ / "report.jsonl").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete op_;
    delete trust_;
    delete browser_dir_;
  }

  void SetUp() override {
    if (std::getenv("BROWSER") == nullptr) GTEST_SKIP() << "run this test through e2e_session.sh";
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    scale_ = GetParam();
    dir_ = temp_dir("billing-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // At scale 2 the screen is doubled too, so the whole window fits on it.
    x_ = scale_ == 2 ? Xvfb::start(2560, 2048, 192) : Xvfb::start(1280, 1024);
  }

  // The services for one case; each case signs in with a provider id of its
  // own, so no stored session of an earlier case is restored.
  void start_services(testsupport::BillingOptions options) {
    server_ = std::make_unique<testsupport::HttpServer>(
        testsupport::ServerOptions{.tls = testsupport::Pki::shared().server()});
    billing_ = std::make_unique<testsupport::BillingService>(*server_, options);
    server_->on("/vpn/config",
                testsupport::Reply::json(R"({"reason":"access_denied","message":"no profile in this test"})", 403));
    provider_id_ = "lab" + std::to_string(counter_);
    const nlohmann::json providers = {
        {"providers",
         {{{"id", provider_id_},
           {"display_name", "Lab Identity"},
           {"type", "openid_connect"},
           {"issuer", op_->issuer()},
           {"client_id", "vpn-native"},
           {"scopes", {"openid", "profile", "email"}}}}},
        {"vpn",
         {{"config_service", {{"provider", provider_id_}, {"url", server_->url("/vpn/config")}, {"token", "access_token"}}}}},
    };
    std::ofstream(dir_ / "providers.json") << providers.dump(2);
  }

  App::Options options() {
    App::Options o;
    o.env["TOLLGATE_PROVIDERS"] = (dir_ / "providers.json").string();
    o.env["SSL_CERT_FILE"] = testsupport::Pki::shared().ca_cert().string();
    // HOME and the XDG config and data directories stay the session's: they
    // hold the default browser (mimeapps.list) that xdg-open reads.
    o.env["XDG_STATE_HOME"] = (dir_ / "state").string();
    o.env["TOLLGATE_VPN_PROFILES"] = (dir_ / "profiles").string();
    return o;
  }

  std::string shot(App& app, const std::string& what) {
    return app.screenshot("billing-" + what + "-x" + std::to_string(scale_)).string();
  }

  // Waits for a frame; on failure reports the last frame seen.
  std::optional<Frame> expect(App& app, const std::function<bool(const Frame&)>& match, const std::string& what,
                              Ms timeout = 30s, std::size_t from = 0) {
    auto f = app.wait_frame(match, timeout, from);
    if (!f) {
      const auto all = app.frames();
      ADD_FAILURE() << "no " << what << " screen; last " << (all.empty() ? "nothing" : describe(all.back()));
    }
    return f;
  }
  bool press(App& app, const std::string& label, Ms timeout = 20s, std::size_t from = 0) {
    auto f = app.wait_frame([&](const Frame& fr) { return enabled(fr, label); }, timeout, from);
    if (!f) {
      const auto all = app.frames();
      ADD_FAILURE() << "no \"" << label << "\"; last " << (all.empty() ? "nothing" : describe(all.back()));
      return false;
    }
    // Click where the control is now: the newest frame that has it.
    const auto all = app.frames();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (enabled(*it, label)) {
        app.click(*any(*it, label));
        return true;
      }
    }
    app.click(*any(*f, label));
    return true;
  }

  // Signed out → browser sign-in → welcome → "Choose a plan".
  bool sign_in(App& app) {
    if (!app.wait_shown()) return false;
    if (!press(app, "Continue with Lab Identity", 60s)) return false;
    return press(app, "Choose a plan", 90s);
  }

  std::size_t requests_for(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.path() == path;
    return n;
  }

  static inline testsupport::TrustCa* trust_ = nullptr;
  static inline oidctest::OpProcess* op_ = nullptr;
  static inline fs::path* browser_dir_ = nullptr;
  static inline int counter_ = 0;
  int scale_ = 1;
  fs::path dir_;
  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<testsupport::HttpServer> server_;
  std::unique_ptr<testsupport::BillingService> billing_;
  std::string provider_id_;
};

// How long a slowed answer keeps a passing state on screen for its picture.
constexpr Ms kHold = 2000ms;

TEST_P(BillingJourney, FreePlanLiftsTheGate) {
  start_services({});
  billing_->set_delay(kHold);
  App app(*x_, options());
  ASSERT_TRUE(sign_in(app));
  ASSERT_TRUE(expect(app, [](const Frame& f) { return has(f, "Checking your plan…"); }, "checking"));
  shot(app, "plans-checking");
  billing_->set_delay(0ms);
  auto plans = expect(app, is_plans, "plans");
  ASSERT_TRUE(plans);
  EXPECT_TRUE(has(*plans, "Plans: Plus plan, 3 of 4")) << describe(*plans);
  ASSERT_TRUE(expect(app, [](const Frame& f) { return settled_on(f, "Get Plus · 5.5 USDC"); }, "plus card"));
  shot(app, "plans-plus");
  ASSERT_TRUE(press(app, "12 months"));
  ASSERT_TRUE(expect(app, [](const Frame& f) { return settled_on(f, "Get Plus · 50 USDC"); }, "12-month plus"));
  shot(app, "plans-plus-12-months");
  // No purchases yet: the empty history, and back to the plans.
  ASSERT_TRUE(press(app, "Purchase history"));
  ASSERT_TRUE(expect(app, [](const Frame& f) { return has(f, "No verified payments yet"); }, "empty purchases"));
  shot(app, "purchases-empty");
  const std::size_t back = app.mark();
  ASSERT_TRUE(press(app, "Back"));
  ASSERT_TRUE(expect(app, is_plans, "plans again", 30s, back));
  ASSERT_TRUE(press(app, "Show Free plan"));
  auto free = expect(app, [](const Frame& f) { return settled_on(f, "Continue with Free"); }, "free card");
  ASSERT_TRUE(free);
  shot(app, "plans-free");
  EXPECT_EQ(requests_for("/vpn/config"), 0u) << "no profile is fetched while the gate is up";
  const std::size_t mark = app.mark();
  app.click(*any(*free, "Continue with Free"));
  auto after = expect(app, gate_down, "main page", 30s, mark);
  ASSERT_TRUE(after);
  shot(app, "after-free-plan");
  EXPECT_EQ(requests_for("/billing/free"), 1u);
  EXPECT_GE(requests_for("/vpn/config"), 1u) << "the profile is asked for once the gate is down";
  EXPECT_EQ(app.stop(), 0);
}

TEST_P(BillingJourney, PaidPlanInTheBrowserLiftsTheGate) {
  start_services({});
  App app(*x_, options());
  ASSERT_TRUE(sign_in(app));
  auto plus = expect(app, [](const Frame& f) { return settled_on(f, "Get Plus · 5.5 USDC"); }, "plus card");
  ASSERT_TRUE(plus);
  billing_->set_delay(kHold);
  const std::size_t clicked = app.mark();
  app.click(*any(*plus, "Get Plus · 5.5 USDC"));
  ASSERT_TRUE(expect(app, [](const Frame& f) { return has(f, "Opening secure checkout…"); }, "checkout busy", 10s,
                     clicked));
  shot(app, "plans-checkout-busy");
  billing_->set_delay(0ms);
  const std::size_t mark = app.mark();
  ASSERT_TRUE(billing_->wait_for_payments(1, 90s)) << "the test browser did not pay";
  // The next status poll (every 5 s) reports the purchase and the gate lifts.
  auto after = expect(app, gate_down, "main page after payment", 30s, mark);
  ASSERT_TRUE(after);
  shot(app, "after-payment");
  const auto status = billing_->status();
  EXPECT_EQ(status["tier"], "plus");
  EXPECT_FALSE(status["selection_required"].get<bool>());
  // The plans again from the header's chip: the paid plan is active and continues.
  const std::size_t review = app.mark();
  ASSERT_TRUE(press(app, "Plus plan  \u2197"));
  ASSERT_TRUE(expect(app, [](const Frame& f) { return is_plans(f) && settled_on(f, "Continue with Plus"); },
                     "plans with the active plan", 30s, review));
  shot(app, "plans-active");
  const std::size_t back = app.mark();
  ASSERT_TRUE(press(app, "Continue with Plus", 20s, review));
  ASSERT_TRUE(expect(app, gate_down, "main page after continuing", 30s, back));
  EXPECT_EQ(app.stop(), 0);
}

TEST_P(BillingJourney, PurchasesPageWithPagingAndACopiedHash) {
  start_services({.past_purchases = 14, .page_size = 2});  // a page fits without scrolling
  App app(*x_, options());
  ASSERT_TRUE(sign_in(app));
  ASSERT_TRUE(expect(app, is_plans, "plans"));
  billing_->set_delay(kHold);
  const std::size_t opened = app.mark();
  ASSERT_TRUE(press(app, "Purchase history"));
  ASSERT_TRUE(expect(app, [](const Frame& f) {
    return has(f, "Verified payments · newest first") && !has(f, "Load purchase history") &&
           !has(f, "Copy transaction hash") && !has(f, "No verified payments yet");
  }, "loading purchases", 10s, opened));
  shot(app, "purchases-loading");
  billing_->set_delay(0ms);
  auto page = expect(app, [](const Frame& f) { return has(f, "Older payments") && has(f, "Copy transaction hash"); },
                     "purchases");
  ASSERT_TRUE(page);
  EXPECT_TRUE(has(*page, "Verified payments · newest first"));
  shot(app, "purchases-first-page");

  // The first receipt starts open; its hash goes to the clipboard whole.
  const std::size_t clicked = app.mark();
  ASSERT_TRUE(press(app, "Copy transaction hash"));
  ASSERT_TRUE(app.wait_frame([](const Frame&) { return true; }, 10s, clicked));  // the click was handled
  std::string copied = x_run(*x_, {"xclip", "-o", "-selection", "clipboard"}).out;
  while (!copied.empty() && std::isspace(static_cast<unsigned char>(copied.back()))) copied.pop_back();
  // The newest of the fixture's purchases is number 14.
  EXPECT_EQ(copied, infra::crypto::hex(infra::crypto::sha256(std::string("tx-14"))));

  const std::size_t mark = app.mark();
  ASSERT_TRUE(press(app, "Older payments"));
  ASSERT_TRUE(expect(app, [](const Frame& f) { return has(f, "Older payments") && has(f, "Copy transaction hash"); },
                     "second page", 30s, mark));
  shot(app, "purchases-second-page");
  bool asked = false;
  for (const auto& r : server_->requests()) asked = asked || r.target == "/billing/history?before=pay-13";
  EXPECT_TRUE(asked) << "the next page is asked for with the cursor";

  // The service fails the next page: its message shows over the receipts already there.
  billing_->set_failing(true);
  const std::size_t failing = app.mark();
  ASSERT_TRUE(press(app, "Older payments"));
  ASSERT_TRUE(expect(app, [](const Frame& f) { return has(f, "Try again") && has(f, "Copy transaction hash"); },
                     "a failed page", 30s, failing));
  shot(app, "purchases-error");
  billing_->set_failing(false);
  EXPECT_EQ(app.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Scale, BillingJourney, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& p) { return "x" + std::to_string(p.param); });

}  // namespace
}  // namespace gui_test
