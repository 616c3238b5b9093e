// The billing controller against a real HTTPS server on 127.0.0.1 with a
// throwaway CA: every outcome of a status poll, the free plan, the checkout
// and its address checks, the purchase history, and late results of an
// earlier sign-in that must fall on the floor.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "billing/controller.hpp"
#include "support/billing_service.hpp"
#include "support/block_on.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"
#include "fake_sign_in.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::block_on;
using testsupport::HttpServer;
using testsupport::Reply;
using billingtest::FakeSignIn;
using billingtest::kToken;
using billingtest::person;

const std::string kUnavailable =
    "Billing is unavailable. Ensure the VPN service has the billing migrations and latest server version.";


class Billing : public ::testing::Test {
 protected:
  Billing() : trust_(testsupport::Pki::shared()), server_({.tls = testsupport::Pki::shared().server()}) {
    runtime_ = infra::rt::Runtime::build().value();
    billing::Controller::Options options;
    options.open_browser = [this](const std::string& url) -> std::expected<void, std::string> {
      std::lock_guard lock(opened_mu_);
      opened_.push_back(url);
      if (browser_fails_) return std::unexpected(std::string("no browser"));
      return {};
    };
    options.client.total_timeout = 1500ms;
    options.poll_interval = 30ms;
    controller_ = std::make_shared<billing::Controller>(options);
    controller_->reset();
  }

  vpn::ConfigService service(const std::string& path = "/vpn/config") {
    api::providers::ConfigServiceEntry e;
    e.provider = "corp";
    e.url = server_.url(path);
    e.headers = {{"X-Tenant", "seven"}};
    return vpn::ConfigService::from_entry(e).value();
  }

  billing::Job job(const std::string& path = "/vpn/config") {
    return billing::Job{controller_, controller_->generation(), person("alice"), service(path), auth_};
  }

  billing::Snapshot poll(Reply reply) {
    server_.on("/billing/status", std::move(reply));
    block_on(*runtime_, billing::poll_status(job()));
    return controller_->snapshot();
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(opened_mu_);
    return opened_;
  }

  std::size_t count(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path() == path;
    return n;
  }

  testsupport::TrustCa trust_;
  HttpServer server_;
  std::shared_ptr<infra::rt::Runtime> runtime_;
  std::shared_ptr<FakeSignIn> auth_ = std::make_shared<FakeSignIn>();
  std::shared_ptr<billing::Controller> controller_;
  std::mutex opened_mu_;
  std::vector<std::string> opened_;
  bool browser_fails_ = false;
};

std::string status_text() {
  return json{{"catalog", testsupport::BillingService::catalog({})}, {"selection_required", false}, {"tier", "plus"}}
      .dump();
}

// JSON padded with trailing white space to exactly `size` bytes.
std::string padded(std::string text, std::size_t size) {
  text.append(size - text.size(), ' ');
  return text;
}

TEST_F(Billing, StatusPollOutcomes) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> error;
    bool status;
    bool forbidden;
  };
  Reply cut = Reply::json(status_text());
  cut.cut_after = 100;
  Reply chunked_cut = Reply::json(status_text());
  chunked_cut.framing = Reply::Framing::Chunked;
  chunked_cut.chunk_size = 64;
  chunked_cut.cut_after = 200;
  const Case cases[] = {
      {"good status", Reply::json(status_text()), std::nullopt, true, false},
      {"exactly 32768 bytes", Reply::json(padded(status_text(), 32768)), std::nullopt, true, false},
      {"32769 bytes", Reply::json(padded(status_text(), 32769)), "The billing response was too large.", false,
       false},
      {"403 with a message", Reply::json(R"({"message":"Billing is off for your team."})", 403),
       "Billing is off for your team.", false, true},
      {"403 without a message", Reply::json("{}", 403), "The billing request was refused.", false, true},
      {"401 message a number", Reply::json(R"({"message":401})", 401), "The billing request was refused.", false,
       false},
      {"500 not JSON", Reply::text("<html>oops</html>", 500), kUnavailable, false, false},
      {"200 not JSON", Reply::text("status: ok"), kUnavailable, false, false},
      {"repeated member", Reply::json(R"({"tier":"a","tier":"b"})"), kUnavailable, false, false},
      {"200 wrong shape", Reply::json(R"({"tier":"plus"})"), "The plan response was invalid.", false, false},
      {"200 an array", Reply::json("[]"), "The plan response was invalid.", false, false},
      {"huge number", Reply::json(R"({"catalog":{},"selection_required":false,"tier":"free","paid_until":1e400})"),
       kUnavailable, false, false},
      {"cut off", cut, "The billing response was interrupted.", false, false},
      {"chunked cut off", chunked_cut, "The billing response was interrupted.", false, false},
      {"hanging service", Reply::hang(), "The billing service did not answer. Check your connection and retry.",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_->reset();
    const billing::Snapshot s = poll(c.reply);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.status.has_value(), c.status);
    EXPECT_EQ(s.forbidden, c.forbidden);
    EXPECT_FALSE(s.busy);
  }
  const auto seen = server_.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().target, "/billing/status");
  EXPECT_EQ(seen.back().header("authorization"), "Bearer " + kToken);
  EXPECT_EQ(seen.back().header("x-tenant"), "seven");
}

TEST_F(Billing, AFailureKeepsTheLastStatusAndA200ClearsForbidden) {
  EXPECT_TRUE(poll(Reply::json(status_text())).status);
  billing::Snapshot s = poll(Reply::json(R"({"message":"No."})", 403));
  EXPECT_TRUE(s.forbidden);
  EXPECT_EQ(s.error, "No.");
  EXPECT_TRUE(s.status) << "the last good status stays";
  s = poll(Reply::hang());
  EXPECT_TRUE(s.forbidden) << "no answer says nothing about access";
  s = poll(Reply::json(status_text()));
  EXPECT_FALSE(s.forbidden);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.status->tier, "plus");
  controller_->continue_current();
  EXPECT_TRUE(controller_->snapshot().continued);
  controller_->review();
  EXPECT_FALSE(controller_->snapshot().continued);
}

TEST_F(Billing, RequestsResolveBesideTheServiceWithItsHeadersAndToken) {
  server_.on("/api/billing/status", Reply::json(status_text()));
  block_on(*runtime_, billing::poll_status(job("/api/vpn/config?tenant=7")));
  EXPECT_TRUE(controller_->snapshot().status);
  EXPECT_EQ(server_.requests().back().target, "/api/billing/status");

  // The id token when the service asks for it.
  auto j = job();
  j.service.token = api::providers::ServiceToken::IdToken;
  server_.on("/billing/status", Reply::json(status_text()));
  block_on(*runtime_, billing::poll_status(j));
  EXPECT_EQ(auth_->asked.load(), api::providers::ServiceToken::IdToken);
}

TEST_F(Billing, ExchangeRefusesBeforeSendingAnything) {
  server_.on("/billing/status", Reply::json(status_text()));
  auto other_provider = job();
  other_provider.identity = person("alice", "github");
  block_on(*runtime_, billing::poll_status(other_provider));
  EXPECT_EQ(controller_->snapshot().error, "This provider is not accepted by the VPN service.");

  auth_->has_token = false;
  block_on(*runtime_, billing::poll_status(job()));
  EXPECT_EQ(controller_->snapshot().error, "Sign in again to manage your plan.");
  auth_->has_token = true;

  {
    std::lock_guard lock(auth_->mu);
    auth_->user = person("bob");
  }
  block_on(*runtime_, billing::poll_status(job()));
  EXPECT_EQ(controller_->snapshot().error, "Your signed-in account changed. Reopen billing from your account.");
  {
    std::lock_guard lock(auth_->mu);
    auth_->user.reset();
  }
  block_on(*runtime_, billing::poll_status(job()));
  EXPECT_EQ(controller_->snapshot().error, "Your signed-in account changed. Reopen billing from your account.");
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(Billing, WatchPollsUntilTheGenerationChangesAndDropsALateResult) {
  server_.on("/billing/status", Reply::json(status_text()));
  auto handle = runtime_->spawn(billing::watch(job()));
  ASSERT_TRUE(server_.wait_for_requests(3, 10s)) << "polls again after each interval";
  EXPECT_TRUE(controller_->snapshot().status);

  // Sign-out while a poll is in flight: its answer arrives after the reset.
  Reply slow = Reply::json(status_text());
  slow.delay = 400ms;
  server_.on("/billing/status", slow);
  const std::size_t before = server_.requests().size();
  ASSERT_TRUE(server_.wait_for_requests(before + 1, 10s));
  controller_->reset();
  block_on(*runtime_, handle.join());  // the watch ends at its next turn
  const billing::Snapshot s = controller_->snapshot();
  EXPECT_FALSE(s.status);
  EXPECT_FALSE(s.error);
  EXPECT_LE(server_.requests().size(), before + 1) << "no poll after the reset";
}

TEST_F(Billing, FreePlan) {
  testsupport::BillingService service(server_);
  block_on(*runtime_, billing::poll_status(job()));
  EXPECT_TRUE(controller_->snapshot().status->selection_required);
  block_on(*runtime_, billing::choose(job()));
  billing::Snapshot s = controller_->snapshot();
  EXPECT_TRUE(s.continued);
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(server_.requests().back().method, "POST");
  EXPECT_EQ(server_.requests().back().body, "{}");
  block_on(*runtime_, billing::poll_status(job()));
  EXPECT_FALSE(controller_->snapshot().status->selection_required);

  controller_->reset();
  server_.on("/billing/free", Reply::json(R"({"message":"Free plans are closed."})", 409));
  block_on(*runtime_, billing::choose(job()));
  s = controller_->snapshot();
  EXPECT_FALSE(s.continued);
  EXPECT_EQ(s.error, "Free plans are closed.");
}

TEST_F(Billing, CheckoutOpensTheServicePageAndThePaymentShowsInTheStatus) {
  testsupport::BillingService service(server_);
  block_on(*runtime_, billing::buy(job(), "plus-12"));
  billing::Snapshot s = controller_->snapshot();
  EXPECT_FALSE(s.error) << s.error.value_or("");
  EXPECT_FALSE(s.busy);
  ASSERT_EQ(opened().size(), 1u);
  const auto tickets = service.open_tickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(opened()[0], server_.url("/billing/checkout#ticket=" + tickets[0]));

  const auto sent = server_.requests().back();
  EXPECT_EQ(sent.target, "/billing/checkout-handoffs");
  EXPECT_EQ(sent.header("authorization"), "Bearer " + kToken);
  const json body = json::parse(sent.body);
  const std::string key = body["idempotency_key"];
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(sent.body, R"({"idempotency_key":")" + key + R"(","offer_id":"plus-12"})");

  block_on(*runtime_, billing::poll_status(job()));
  EXPECT_EQ(controller_->snapshot().status->pending_purchase->offer_id, "plus-12");

  // The page the browser shows is the service's; paying there is its business.
  ASSERT_TRUE(service.pay(tickets[0]));
  block_on(*runtime_, billing::poll_status(job()));
  s = controller_->snapshot();
  EXPECT_FALSE(s.status->pending_purchase);
  EXPECT_EQ(s.status->tier, "plus");
  ASSERT_NE(s.status->holding("plus"), nullptr);
  EXPECT_TRUE(s.status->paid_until);

  // A new attempt gets a new key.
  block_on(*runtime_, billing::buy(job(), "basic-1"));
  const json again = json::parse(server_.requests().back().body);
  EXPECT_NE(again["idempotency_key"], key);
}

TEST_F(Billing, HostileCheckoutAddressesAreNeverOpened) {
  const std::string origin = server_.origin();
  struct Case {
    std::string answer;
    std::string error;
  };
  const std::string outside = "The service returned a checkout outside the configured service origin.";
  const Case cases[] = {
      {R"({})", "Checkout address was missing."},
      {R"({"url":42})", "Checkout address was missing."},
      {R"({"url":null})", "Checkout address was missing."},
      {R"({"url":"not a url"})", "Checkout address was invalid."},
      {R"({"url":"https://127.0.0.1:1/billing/checkout#ticket=abcdef"})", outside},
      {R"({"url":"http://127.0.0.1:)" + std::to_string(server_.port()) + R"(/billing/checkout#ticket=abcdef"})",
       outside},
      {R"({"url":")" + origin + R"(/billing/checkout?next=evil#ticket=abcdef"})", outside},
      {R"({"url":")" + origin + R"(/billing/checkout#abcdefgh"})", outside},
      {R"({"url":")" + origin + R"(/billing/pay#ticket=abcdef"})", outside},
      {R"({"url":"https://localhost:)" + std::to_string(server_.port()) + R"(/billing/checkout#ticket=abcdef"})",
       outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    controller_->reset();
    server_.on("/billing/checkout-handoffs", Reply::json(c.answer));
    block_on(*runtime_, billing::buy(job(), "plus-1"));
    EXPECT_EQ(controller_->snapshot().error, c.error);
  }
  EXPECT_TRUE(opened().empty());

  controller_->reset();
  server_.on("/billing/checkout-handoffs", Reply::json(R"({"message":"Payments are paused."})", 409));
  block_on(*runtime_, billing::buy(job(), "plus-1"));
  EXPECT_EQ(controller_->snapshot().error, "Payments are paused.");

  controller_->reset();
  browser_fails_ = true;
  server_.on("/billing/checkout-handoffs",
             Reply::json(R"({"url":")" + origin + R"(/billing/checkout#ticket=abcdef"})"));
  block_on(*runtime_, billing::buy(job(), "plus-1"));
  EXPECT_EQ(controller_->snapshot().error, "The browser could not open checkout. Retry shortly.");
  EXPECT_FALSE(controller_->snapshot().busy);
}

TEST_F(Billing, OneCheckoutAtATimeAndNoneAfterSignOut) {
  Reply slow = Reply::json(R"({"url":")" + server_.origin() + R"(/billing/checkout#ticket=abcdef"})");
  slow.delay = 400ms;
  server_.on("/billing/checkout-handoffs", slow);
  server_.on("/billing/free", Reply::json("{}"));

  auto first = runtime_->spawn(billing::buy(job(), "plus-1"));
  ASSERT_TRUE(server_.wait_for_requests(1, 10s));
  EXPECT_TRUE(controller_->snapshot().busy);
  block_on(*runtime_, billing::buy(job(), "plus-1"));
  block_on(*runtime_, billing::choose(job()));
  block_on(*runtime_, first.join());
  EXPECT_EQ(server_.requests().size(), 1u) << "a busy controller ignores further requests";
  EXPECT_EQ(opened().size(), 1u);

  // Signed out while the answer is on its way: nothing opens, nothing recorded.
  auto late = runtime_->spawn(billing::buy(job(), "plus-1"));
  ASSERT_TRUE(server_.wait_for_requests(2, 10s));
  controller_->reset();
  block_on(*runtime_, late.join());
  EXPECT_EQ(opened().size(), 1u);
  const billing::Snapshot s = controller_->snapshot();
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(s.error);
}

TEST_F(Billing, ALateResultOfAnEarlierAccountIsDropped) {
  testsupport::BillingService service(server_);
  Reply slow = Reply::json("{}");
  slow.delay = 400ms;
  server_.on("/billing/free", slow);
  const billing::Job alice = job();
  auto pending = runtime_->spawn(billing::choose(alice));
  ASSERT_TRUE(server_.wait_for_requests(1, 10s));

  // Bob signs in: a new generation with his own status.
  controller_->reset();
  {
    std::lock_guard lock(auth_->mu);
    auth_->user = person("bob");
  }
  billing::Job bob = job();
  bob.identity = person("bob");
  block_on(*runtime_, billing::poll_status(bob));
  block_on(*runtime_, pending.join());
  const billing::Snapshot s = controller_->snapshot();
  EXPECT_FALSE(s.continued) << "alice's free plan does not count for bob";
  EXPECT_FALSE(s.busy);
  EXPECT_TRUE(s.status);

  // A task of alice's generation started now is refused before it sends.
  const std::size_t sent = server_.requests().size();
  block_on(*runtime_, billing::poll_status(alice));
  EXPECT_EQ(server_.requests().size(), sent) << "refused before sending: the account changed";
  EXPECT_FALSE(controller_->snapshot().error) << "and its result is dropped";
}

TEST_F(Billing, HistoryPages) {
  testsupport::BillingService service(server_, {.past_purchases = 23, .page_size = 10});
  block_on(*runtime_, billing::load_history(job(), true));
  EXPECT_EQ(server_.requests().size(), 0u) << "no page on show: nothing to page from";

  block_on(*runtime_, billing::load_history(job(), false));
  billing::Snapshot s = controller_->snapshot();
  ASSERT_TRUE(s.history);
  EXPECT_FALSE(s.history_loading);
  EXPECT_EQ(s.history->entries.size(), 10u);
  EXPECT_EQ(s.history->entries.front().payment_id, "pay-23");
  EXPECT_EQ(s.history->next_cursor, "pay-14");
  EXPECT_EQ(server_.requests().back().target, "/billing/history");

  block_on(*runtime_, billing::load_history(job(), true));
  s = controller_->snapshot();
  EXPECT_EQ(server_.requests().back().target, "/billing/history?before=pay-14");
  EXPECT_EQ(s.history->entries.front().payment_id, "pay-13");
  block_on(*runtime_, billing::load_history(job(), true));
  s = controller_->snapshot();
  EXPECT_EQ(s.history->entries.size(), 3u);
  EXPECT_FALSE(s.history->next_cursor);
  const std::size_t sent = server_.requests().size();
  block_on(*runtime_, billing::load_history(job(), true));
  EXPECT_EQ(server_.requests().size(), sent) << "the last page has no next";

  server_.on("/billing/history", Reply::json(R"({"entries":[{"payment_id":"x"}]})"));
  block_on(*runtime_, billing::load_history(job(), false));
  s = controller_->snapshot();
  EXPECT_EQ(s.history_error, "The purchase history response was invalid.");
  EXPECT_EQ(s.history->entries.size(), 3u) << "the page on show stays";
  server_.on("/billing/history", Reply::json(R"({"message":"History is resting."})", 503));
  block_on(*runtime_, billing::load_history(job(), false));
  EXPECT_EQ(controller_->snapshot().history_error, "History is resting.");
}

}  // namespace
