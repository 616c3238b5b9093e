// A checkout paid in a real browser: the controller asks the billing fixture
// for a checkout, opens it through the desktop's default browser (xdg-open,
// which e2e_session.sh points at headless Chromium driven by
// tests/oidc/drive-browser.mjs), the "user" presses Pay on the page, and the
// next status poll reports the purchase.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "billing/controller.hpp"
#include "fake_sign_in.hpp"
#include "support/billing_service.hpp"
#include "support/block_on.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::block_on;

TEST(CheckoutInBrowser, PayingOnThePageLiftsTheSelection) {
  const auto& pki = testsupport::Pki::shared();
  testsupport::TrustCa trust(pki);
  testsupport::HttpServer server({.tls = pki.server()});
  testsupport::BillingService service(server);

  // The test browser trusts the server's key, pays, and reports here.
  const auto dir = pki.dir() / "checkout-browser";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "control.json") << R"({"checkout":"pay"})";
  ::setenv("QV_BROWSER_SERVER_CERT", pki.server().cert.c_str(), 1);
  ::setenv("QV_BROWSER_CONTROL", (dir / "control.json").c_str(), 1);
  ::setenv("QV_BROWSER_REPORT", (dir / "report.jsonl").c_str(), 1);

  auto runtime = infra::rt::Runtime::build().value();
  auto controller = std::make_shared<billing::Controller>();  // the system's default browser
  controller->reset();
  api::providers::ConfigServiceEntry entry;
  entry.provider = "corp";
  entry.url = server.url("/vpn/config");
  const billing::Job job{controller, controller->generation(), billingtest::person("alice"),
                         vpn::ConfigService::from_entry(entry).value(),
                         std::make_shared<billingtest::FakeSignIn>()};

  block_on(*runtime, billing::poll_status(job));
  ASSERT_TRUE(controller->snapshot().status);
  EXPECT_TRUE(controller->snapshot().status->selection_required);

  block_on(*runtime, billing::buy(job, "pro-12"));
  EXPECT_FALSE(controller->snapshot().error) << controller->snapshot().error.value_or("");
  ASSERT_TRUE(service.wait_for_payments(1, 90s)) << "the browser did not pay; see " << (dir / "report.jsonl");

  block_on(*runtime, billing::poll_status(job));
  const billing::Snapshot s = controller->snapshot();
  ASSERT_TRUE(s.status);
  EXPECT_FALSE(s.status->selection_required);
  EXPECT_EQ(s.status->tier, "pro");
  EXPECT_FALSE(s.status->pending_purchase);
  ASSERT_NE(s.status->holding("pro"), nullptr);
}

}  // namespace
