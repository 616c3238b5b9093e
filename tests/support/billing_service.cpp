/*
 * Serves a fake billing API for tests on an HttpServer: status, free-plan choice, checkout
 * handoff, a checkout page, payment and paged purchase history. The account state (tier, selection
 * flag, pending offer, holdings, paid-until, purchases, tickets, payment count) is guarded by mu_,
 * and the *_locked helpers expect it held. A purchase runs through handoff, which issues or reuses
 * a ticket and returns the checkout URL, then a POST to the pay route or a direct pay() call,
 * which credits the offer and wakes wait_for_payments. reset rebuilds the state from new options
 * and regenerates the past purchases.
 */
#include "support/billing_service.hpp"

#include <algorithm>
#include <cstdio>

#include "infra/crypto.hpp"
#include "infra/text.hpp"

namespace testsupport {

namespace {

using nlohmann::json;

// Seconds in a day; terms turn into time at 30 days per month, and past purchases are spaced 31
// days apart.
constexpr std::int64_t kDay = 86'400;

// One plan tier; prices and xlm hold one string per term, in the order of kTerms.
struct Tier {
  const char* id;
  std::uint64_t daily;
  std::uint64_t monthly;
  const char* prices[3];  // 1, 12, 24 months
  const char* xlm[3];
};

const Tier kTiers[] = {
    {"basic", 1'500'000'000, 45'000'000'000, {"2.00", "10.00", "20"}, {"4.5678", "22.8", "45.678"}},
    {"plus", 10'000'000'000, 300'000'000'000, {"5.50", "50", "100"}, {"12.5", "113.4", "226.9"}},
    {"pro", 30'000'000'000, 900'000'000'000, {"12", "120", "240"}, {"27.2", "272.25", "1234.5678"}},
};
// Term lengths in months, parallel to Tier::prices and Tier::xlm; catalog and the past purchases
// index both arrays with the same position.
const int kTerms[] = {1, 12, 24};

// Orders tiers for upgrades; any other name, including an empty one, ranks 0, so the first paid
// tier replaces it.
int rank(const std::string& tier) {
  if (tier == "basic") return 1;
  if (tier == "plus") return 2;
  if (tier == "pro") return 3;
  return 0;
}

// Hex SHA-256 of the seed, so the same seed gives the same ticket or transaction hash on every
// run.
std::string hash_of(const std::string& seed) { return infra::crypto::hex(infra::crypto::sha256(seed)); }

// Only checks that the header starts with "Bearer " and has at least one character after it; the
// token itself is not examined.
bool authorised(const RecordedRequest& r) {
  auto auth = r.header("authorization");
  return auth && auth->starts_with("Bearer ") && auth->size() > 7;
}

Reply refused(int status, const std::string& message) { return Reply::json(json{{"message", message}}.dump(), status); }

// t / kDay keeps only the day, so for t >= 0 every instant within one day gives the same string,
// always written as noon.
std::string day_text(std::int64_t t) {
  // Only for the made-up records: "YYYY-MM-DD 12:00:00 UTC" from days-from-civil inverse.
  std::int64_t z = t / kDay + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld 12:00:00 UTC", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d));
  return buf;
}

}  // namespace

// Builds the offers from kTiers and kTerms without touching member state, so it needs no lock:
// nine offers with ids like "plus-12", each available except "pro-24", beside fixed free-plan byte
// limits.
json BillingService::catalog(const BillingOptions& options) {
  json offers = json::array();
  for (const Tier& t : kTiers) {
    for (int i = 0; i < 3; ++i) {
      offers.push_back({{"id", std::string(t.id) + "-" + std::to_string(kTerms[i])},
                        {"tier", t.id},
                        {"term_months", kTerms[i]},
                        {"price_usdc", t.prices[i]},
                        {"xlm_estimate", t.xlm[i]},
                        {"available", !(std::string(t.id) == "pro" && kTerms[i] == 24)},
                        {"daily_bytes", t.daily},
                        {"monthly_bytes", t.monthly}});
    }
  }
  return {{"enabled", true},
          {"payments_enabled", options.payments_enabled},
          {"network", options.network},
          {"free_daily_bytes", 500'000'000},
          {"free_monthly_bytes", 15'000'000'000ULL},
          {"offers", offers}};
}

// Each route handler captures this, so the service must outlive the server's use of these routes;
// reset_locked runs before any route is registered.
BillingService::BillingService(HttpServer& server, BillingOptions options) : server_(server) {
  reset_locked(std::move(options));
  server_.on("/billing/status", [this](const RecordedRequest& r) { return on_status(r); });
  server_.on("/billing/free", [this](const RecordedRequest& r) { return on_free(r); });
  server_.on("/billing/checkout-handoffs", [this](const RecordedRequest& r) { return on_handoff(r); });
  server_.on("/billing/checkout", [](const RecordedRequest&) {
    Reply reply;
    reply.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
    reply.body = checkout_page_html();
    return reply;
  });
  server_.on("/billing/checkout/pay", [this](const RecordedRequest& r) { return on_pay(r); });
  server_.on("/billing/history", [this](const RecordedRequest& r) { return on_history(r); });
}

void BillingService::reset(BillingOptions options) {
  std::lock_guard lock(mu_);
  reset_locked(std::move(options));
}

void BillingService::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

bool BillingService::failing() const {
  std::lock_guard lock(mu_);
  return failing_;
}

void BillingService::set_failing(bool failing) {
  std::lock_guard lock(mu_);
  failing_ = failing;
}

// Only sets the reply's delay; it reads delay_ without locking, so callers hold mu_ when they call
// it.
Reply BillingService::slowed(Reply reply) const {
  reply.delay = delay_;
  return reply;
}

// payments_ is not touched here, so the count wait_for_payments compares against keeps growing
// across resets.
void BillingService::reset_locked(BillingOptions options) {
  options_ = std::move(options);
  tier_ = options_.tier;
  selection_required_ = options_.selection_required;
  pending_offer_.reset();
  holdings_ = json::array();
  paid_until_.reset();
  purchases_.clear();
  tickets_.clear();
  const char* tiers[] = {"basic", "plus", "pro"};
  // Numbers run from past_purchases down to 1 and are appended in that order, so the newest comes
  // first; tier, term and price follow n % 3, so with three past purchases n = 3 is basic for 1
  // month, n = 2 pro for 24 and n = 1 plus for 12.
  for (int n = options_.past_purchases; n >= 1; --n) {
    // Higher numbers are newer; the list is kept newest first.
    const std::string tier = tiers[n % 3];
    const int term = kTerms[n % 3];
    // The newest is 31 days before options_.now and each older one 31 days further back: with
    // three, n = 3, 2, 1 are 31, 62 and 93 days back.
    const std::int64_t confirmed = options_.now - static_cast<std::int64_t>(options_.past_purchases - n + 1) * 31 * kDay;
    json p = {{"payment_id", "pay-" + std::to_string(n)},
              {"order_id", "ord-" + std::to_string(n)},
              {"tier", tier},
              {"term_months", term},
              {"price_usdc", kTiers[n % 3].prices[n % 3]},
              {"pay_asset", n % 2 == 0 ? "XLM" : "USDC"},
              {"network", options_.network},
              {"transaction_hash", hash_of("tx-" + std::to_string(n))},
              {"payment_status", n % 7 == 3 ? "extra_payment" : "credited"},
              {"access_status", "expired"},
              {"confirmed_at", day_text(confirmed)},
              {"starts_at", day_text(confirmed)},
              {"ends_at", day_text(confirmed + term * 30 * kDay)}};
    purchases_.push_back(std::move(p));
  }
  // New payments continue the numbering, so the first one after three past purchases is pay-4.
  serial_ = options_.past_purchases;
}

json BillingService::status() const {
  std::lock_guard lock(mu_);
  return status_locked();
}

json BillingService::status_locked() const {
  json s = {{"catalog", catalog(options_)},
            {"selection_required", selection_required_},
            {"tier", tier_},
            {"holdings", holdings_}};
  if (paid_until_) s["paid_until"] = *paid_until_;
  if (pending_offer_) s["pending_purchase"] = {{"offer_id", *pending_offer_}};
  return s;
}

std::vector<std::string> BillingService::open_tickets() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Ticket& t : tickets_) {
    if (!t.paid) out.push_back(t.ticket);
  }
  return out;
}

bool BillingService::pay(const std::string& ticket) {
  std::lock_guard lock(mu_);
  return pay_locked(ticket);
}

// Waits on paid_cv_, which pay_locked notifies; returns false if count payments have not been made
// within timeout.
bool BillingService::wait_for_payments(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return paid_cv_.wait_for(lock, timeout, [&] { return payments_ >= count; });
}

Reply BillingService::on_status(const RecordedRequest& r) {
  if (r.method != "GET") return refused(405, "Use GET.");
  if (!authorised(r)) return refused(401, "Sign in first.");
  // failing() takes mu_ on its own, so it is called before the handler's lock rather than under
  // it.
  if (failing()) return refused(503, "Billing is down for maintenance.");
  std::lock_guard lock(mu_);
  return slowed(Reply::json(status_locked().dump()));
}

// Clears the selection requirement and answers with the current tier; the tier itself is left
// unchanged.
Reply BillingService::on_free(const RecordedRequest& r) {
  if (r.method != "POST") return refused(405, "Use POST.");
  if (!authorised(r)) return refused(401, "Sign in first.");
  if (failing()) return refused(503, "Billing is down for maintenance.");
  std::lock_guard lock(mu_);
  selection_required_ = false;
  return slowed(Reply::json(R"({"tier":")" + tier_ + R"("})"));
}

Reply BillingService::on_handoff(const RecordedRequest& r) {
  if (r.method != "POST") return refused(405, "Use POST.");
  if (!authorised(r)) return refused(401, "Sign in first.");
  if (failing()) return refused(503, "Billing is down for maintenance.");
  // Parses without throwing; invalid JSON gives a discarded value that fails is_object and is
  // refused with 400.
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("idempotency_key") || !body.contains("offer_id") ||
      !body["idempotency_key"].is_string() || !body["offer_id"].is_string()) {
    return refused(400, "The checkout request was malformed.");
  }
  const std::string key = body["idempotency_key"];
  const std::string offer = body["offer_id"];
  std::lock_guard lock(mu_);
  if (!options_.payments_enabled) return refused(409, "Payments are paused.");
  bool known = false;
  const json offers = catalog(options_)["offers"];
  for (const json& o : offers) {
    if (o["id"] == offer && o["available"] == true) known = true;
  }
  if (!known) return refused(404, "That offer cannot be bought.");
  // Only one offer may be pending: a handoff for a different offer is refused while one awaits
  // payment, but the same offer may ask again.
  if (pending_offer_ && *pending_offer_ != offer) return refused(409, "Another payment is being checked.");
  std::string ticket;
  // A repeated idempotency key gets back the ticket it was given before, whether that ticket is
  // paid or not.
  for (const Ticket& t : tickets_) {
    if (t.idempotency_key == key) ticket = t.ticket;
  }
  if (ticket.empty()) {
    // The pending payment's ticket is handed out again ("View pending payment").
    for (const Ticket& t : tickets_) {
      if (!t.paid && t.offer_id == offer) ticket = t.ticket;
    }
  }
  if (ticket.empty()) {
    // A new ticket is "tk" plus the first 30 hex characters of the key's hash, so the same key
    // always yields the same ticket.
    ticket = "tk" + hash_of(key).substr(0, 30);
    tickets_.push_back({ticket, key, offer, false});
  }
  pending_offer_ = offer;
  // The ticket goes in the URL fragment, which a browser does not send with the page request; the
  // page's script reads it from there.
  return slowed(Reply::json(json{{"url", server_.origin() + "/billing/checkout#ticket=" + ticket}}.dump()));
}

// This route checks neither Authorization nor failing; the checkout page's request carries no
// bearer header.
Reply BillingService::on_pay(const RecordedRequest& r) {
  if (r.method != "POST") return refused(405, "Use POST.");
  std::string ticket;
  const std::string_view body = r.body;
  // Any body not starting with "ticket=" leaves ticket empty, which matches no issued ticket since
  // each starts with "tk".
  if (body.starts_with("ticket=")) ticket = infra::text::form_decode(body.substr(7));
  std::lock_guard lock(mu_);
  if (!pay_locked(ticket)) return refused(404, "Unknown or used ticket.");
  return Reply::json(R"({"paid":true})");
}

bool BillingService::pay_locked(const std::string& ticket) {
  auto it = std::find_if(tickets_.begin(), tickets_.end(), [&](const Ticket& t) { return t.ticket == ticket; });
  // Unknown and already paid tickets return false, so a ticket is credited at most once.
  if (it == tickets_.end() || it->paid) return false;
  it->paid = true;
  const std::string offer_id = it->offer_id;
  json offer;
  const json offers = catalog(options_)["offers"];
  for (const json& o : offers) {
    if (o["id"] == offer_id) offer = o;
  }
  const std::string tier = offer["tier"];
  const int term = offer["term_months"];
  const std::int64_t starts = options_.now;
  // Months count as 30 days: a plus-12 purchase ends 360 days, 31 104 000 seconds, after
  // options_.now.
  const std::int64_t ends = starts + term * 30 * kDay;
  holdings_.push_back({{"tier", tier},
                       {"starts_at", starts},
                       {"ends_at", ends},
                       {"daily_bytes", offer["daily_bytes"]},
                       {"monthly_bytes", offer["monthly_bytes"]}});
  // The tier only moves up: buying basic while on pro keeps pro, though the basic holding is still
  // added.
  if (rank(tier) > rank(tier_)) tier_ = tier;
  selection_required_ = false;
  paid_until_ = std::max(paid_until_.value_or(0), ends);
  pending_offer_.reset();
  ++payments_;
  // Notified under mu_ after payments_ is raised, so wait_for_payments sees the new count when it
  // wakes.
  paid_cv_.notify_all();
  ++serial_;
  const std::string n = std::to_string(serial_);
  // Inserted at the front to keep the history newest first, numbered from serial_ with an active
  // access status.
  purchases_.insert(purchases_.begin(), json{{"payment_id", "pay-" + n},
                                              {"order_id", "ord-" + n},
                                              {"tier", tier},
                                              {"term_months", term},
                                              {"price_usdc", offer["price_usdc"]},
                                              {"pay_asset", "USDC"},
                                              {"network", options_.network},
                                              {"transaction_hash", hash_of("tx-" + n)},
                                              {"payment_status", "credited"},
                                              {"access_status", "active"},
                                              {"confirmed_at", day_text(starts)},
                                              {"starts_at", day_text(starts)},
                                              {"ends_at", day_text(ends)}});
  return true;
}

Reply BillingService::on_history(const RecordedRequest& r) {
  if (r.method != "GET") return refused(405, "Use GET.");
  if (!authorised(r)) return refused(401, "Sign in first.");
  if (failing()) return refused(503, "Billing is down for maintenance.");
  std::lock_guard lock(mu_);
  std::size_t start = 0;
  // before is the payment_id of the last entry on the previous page; the page starts right after
  // it, and an id not in the list is refused with 400.
  if (auto before = r.query_param("before")) {
    auto it = std::find_if(purchases_.begin(), purchases_.end(),
                           [&](const json& p) { return p["payment_id"] == *before; });
    if (it == purchases_.end()) return refused(400, "Unknown cursor.");
    start = static_cast<std::size_t>(it - purchases_.begin()) + 1;
  }
  const std::size_t end = std::min(purchases_.size(), start + static_cast<std::size_t>(options_.page_size));
  json page = {{"entries", json::array()}};
  for (std::size_t i = start; i < end; ++i) page["entries"].push_back(purchases_[i]);
  // With five purchases and page_size 2, pages hold indexes 0-1, 2-3 and 4; the first two carry
  // next_cursor, the last does not. The end > start test keeps an empty page from returning a
  // cursor.
  if (end < purchases_.size() && end > start) page["next_cursor"] = purchases_[end - 1]["payment_id"];
  return slowed(Reply::json(page.dump()));
}

// Its script reads the ticket from the fragment, shows the first ten characters, posts it
// form-encoded to the pay route and shows Paid or Payment failed from the response status.
std::string checkout_page_html() {
  return R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Quorvelink checkout</title>
<style>body{font-family:sans-serif;background:#0b0d12;color:#eceef3;margin:40px}button{font-size:18px;padding:10px 24px}</style>
</head><body>
<h1>Secure checkout</h1>
<p id="ticket">Preparing your payment…</p>
<button id="pay" type="button">Pay</button>
<p id="result" role="status"></p>
<script>
const ticket = new URLSearchParams(location.hash.slice(1)).get("ticket") || "";
document.getElementById("ticket").textContent = ticket ? "Order " + ticket.slice(0, 10) : "No order";
document.getElementById("pay").addEventListener("click", async () => {
  const answer = await fetch("/billing/checkout/pay", {
    method: "POST",
    headers: {"Content-Type": "application/x-www-form-urlencoded"},
    body: "ticket=" + encodeURIComponent(ticket),
  });
  document.getElementById("result").textContent = answer.ok ? "Paid" : "Payment failed";
});
</script>
</body></html>
)html";
}

}  // namespace testsupport
