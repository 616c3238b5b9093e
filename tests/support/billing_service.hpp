// A billing service for tests and the demo stack, installed on an HttpServer
// beside the configuration service (it answers under "/billing/"):
//
//   GET  /billing/status              the account's plan status and the catalogue
//   POST /billing/free                take the free plan
//   POST /billing/checkout-handoffs   {"idempotency_key", "offer_id"} -> {"url": checkout page}
//   GET  /billing/checkout            the checkout page (the ticket is in the fragment);
//                                     its "Pay" button posts the ticket to
//   POST /billing/checkout/pay        "ticket=..." (form): the purchase is verified
//   GET  /billing/history[?before=c]  verified purchases, newest first, a page at a time
//
// One account: every request needs an "Authorization: Bearer ..." header and
// the state is shared. Handlers run on the server's thread; the state is
// behind a mutex so a test may look at it, pay, start the account afresh or
// slow the answers down from its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.hpp"

namespace testsupport {

struct BillingOptions {
  std::string network = "testnet";
  bool payments_enabled = true;
  std::string tier = "free";
  bool selection_required = true;
  // Verified purchases already on record (made up, newest first).
  int past_purchases = 0;
  int page_size = 10;
  std::int64_t now = 1'767'225'600;  // 1 Jan 2026, the clock the service uses
};

class BillingService {
 public:
  BillingService(HttpServer& server, BillingOptions options = {});
  BillingService(const BillingService&) = delete;
  BillingService& operator=(const BillingService&) = delete;

  // The catalogue every status carries: basic, plus and pro for 1, 12 and 24
  // months, with a pro 24-month offer that is not available.
  static nlohmann::json catalog(const BillingOptions& options);

  nlohmann::json status() const;
  // Starts the account afresh (tickets, purchases, plan) with these options.
  void reset(BillingOptions options);
  // Every billing answer waits this long first (0: none), so a person or a
  // test can see what the window shows while it waits.
  void set_delay(std::chrono::milliseconds delay);
  // While set, every request of the app's (status, free plan, checkout,
  // history) is answered 503 with a message.
  void set_failing(bool failing);
  // Tickets handed out and not yet paid.
  std::vector<std::string> open_tickets() const;
  // What the checkout page's button does; false for an unknown ticket.
  bool pay(const std::string& ticket);
  // Waits (without spinning) until `count` payments were made in all; false
  // when `timeout` passed first.
  bool wait_for_payments(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Purchase {
    nlohmann::json record;
  };
  struct Ticket {
    std::string ticket;
    std::string idempotency_key;
    std::string offer_id;
    bool paid = false;
  };

  Reply on_status(const RecordedRequest& r);
  Reply on_free(const RecordedRequest& r);
  Reply on_handoff(const RecordedRequest& r);
  Reply on_pay(const RecordedRequest& r);
  Reply on_history(const RecordedRequest& r);
  bool pay_locked(const std::string& ticket);
  void reset_locked(BillingOptions options);
  Reply slowed(Reply reply) const;
  bool failing() const;
  nlohmann::json status_locked() const;

  HttpServer& server_;
  BillingOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable paid_cv_;
  std::size_t payments_ = 0;
  std::chrono::milliseconds delay_{0};
  bool failing_ = false;
  std::string tier_;
  bool selection_required_ = true;
  std::optional<std::string> pending_offer_;
  nlohmann::json holdings_ = nlohmann::json::array();
  std::optional<std::int64_t> paid_until_;
  std::vector<nlohmann::json> purchases_;  // newest first
  std::vector<Ticket> tickets_;
  int serial_ = 0;
};

// The checkout page the service hands out.
std::string checkout_page_html();

}  // namespace testsupport
