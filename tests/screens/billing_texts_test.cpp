// The plans and purchases screens' texts: money and date formats, the plan
// cards' contents and buttons, the note under the carousel, and receipts.
#include <gtest/gtest.h>

#include "screens/billing_texts.hpp"

namespace {

using namespace screens;
using namespace screens::plans;

// Builds the decimal text by prepending the lowest digit on each pass. The do-while emits one
// digit even for zero, so 0 prints as "0". Atomic must hold more than 64 bits, since the cases
// below expect 27-digit results.
std::string digits(Atomic v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v > 0);
  return s;
}

// price_text works on the text, not on a parsed number. Zeros are trimmed only after a dot, so
// "120" and "100" keep theirs. A dot left with nothing after it goes too, which turns "12.00" into
// "12" and "10." into "10". An integer part above the 64-bit range passes through untouched.
TEST(PriceText, DropsTrailingZerosOnlyAfterADot) {
  const std::pair<const char*, const char*> cases[] = {
      {"12.50", "12.5"}, {"12.00", "12"},  {"120", "120"},       {"100", "100"},
      {"0", "0"},        {"0.0", "0"},     {"0.000000", "0"},    {"10.", "10"},
      {"", ""},          {".50", ".5"},    {"1.2345678901", "1.2345678901"},
      {"18446744073709551615.10", "18446744073709551615.1"},
  };
  // Streaming the input into the failure message shows which case failed.
  for (const auto& [in, out] : cases) EXPECT_EQ(price_text(in), out) << in;
}

// atomic_units scales by ten to the seventh power. For example "1" gives 10,000,000, "1.5" gives
// 15,000,000 and "0.0000001" gives 1. Leading zeros add nothing, so "007.10" gives 71,000,000.
TEST(AtomicUnits, DigitsAndAtMostSevenDecimals) {
  const std::pair<const char*, const char*> good[] = {
      {"0", "0"},
      {"1", "10000000"},
      {"1.", "10000000"},
      {"1.5", "15000000"},
      {"0.0000001", "1"},
      {"12.3456789", "123456789"},
      {"007.10", "71000000"},
      {"18446744073709551615", "184467440737095516150000000"},
      {"18446744073709551615.9999999", "184467440737095516159999999"},
  };
  for (const auto& [in, out] : good) {
    const auto v = atomic_units(in);
    // ASSERT stops this case before *v would dereference an empty result.
    ASSERT_TRUE(v) << in;
    EXPECT_EQ(digits(*v), out) << in;
  }
  // Every form outside plain ASCII digits with an optional dot and at most seven decimals is
  // rejected. That covers a leading dot, signs, eight decimals, exponents, separators, spaces, two
  // dots, hex, an integer part one above the 64-bit maximum, and a non-ASCII character.
  for (const char* bad : {"", ".5", "-1", "+1", "1.23456789", "1e5", "1,000", " 1", "1 ", "1..2", "0x10",
                          "18446744073709551616", "99999999999999999999999", "١"}) {
    EXPECT_FALSE(atomic_units(bad)) << bad;
  }
}

// The number of decimals follows the unrounded value. Below 10 it shows two, below 100 one, and
// from 100 up none, with thousands separators. Rounding can carry past that band: 9.995 becomes
// "10.00" and 99.95 becomes "100.0". The value 9.9949999 still gives "9.99", so the rounding is
// exact decimal.
TEST(XlmText, RoundsHalfUpByMagnitude) {
  const std::pair<const char*, const char*> cases[] = {
      {"1234.5678", "1,235"}, {"45.678", "45.7"},  {"0.004", "0.00"},    {"0.005", "0.01"},
      {"9.995", "10.00"},     {"9.9949999", "9.99"}, {"99.95", "100.0"}, {"100", "100"},
      {"0", "0.00"},          {"1234567.5", "1,234,568"},
      {"18446744073709551615.9999999", "18,446,744,073,709,551,616"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xlm_text(in), out) << in;
  // Eight decimals are refused here, as in atomic_units, and so is any text that isn't a number.
  EXPECT_FALSE(xlm_text("45.67812345"));
  EXPECT_FALSE(xlm_text("about 4"));
}

TEST(MonthlyEquivalent, CentsRoundedHalfUp) {
  EXPECT_EQ(monthly_equivalent("10", 12), "about 0.83 USDC/mo");
  EXPECT_EQ(monthly_equivalent("20", 24), "about 0.83 USDC/mo");
  EXPECT_EQ(monthly_equivalent("120", 12), "about 10.00 USDC/mo");
  EXPECT_EQ(monthly_equivalent("0.06", 12), "about 0.01 USDC/mo");  // 0.5 cents rounds up
  EXPECT_EQ(monthly_equivalent("0.05", 12), "about 0.00 USDC/mo");
  EXPECT_EQ(monthly_equivalent("5.5", 1), "about 5.50 USDC/mo");
  EXPECT_EQ(monthly_equivalent("0", 24), "about 0.00 USDC/mo");
  // The largest 64-bit integer part still formats, with two decimals added.
  EXPECT_EQ(monthly_equivalent("18446744073709551615", 1), "about 18446744073709551615.00 USDC/mo");
  // Terms other than those accepted here (1, 12, 24) give no text, as does a price that isn't a
  // number.
  EXPECT_FALSE(monthly_equivalent("10", 6));
  EXPECT_FALSE(monthly_equivalent("ten", 12));
}

// 86,399 is the last second of the first day. The other cases cover a leap day in a century year
// divisible by 400, the start of March in a century year that isn't a leap year, and the last
// second of the largest four-digit year.
TEST(DayText, UtcCivilDates) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1 Jan 1970"},          {86'399, "1 Jan 1970"},       {951'782'400, "29 Feb 2000"},
      {1'767'225'600, "1 Jan 2026"}, {1'798'761'599, "31 Dec 2026"}, {4'107'542'400, "1 Mar 2100"},
      {253'402'300'799, "31 Dec 9999"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(day_text(t), text) << t;
  // Only some non-empty text is required for the largest input.
  EXPECT_FALSE(day_text(UINT64_MAX).empty());
}

// tier_name maps unknown ids to "Free". rank is case-sensitive, so "PLUS" ranks 0 like an unknown
// tier.
TEST(Tiers, NamesAndRanks) {
  EXPECT_EQ(tier_name("pro"), "Pro");
  EXPECT_EQ(tier_name("enterprise"), "Free");
  EXPECT_EQ(rank("plus"), 2);
  EXPECT_EQ(rank("PLUS"), 0);
  EXPECT_EQ(segment_label(12), "12 months");
  EXPECT_EQ(term_text(24), "per 24 months");
}

// ---- cards and notes -----------------------------------------------------------

billing::Offer offer(const std::string& tier, int months, const std::string& price, bool available = true) {
  billing::Offer o;
  // The id joins tier and term with a dash, which is the form the BuyPlan actions below expect,
  // such as "basic-12".
  o.id = tier + "-" + std::to_string(months);
  o.tier = tier;
  o.term_months = months;
  o.price_usdc = price;
  // Every offer carries the same estimate and byte allowances. The XLM line and the 1.5 GB and 45
  // GB features on paid cards come from here.
  o.xlm_estimate = "45.678";
  o.available = available;
  o.daily_bytes = 1'500'000'000;
  o.monthly_bytes = 45'000'000'000;
  return o;
}

billing::Snapshot snapshot(const std::string& tier = "free") {
  billing::Snapshot s;
  billing::Status st;
  st.catalog.enabled = true;
  st.catalog.payments_enabled = true;
  st.catalog.network = "testnet";
  // There is no plus offer for 24 months, so that card falls back to the built-in table. The pro
  // 24-month offer exists but is unavailable.
  st.catalog.offers = {offer("basic", 1, "2.00"), offer("basic", 12, "10.00"), offer("plus", 1, "5.50"),
                       offer("pro", 24, "240", false)};
  st.tier = tier;
  // The snapshot holds a status with a free tier and no holdings or pending purchase; the tests
  // below add those case by case.
  st.selection_required = true;
  s.status = st;
  return s;
}

constexpr std::uint64_t kNow = 1'767'225'600;  // 1 Jan 2026

TEST(Card, PricesAllowancesAndFeatures) {
  const auto s = snapshot();
  // The price "10.00" goes through price_text and becomes "10". The estimate "45.678" becomes
  // "45.7" through xlm_text.
  Card c = card(s, "basic", 12, kNow);
  EXPECT_EQ(c.price, "10");
  EXPECT_EQ(c.term, "per 12 months");
  // The features come in a fixed order: daily cap, monthly cap, tunnel, then the payment line.
  EXPECT_EQ(c.features[0], "1.5 GB per day");
  EXPECT_EQ(c.features[1], "45 GB per month");
  EXPECT_EQ(c.features[2], "WireGuard tunnel");
  EXPECT_EQ(c.features[3], "Or about 45.7 XLM at today's rate");
  EXPECT_FALSE(c.badge);
  EXPECT_EQ(c.cta.kind, Cta::Kind::Action);
  EXPECT_EQ(c.cta.label, "Get Basic · 10 USDC");
  EXPECT_EQ(c.cta.action, Action(action::BuyPlan{"basic-12"}));

  // The free card takes its allowances from the built-in values, not from an offer. Its button
  // goes straight to choosing the free plan.
  c = card(s, "free", 1, kNow);
  EXPECT_EQ(c.price, "0");
  EXPECT_EQ(c.term, "forever");
  EXPECT_EQ(c.features[0], "500 MB per day");
  EXPECT_EQ(c.features[1], "15 GB per month");
  EXPECT_EQ(c.features[3], "No wallet needed");
  EXPECT_EQ(c.badge, (Badge{"No payment", {110, 231, 183}}));
  EXPECT_EQ(c.cta.label, "Continue with Free");
  EXPECT_EQ(c.cta.action, Action(action::ChooseFreePlan{}));

  // No offer for the term: the built-in table, and no checkout.
  c = card(s, "plus", 24, kNow);
  // With no matching offer, both price and allowances come from the built-in table. The button
  // becomes a locked label.
  EXPECT_EQ(c.price, "100");
  EXPECT_EQ(c.features[0], "10 GB per day");
  EXPECT_EQ(c.features[3], "Pay in USDC or XLM");
  EXPECT_EQ(c.cta.kind, Cta::Kind::Label);
  EXPECT_TRUE(c.cta.padlock);
  EXPECT_EQ(c.cta.label, "Checkout unavailable");

  c = card(s, "pro", 24, kNow);  // an offer that is not available
  EXPECT_EQ(c.badge, (Badge{"Most data", {199, 210, 254}}));
  EXPECT_EQ(c.cta.label, "Checkout unavailable");
  // The price comes from the offer even though the offer is unavailable.
  EXPECT_EQ(c.price, "240");
}

TEST(Card, ButtonsByStatus) {
  // A snapshot with no status still renders. The free button is then only a label, and pro takes
  // its monthly price of 12 from the built-in table.
  billing::Snapshot none;
  EXPECT_EQ(card(none, "free", 1, kNow).cta.label, "Continue with Free");
  EXPECT_EQ(card(none, "free", 1, kNow).cta.kind, Cta::Kind::Label);
  EXPECT_TRUE(card(none, "pro", 1, kNow).cta.padlock);
  EXPECT_EQ(card(none, "pro", 1, kNow).price, "12");

  billing::Snapshot busy = snapshot();
  busy.busy = true;
  // While busy, the free card and paid cards show different wording. The padlock is off and there
  // is no action.
  EXPECT_EQ(card(busy, "free", 1, kNow).cta, (Cta{Cta::Kind::Busy, "Saving your plan…", {}, false}));
  EXPECT_EQ(card(busy, "basic", 1, kNow).cta.label, "Opening secure checkout…");

  // A plus holder: free continues with Plus; plus continues; basic's holding runs underneath.
  billing::Snapshot plus = snapshot("plus");
  // Plus began 10 s ago and ends in 30 days, with its own monthly cap. Basic starts one day after
  // kNow and ends 60 days after it, with its own daily cap.
  plus.status->holdings = {{"plus", kNow - 10, kNow + 86'400 * 30, std::nullopt, 999'000'000'000},
                           {"basic", kNow + 86'400, kNow + 86'400 * 60, 7, std::nullopt}};
  EXPECT_EQ(card(plus, "free", 1, kNow).cta.label, "Continue with Plus");
  EXPECT_EQ(card(plus, "free", 1, kNow).cta.action, Action(action::ContinueCurrentPlan{}));
  Card c = card(plus, "plus", 1, kNow);
  EXPECT_EQ(c.cta.label, "Continue with Plus");
  EXPECT_EQ(c.cta.action, Action(action::ContinueCurrentPlan{}));
  EXPECT_EQ(c.badge, (Badge{"Active", {110, 231, 183}}));
  // A held tier's card shows the holding's allowance, not the offer's.
  EXPECT_EQ(c.monthly, 999'000'000'000u) << "the holding's allowance";
  c = card(plus, "basic", 1, kNow);
  // The queued holding's button names its start, one day after kNow.
  EXPECT_EQ(c.cta.label, "Starts 2 Jan 2026");
  EXPECT_EQ(c.badge->text, "Queued");
  EXPECT_EQ(c.daily, 7u);
  // Two days on, basic has started, so the label names its end at kNow plus 60 days.
  EXPECT_EQ(card(plus, "basic", 1, kNow + 86'400 * 2).cta.label, "Active until 2 Mar 2026");

  billing::Snapshot pending = snapshot();
  // A pending purchase redirects every paid card to that offer's checkout. This holds even at 12
  // months, where plus has no offer.
  pending.status->pending_purchase = billing::PendingPurchase{"plus-1"};
  for (const char* tier : {"basic", "plus", "pro"}) {
    EXPECT_EQ(card(pending, tier, 12, kNow).cta.action, Action(action::BuyPlan{"plus-1"})) << tier;
    EXPECT_EQ(card(pending, tier, 12, kNow).cta.label, "View pending payment");
  }

  billing::Snapshot closed = snapshot();
  closed.status->catalog.payments_enabled = false;
  EXPECT_EQ(card(closed, "basic", 1, kNow).cta.label, "Checkout unavailable");

  // A failed poll makes every button inert, without a padlock.
  billing::Snapshot failed = plus;
  // This copies the plus holder's snapshot, so the holdings stay but the error takes precedence.
  failed.error = "The plan response was invalid.";
  for (const char* tier : {"free", "basic", "plus", "pro"}) {
    const Card f = card(failed, tier, 1, kNow);
    EXPECT_NE(f.cta.kind, Cta::Kind::Action) << tier;
  }
  // The held tier keeps its wording but as a plain label with no action.
  EXPECT_EQ(card(failed, "plus", 1, kNow).cta, (Cta{Cta::Kind::Label, "Continue with Plus", {}, false}));
  billing::Snapshot failed_free = snapshot();
  failed_free.error = "x";
  // Without a holding, a paid card under an error shows the unavailable wording.
  EXPECT_EQ(card(failed_free, "basic", 1, kNow).cta.label, "Checkout unavailable");
}

// Each later case adds a condition that wins over the earlier texts. The offer texts give way to
// holdings, holdings to a pending purchase, and everything to an error.
TEST(Note, FirstMatchWins) {
  billing::Snapshot s = snapshot();
  // An empty snapshot means no status has arrived yet.
  EXPECT_EQ(note(billing::Snapshot{}, "plus", 1, kNow).text, "Checking plans with the VPN service…");
  EXPECT_EQ(note(s, "free", 1, kNow).text, "No payment needed · account-bound access");
  EXPECT_EQ(note(s, "basic", 1, kNow).text, "Testnet assets · no auto-renewal");
  // At 12 months the note inserts monthly_equivalent("10", 12), which is 0.83.
  EXPECT_EQ(note(s, "basic", 12, kNow).text, "Testnet assets · about 0.83 USDC/mo · no auto-renewal");
  // Only "public" switches from the testnet wording.
  s.status->catalog.network = "public";
  EXPECT_EQ(note(s, "basic", 1, kNow).text, "Prepaid · no auto-renewal");

  // The pro offer is unavailable, so the note carries a link that chooses the free plan.
  Note n = note(s, "pro", 24, kNow);
  EXPECT_EQ(n.text, "Paid checkout isn't open yet · ");
  EXPECT_EQ(n.link, "Use Free for now");
  EXPECT_EQ(n.action, Action(action::ChooseFreePlan{}));

  billing::Snapshot plus = snapshot("plus");
  plus.status->holdings = {{"plus", kNow - 10, kNow + 86'400 * 30, std::nullopt, std::nullopt},
                           {"basic", kNow + 86'400, kNow + 86'400 * 60, std::nullopt, std::nullopt}};
  // These texts follow from the holdings set just above: plus active until kNow plus 30 days,
  // basic starting one day later.
  EXPECT_EQ(note(plus, "free", 1, kNow).text, "Free applies once your paid plans end");
  EXPECT_EQ(note(plus, "plus", 1, kNow).text, "Plus until 31 Jan 2026 · buy it again once it ends");
  EXPECT_EQ(note(plus, "basic", 1, kNow).text, "Basic is queued · it starts 2 Jan 2026");
  // Three days on, basic is active but ranks below plus, so plus's caps apply.
  EXPECT_EQ(note(plus, "basic", 1, kNow + 86'400 * 3).text, "Basic runs underneath · Plus's larger caps apply");
  n = note(plus, "pro", 24, kNow);
  // For a plus holder, the fallback link keeps the current plan instead of choosing Free.
  EXPECT_EQ(n.link, "Keep Plus");
  EXPECT_EQ(n.action, Action(action::ContinueCurrentPlan{}));

  billing::Snapshot basic = snapshot("basic");
  basic.status->holdings = {{"basic", kNow - 10, kNow + 86'400, std::nullopt, std::nullopt}};
  // A higher-ranked tier starts at once over a lower-ranked holding.
  EXPECT_EQ(note(basic, "plus", 1, kNow).text, "Starts at once · Basic keeps running underneath");
  billing::Snapshot pro = snapshot("pro");
  pro.status->holdings = {{"pro", kNow - 10, kNow + 86'400 * 10, std::nullopt, std::nullopt}};
  // A lower-ranked tier would start when the pro holding ends, 10 days after kNow.
  EXPECT_EQ(note(pro, "basic", 1, kNow).text, "Would start 11 Jan 2026, after your larger plan");

  s.status->pending_purchase = billing::PendingPurchase{"basic-1"};
  EXPECT_EQ(note(s, "plus", 1, kNow).text, "Your payment is being checked · another payment is blocked");
  s.error = "Billing is off for your team.";
  EXPECT_EQ(note(s, "plus", 1, kNow).text, "Billing is off for your team.");
  // The error note drops the link.
  EXPECT_FALSE(note(s, "plus", 1, kNow).link);
}

// ---- receipts ----------------------------------------------------------------------

billing::Purchase purchase() {
  billing::Purchase p;
  p.payment_id = "pay-1";
  p.tier = "plus";
  p.term_months = 1;
  p.price_usdc = "5.50";
  p.pay_asset = "XLM";
  p.network = "testnet";
  // The hash is 64 characters, so short_hash has to shorten it.
  p.transaction_hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";
  p.payment_status = "credited";
  p.confirmed_at = "2026-01-02 10:00:00 UTC";
  return p;
}

TEST(Receipt, Texts) {
  billing::Purchase p = purchase();
  // One month reads "Monthly"; other terms read as a count of months.
  EXPECT_EQ(purchases::title(p), "Plus · Monthly");
  p.term_months = 12;
  EXPECT_EQ(purchases::title(p), "Plus · 12 months");
  // Only the date part of a timestamp is shown. Text that isn't a timestamp appears as is, as seen
  // further down.
  EXPECT_EQ(purchases::date(p), "2026-01-02");
  EXPECT_EQ(purchases::price(p), "5.5 USDC");
  EXPECT_EQ(purchases::network(p), "Stellar Testnet · XLM");
  p.network = "public";
  p.pay_asset = "USDC";
  // "public" maps to Mainnet, and every other network, including "futurenet", to Testnet.
  EXPECT_EQ(purchases::network(p), "Stellar Mainnet · USDC");
  p.network = "futurenet";
  EXPECT_EQ(purchases::network(p), "Stellar Testnet · USDC");
  // The first and last eight characters are kept around an ellipsis.
  EXPECT_EQ(purchases::short_hash(p.transaction_hash), "01234567…89ABCDEF");
  EXPECT_EQ(purchases::short_hash("abc"), "abc");
  // A 64-byte string holding a two-byte character is left whole, so the cut isn't decided by byte
  // count alone.
  EXPECT_EQ(purchases::short_hash(std::string(62, 'a') + "é"), std::string(62, 'a') + "é");
  p.confirmed_at = "yesterday";
  EXPECT_EQ(purchases::date(p), "yesterday");

  // Covers needs both a start and an end.
  EXPECT_FALSE(purchases::covers(p));
  p.starts_at = "2026-01-02 10:00:00 UTC";
  EXPECT_FALSE(purchases::covers(p)) << "only a start";
  p.ends_at = "2026-02-01 10:00:00 UTC";
  const auto c = purchases::covers(p);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->text, "2026-01-02 → 2026-02-01");
  // The visible text shows dates only; the hover text keeps the full stamps, one per line.
  EXPECT_EQ(c->hover, "Starts: 2026-01-02 10:00:00 UTC\nEnds: 2026-02-01 10:00:00 UTC");
}

TEST(Receipt, VerificationAndAccess) {
  struct Case {
    const char* payment;
    std::optional<std::string> access;
    const char* verification;
    const char* shown;
  };
  // An extra payment needs review whatever the access. A pending payment stays "Awaiting credit"
  // even when access is active. A credited payment shows its access status, and missing or unknown
  // access falls back to "Credited".
  const Case cases[] = {
      {"extra_payment", "active", "Needs review", "Extra payment · needs review"},
      {"extra_payment", std::nullopt, "Needs review", "Extra payment · needs review"},
      {"pending", "active", "Verified", "Awaiting credit"},
      {"credited", "active", "Verified", "Active"},
      {"credited", "queued", "Verified", "Queued after current access"},
      {"credited", "expired", "Verified", "Expired"},
      {"credited", "revoked", "Verified", "Access revoked"},
      {"credited", std::nullopt, "Verified", "Credited"},
      {"credited", "paused", "Verified", "Credited"},
  };
  for (const Case& c : cases) {
    billing::Purchase p = purchase();
    p.payment_status = c.payment;
    p.access_status = c.access;
    EXPECT_EQ(purchases::verification(p).text, c.verification) << c.payment;
    EXPECT_EQ(purchases::access(p), c.shown) << c.payment << " " << c.access.value_or("-");
  }
  billing::Purchase p = purchase();
  p.payment_status = "extra_payment";
  // The needs-review verification also carries its own amber colour.
  EXPECT_EQ(purchases::verification(p).colour, (Rgb{245, 185, 113}));
}

}  // namespace
