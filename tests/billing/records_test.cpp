// The billing records read strictly, and the small rules beside them:
// support by service address, history paths, refusals, explorer links and
// the checkout addresses the client agrees to open.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "billing/controller.hpp"
#include "billing/records.hpp"

namespace {

using nlohmann::json;

// One catalog offer with every key the reader takes; the byte counts exceed 32 bits, so the reader
// must keep them in 64-bit unsigned fields, while prices and the XLM estimate stay strings.
json offer_json() {
  return {{"id", "plus-1"},          {"tier", "plus"},        {"term_months", 1},
          {"price_usdc", "5.50"},    {"xlm_estimate", "12.5"}, {"available", true},
          {"daily_bytes", 10000000000ULL}, {"monthly_bytes", 300000000000ULL}};
}

// The smallest status the tests treat as readable: holdings, paid_until and pending_purchase are
// left out, and each other key is one whose removal or retyping the failure table expects to make
// the read fail.
json status_json() {
  return {{"catalog",
           {{"enabled", true}, {"payments_enabled", true}, {"network", "testnet"}, {"offers", {offer_json()}}}},
          {"selection_required", true},
          {"tier", "free"}};
}

// A history entry holding exactly the ten keys the HistoryRead loop removes one at a time; its
// 64-character hash matches the length the explorer link requires.
json purchase_json() {
  return {{"payment_id", "pay-1"},        {"order_id", "ord-1"},         {"tier", "pro"},
          {"term_months", 12},            {"price_usdc", "120"},         {"pay_asset", "XLM"},
          {"network", "public"},          {"transaction_hash", std::string(64, 'a')},
          {"payment_status", "credited"}, {"confirmed_at", "2026-01-02 10:00:00 UTC"}};
}

// with_nulls must read equal to s as a whole, so a null optional key has to produce the same empty
// field as an absent one, and an unknown key ("unknown") must be ignored rather than refused.
TEST(StatusRead, OptionalKeysMayBeAbsentOrNull) {
  const auto s = billing::Status::read(status_json());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->holdings.empty());
  EXPECT_FALSE(s->paid_until);
  EXPECT_FALSE(s->catalog.free_daily_bytes);
  ASSERT_EQ(s->catalog.offers.size(), 1u);
  EXPECT_EQ(s->catalog.offers[0].price_usdc, "5.50");
  EXPECT_EQ(s->catalog.offers[0].xlm_estimate, "12.5");
  EXPECT_EQ(s->catalog.offers[0].monthly_bytes, 300000000000ULL);

  json with_nulls = status_json();
  with_nulls["holdings"] = nullptr;
  with_nulls["paid_until"] = nullptr;
  with_nulls["pending_purchase"] = nullptr;
  with_nulls["unknown"] = {1, 2, 3};
  EXPECT_EQ(billing::Status::read(with_nulls), s);

  json full = status_json();
  // The largest 64-bit unsigned value, so paid_until must be read without narrowing or a signed
  // type.
  full["paid_until"] = 18446744073709551615ULL;
  full["pending_purchase"] = {{"offer_id", "plus-1"}};
  // Three plus holdings whose ends are 20, 30 and 30; holding("plus") is expected to give the one
  // starting at 6, the later of the two that end at 30, not the one starting at 5.
  full["holdings"] = {{{"tier", "plus"}, {"starts_at", 10}, {"ends_at", 20}},
                      {{"tier", "plus"}, {"starts_at", 5}, {"ends_at", 30}, {"daily_bytes", 7}},
                      {{"tier", "plus"}, {"starts_at", 6}, {"ends_at", 30}, {"monthly_bytes", 9}}};
  const auto f = billing::Status::read(full);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->paid_until, 18446744073709551615ULL);
  EXPECT_EQ(f->pending_purchase->offer_id, "plus-1");
  ASSERT_NE(f->holding("plus"), nullptr);
  EXPECT_EQ(f->holding("plus")->starts_at, 6u) << "the last of equal ends";
  EXPECT_EQ(f->holding("pro"), nullptr);
  // Offers are matched on tier and term together: plus for 1 month exists, plus for 12 does not.
  EXPECT_NE(f->offer("plus", 1), nullptr);
  EXPECT_EQ(f->offer("plus", 12), nullptr);
}

// Each case makes one change to an otherwise readable status; any single wrong type, missing
// required key, out-of-range number or non-object offer must make the whole read return empty,
// never a status with the bad part skipped.
TEST(StatusRead, WrongTypesAndMissingKeysMakeTheAnswerUnreadable) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  };
  const Case cases[] = {
      {"no selection_required", [](json& j) { j.erase("selection_required"); }},
      {"null tier", [](json& j) { j["tier"] = nullptr; }},
      {"tier a number", [](json& j) { j["tier"] = 1; }},
      {"selection_required a string", [](json& j) { j["selection_required"] = "false"; }},
      {"no catalog", [](json& j) { j.erase("catalog"); }},
      {"catalog an array", [](json& j) { j["catalog"] = json::array(); }},
      {"no offers", [](json& j) { j["catalog"].erase("offers"); }},
      {"no network", [](json& j) { j["catalog"].erase("network"); }},
      {"term_months a string", [](json& j) { j["catalog"]["offers"][0]["term_months"] = "1"; }},
      {"term_months beyond 32 bits", [](json& j) { j["catalog"]["offers"][0]["term_months"] = 2147483648LL; }},
      {"term_months a fraction", [](json& j) { j["catalog"]["offers"][0]["term_months"] = 1.5; }},
      {"price a number", [](json& j) { j["catalog"]["offers"][0]["price_usdc"] = 5.5; }},
      {"xlm estimate a number", [](json& j) { j["catalog"]["offers"][0]["xlm_estimate"] = 12; }},
      {"negative bytes", [](json& j) { j["catalog"]["offers"][0]["daily_bytes"] = -1; }},
      {"bytes beyond 64 bits", [](json& j) { j["catalog"]["offers"][0]["daily_bytes"] = 1e20; }},
      {"free bytes a string", [](json& j) { j["catalog"]["free_daily_bytes"] = "5"; }},
      {"available missing", [](json& j) { j["catalog"]["offers"][0].erase("available"); }},
      {"holdings an object", [](json& j) { j["holdings"] = json::object(); }},
      {"holding without ends_at", [](json& j) { j["holdings"] = {{{"tier", "plus"}, {"starts_at", 1}}}; }},
      {"paid_until negative", [](json& j) { j["paid_until"] = -5; }},
      {"pending purchase without offer", [](json& j) { j["pending_purchase"] = json::object(); }},
      {"offer not an object", [](json& j) { j["catalog"]["offers"].push_back("plus-12"); }},
  };
  // All cases share one EXPECT line, so SCOPED_TRACE puts the case's name into any failure
  // message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json j = status_json();
    c.change(j);
    EXPECT_FALSE(billing::Status::read(j));
  }
  // A top level that is not an object is refused as well.
  EXPECT_FALSE(billing::Status::read(json::array()));
  EXPECT_FALSE(billing::Status::read(json("status")));
}

TEST(HistoryRead, PagesAndTheirEntries) {
  json page = {{"entries", {purchase_json()}}, {"next_cursor", "pay-1"}};
  auto h = billing::PurchaseHistory::read(page);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->entries.size(), 1u);
  EXPECT_EQ(h->entries[0].term_months, 12);
  // access_status is absent from purchase_json, so it reads as empty while the entry stays
  // readable.
  EXPECT_FALSE(h->entries[0].access_status);
  EXPECT_EQ(h->next_cursor, "pay-1");

  // Without next_cursor the page is still read, with no cursor; an empty entries array is also a
  // readable page.
  page.erase("next_cursor");
  EXPECT_FALSE(billing::PurchaseHistory::read(page)->next_cursor);
  EXPECT_TRUE(billing::PurchaseHistory::read(json{{"entries", json::array()}}));

  // Each of the ten keys is required: removing any one makes the whole page unreadable.
  for (const char* key : {"payment_id", "order_id", "tier", "term_months", "price_usdc", "pay_asset", "network",
                          "transaction_hash", "payment_status", "confirmed_at"}) {
    SCOPED_TRACE(key);
    json p = purchase_json();
    p.erase(key);
    EXPECT_FALSE(billing::PurchaseHistory::read(json{{"entries", {p}}}));
  }
  // Unlike the status read, an unknown key inside a history entry (starts_at) makes the page
  // unreadable, as does a numeric cursor or a missing entries array.
  json p = purchase_json();
  p["starts_at"] = 5;
  EXPECT_FALSE(billing::PurchaseHistory::read(json{{"entries", {p}}}));
  EXPECT_FALSE(billing::PurchaseHistory::read(json{{"entries", {purchase_json()}}, {"next_cursor", 3}}));
  EXPECT_FALSE(billing::PurchaseHistory::read(json{{"next_cursor", "x"}}));
}

// The path must end exactly in "/vpn/config", with nothing after it, and be longer than that
// suffix, so "/vpn/config" (11 characters) passes.
TEST(Supported, OnlyServicesWhosePathEndsInVpnConfig) {
  EXPECT_TRUE(billing::supported_path("/vpn/config"));
  EXPECT_TRUE(billing::supported_path("/api/vpn/config"));
  EXPECT_FALSE(billing::supported_path("/vpn/config/"));
  EXPECT_FALSE(billing::supported_path("/vpn/configs"));
  EXPECT_FALSE(billing::supported_path("/vpn/profile"));
  EXPECT_FALSE(billing::supported_path("vpn/config"));  // 10 characters: not longer than 10
  EXPECT_FALSE(billing::supported_path(""));
}

// Form encoding: a space becomes "+", "&", "=" and "/" are percent-escaped, and "é" becomes its
// two UTF-8 bytes %C3%A9; an empty cursor still adds "?before=", and only nullopt leaves the query
// off.
TEST(HistoryPath, CursorIsFormEncoded) {
  EXPECT_EQ(billing::history_path(std::nullopt), "history");
  EXPECT_EQ(billing::history_path("pay-16"), "history?before=pay-16");
  EXPECT_EQ(billing::history_path("a b&c=d/é"), "history?before=a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(billing::history_path(""), "history?before=");
}

// The message string is used when present; in "line\nbreak\x01" the newline becomes one space and
// the trailing control byte disappears, text that is blank after this falls back to the fixed
// sentence, and 500 characters are cut to 160 plus "…".
TEST(Refusal, MessageTextElseTheFixedSentence) {
  EXPECT_EQ(billing::refusal(json{{"message", "Payments are paused."}}), "Payments are paused.");
  EXPECT_EQ(billing::refusal(json{{"message", 5}}), "The billing request was refused.");
  EXPECT_EQ(billing::refusal(json::array()), "The billing request was refused.");
  EXPECT_EQ(billing::refusal(json{{"message", "line\nbreak\x01"}}), "line break");
  for (const char* blank : {"", "\n", " \t\x01 "}) {
    EXPECT_EQ(billing::refusal(json{{"message", blank}}), "The billing request was refused.") << '"' << blank << '"';
  }
  const std::string summary = billing::refusal(json{{"message", std::string(500, 'x')}});
  EXPECT_EQ(summary, std::string(160, 'x') + "…");
}

// Only the lowercase names "public" and "testnet" are known; the hash must be exactly 64 hex
// digits, so 63, 65, a "g" or path characters are refused, and an uppercase hash is lowercased in
// the link.
TEST(ExplorerLink, OnlyKnownNetworksAndWholeHashes) {
  const std::string hash(64, 'A');
  EXPECT_EQ(billing::stellar_expert_url("public", hash),
            "https://stellar.expert/explorer/public/tx/" + std::string(64, 'a'));
  EXPECT_EQ(billing::stellar_expert_url("testnet", std::string(64, '0')),
            "https://stellar.expert/explorer/testnet/tx/" + std::string(64, '0'));
  EXPECT_FALSE(billing::stellar_expert_url("public", std::string(63, 'a')));
  EXPECT_FALSE(billing::stellar_expert_url("public", std::string(65, 'a')));
  EXPECT_FALSE(billing::stellar_expert_url("Public", hash));
  EXPECT_FALSE(billing::stellar_expert_url("futurenet", hash));
  EXPECT_FALSE(billing::stellar_expert_url("public", std::string(63, 'a') + "g"));
  EXPECT_FALSE(billing::stellar_expert_url("public", std::string(60, 'a') + "/../"));
}

TEST(Checkout, OnlyTheServicesOwnCheckoutPage) {
  api::providers::ConfigServiceEntry e;
  e.provider = "corp";
  e.url = "https://vpn.example.com/vpn/config";
  const auto service = vpn::ConfigService::from_entry(e).value();
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://vpn.example.com/billing/checkout#ticket=abc", true},
      {"https://VPN.example.com:443/billing/checkout#ticket=abc", true},
      {"https://vpn.example.com/billing/checkout#ticket=", true},
      {"https://vpn.example.com:8443/billing/checkout#ticket=abc", false},
      {"http://vpn.example.com/billing/checkout#ticket=abc", false},
      {"https://evil.example/billing/checkout#ticket=abc", false},
      {"https://vpn.example.com.evil.example/billing/checkout#ticket=abc", false},
      {"https://user:pw@vpn.example.com/billing/checkout#ticket=abc", false},
      {"https://user@vpn.example.com/billing/checkout#ticket=abc", false},
      {"https://vpn.example.com/billing/checkout?x=1#ticket=abc", false},
      {"https://vpn.example.com/billing/checkout?#ticket=abc", false},
      {"https://vpn.example.com/billing/checkout", false},
      {"https://vpn.example.com/billing/checkout#", false},
      {"https://vpn.example.com/billing/checkout#tick=abcdef", false},
      {"https://vpn.example.com/billing/checkout/#ticket=abc", false},
      {"https://vpn.example.com/billing/../billing/checkout#ticket=abc", false},
      {"javascript:alert(1)//#ticket=abc", false},
      {"file:///billing/checkout#ticket=abc", false},
      {"/billing/checkout#ticket=abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(billing::checkout_allowed(c.url, service), c.ok);
  }
}

// Fifty keys, each 32 characters from the URL-safe base64 alphabet; a set of size 50 means none
// repeated in this sample.
TEST(IdempotencyKey, ThirtyTwoUrlSafeCharactersFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto key = billing::idempotency_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(key->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(*key);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// A new controller is at generation 0; continue_current does nothing before any status is known,
// reset returns the new generation (1) that the snapshot then shows, and review leaves continued
// false.
TEST(ControllerFlags, ContinueOnlyWithoutARequiredSelection) {
  billing::Controller c;
  EXPECT_EQ(c.generation(), 0u);
  c.continue_current();
  EXPECT_FALSE(c.snapshot().continued) << "no status yet";
  EXPECT_EQ(c.reset(), 1u);
  EXPECT_EQ(c.snapshot().generation, 1u);
  c.review();
  EXPECT_FALSE(c.snapshot().continued);
}

}  // namespace
