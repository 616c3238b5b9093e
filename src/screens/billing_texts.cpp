/*
 * Turns billing snapshots and purchase records into the text, badge colours and button choices of
 * the plan and purchase screens. Prices arrive as decimal strings and are parsed into integer
 * units of 10^-7, so conversion and rounding use no floating point. `card` and `note` read one
 * snapshot and one tier through fixed orders of checks, falling back to built-in caps and prices
 * when the service sent no offer. A card's action button becomes a plain label whenever the last
 * status request failed. The purchases helpers each format one field of a purchase row.
 */
#include "screens/billing_texts.hpp"

#include <chrono>

namespace screens::plans {

namespace {

constexpr Rgb kLavender{199, 210, 254};
constexpr Rgb kGreen{110, 231, 183};
constexpr Atomic kUnit = 10'000'000;  // atomic units per whole coin

// Fallback caps in bytes, plus price strings per term, used when the service sent no offer or no
// free catalogue caps.
struct BuiltIn {
  std::uint64_t daily;
  std::uint64_t monthly;
  std::array<const char*, 3> prices;  // 1, 12, 24 months
};

// Unknown tiers rank 0 and so fall back to the free figures.
const BuiltIn& built_in(std::string_view tier) {
  static const BuiltIn kFree{500'000'000, 15'000'000'000, {"0", "0", "0"}};
  static const BuiltIn kBasic{1'500'000'000, 45'000'000'000, {"2", "10", "20"}};
  static const BuiltIn kPlus{10'000'000'000, 300'000'000'000, {"5", "50", "100"}};
  static const BuiltIn kPro{30'000'000'000, 900'000'000'000, {"12", "120", "240"}};
  switch (rank(tier)) {
    case 1:
      return kBasic;
    case 2:
      return kPlus;
    case 3:
      return kPro;
    default:
      return kFree;
  }
}

// An index into `BuiltIn::prices`; any term other than 12 or 24 months uses the monthly price.
std::size_t term_index(int months) {
  if (months == 12) return 1;
  if (months == 24) return 2;
  return 0;
}

// Prepends one digit per division by 10; zero is handled first because the loop would emit nothing
// for it.
std::string to_digits(Atomic v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// Left-pads with zeros to `width`, so 5 at width 2 gives "05"; longer numbers are left whole.
std::string padded(Atomic v, int width) {
  std::string s = to_digits(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

Atomic pow10(int n) {
  Atomic v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

bool is_free(std::string_view tier) { return tier == "free"; }

// The offer a paid card may sell: the catalogue, the payments and the offer
// are all open, and it has an id to send back.
bool buyable(const billing::Status& s, const billing::Offer* offer) {
  return offer != nullptr && s.catalog.enabled && s.catalog.payments_enabled && offer->available &&
         !offer->id.empty();
}

}  // namespace

// Anything but basic, plus or pro, free included, ranks 0.
int rank(std::string_view tier) {
  if (tier == "basic") return 1;
  if (tier == "plus") return 2;
  if (tier == "pro") return 3;
  return 0;
}

std::string_view segment_label(int months) {
  if (months == 12) return "12 months";
  if (months == 24) return "24 months";
  return "Monthly";
}

std::string_view term_text(int months) {
  if (months == 12) return "per 12 months";
  if (months == 24) return "per 24 months";
  return "per month";
}

// Without a dot the string is returned as is, so "100" keeps its zeros. With a dot, trailing zeros
// and then the dot are removed: "10.50" gives "10.5" and "10.00" gives "10".
std::string price_text(std::string_view decimal) {
  if (decimal.find('.') == std::string_view::npos) return std::string(decimal);
  while (!decimal.empty() && decimal.back() == '0') decimal.remove_suffix(1);
  while (!decimal.empty() && decimal.back() == '.') decimal.remove_suffix(1);
  return std::string(decimal);
}

// Parses a non-negative decimal into units of 10^-7 using integers only. The whole part needs at
// least one digit, so ".5" fails; the fraction may have at most seven digits. Any non-digit fails.
// "2.5" gives whole 2 and fraction 5 scaled by 10^6, for a total of 25'000'000.
std::optional<Atomic> atomic_units(std::string_view decimal) {
  const std::size_t dot = decimal.find('.');
  const std::string_view whole = decimal.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : decimal.substr(dot + 1);
  if (whole.empty() || fraction.size() > 7) return std::nullopt;
  Atomic integer = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    integer = integer * 10 + static_cast<Atomic>(c - '0');
    if (integer > UINT64_MAX) return std::nullopt;
  }
  Atomic frac = 0;
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    frac = frac * 10 + static_cast<Atomic>(c - '0');
  }
  frac *= pow10(7 - static_cast<int>(fraction.size()));
  return integer * kUnit + frac;
}

// Shows 2 decimals under 10 whole coins, 1 under 100 and none above that, rounding half up.
// "12.3456789" is 123'456'789 units, so d is 1, step is 10^6 and r is 123. The text is then 12
// passed through `grouped`, followed by ".3".
std::optional<std::string> xlm_text(std::string_view estimate) {
  const std::optional<Atomic> v = atomic_units(estimate);
  if (!v) return std::nullopt;
  const int d = *v < 100'000'000 ? 2 : *v < 1'000'000'000 ? 1 : 0;
  const Atomic step = pow10(7 - d);
  const Atomic r = (*v + step / 2) / step;
  std::string out = grouped(to_digits(r / pow10(d)));
  if (d > 0) out += "." + padded(r % pow10(d), d);
  return out;
}

std::optional<std::string> monthly_equivalent(std::string_view price_usdc, int months) {
  if (months != 1 && months != 12 && months != 24) return std::nullopt;
  const std::optional<Atomic> c = atomic_units(price_usdc);
  if (!c) return std::nullopt;
  const Atomic m = static_cast<Atomic>(months);
  const Atomic cents = (*c * 100 + m * 5'000'000) / (m * 10'000'000);
  return "about " + to_digits(cents / 100) + "." + padded(cents % 100, 2) + " USDC/mo";
}

// Formats the whole UTC day of a Unix time as day number, short month name and year.
std::string day_text(std::uint64_t seconds) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = static_cast<std::int64_t>(seconds / 86'400) + 719'468;
  const std::int64_t era = z / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // `mp` counts months starting from March, so mp 10 and 11 become months 1 and 2, which belong to
  // the next calendar year; hence the increment below.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return std::to_string(d) + " " + kMonths[m - 1] + " " + std::to_string(y);
}

// Current Unix time in seconds; a clock set before the epoch yields 0 rather than wrapping.
std::uint64_t wall_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Builds one plan card. The free card uses the catalogue caps when sent; a paid tier uses its
// offer, else the built-in figures. A holding of this tier then overrides each cap it sets.
Card card(const billing::Snapshot& snapshot, std::string_view tier, int months, std::uint64_t now) {
  const billing::Status* s = snapshot.status ? &*snapshot.status : nullptr;
  const bool free = is_free(tier);
  // A free card never looks up an offer, and a missing status leaves both pointers null.
  const billing::Offer* offer = (s != nullptr && !free) ? s->offer(tier, months) : nullptr;
  const billing::Holding* holding = s != nullptr ? s->holding(tier) : nullptr;
  const BuiltIn& fixed = built_in(tier);

  Card c;
  c.tier = std::string(tier);
  if (free) {
    c.price = "0";
    c.daily = (s != nullptr && s->catalog.free_daily_bytes) ? *s->catalog.free_daily_bytes : fixed.daily;
    c.monthly = (s != nullptr && s->catalog.free_monthly_bytes) ? *s->catalog.free_monthly_bytes : fixed.monthly;
  } else if (offer != nullptr) {
    c.price = price_text(offer->price_usdc);
    c.daily = offer->daily_bytes;
    c.monthly = offer->monthly_bytes;
  } else {
    c.price = fixed.prices[term_index(months)];
    c.daily = fixed.daily;
    c.monthly = fixed.monthly;
  }
  if (holding != nullptr) {
    if (holding->daily_bytes) c.daily = holding->daily_bytes;
    if (holding->monthly_bytes) c.monthly = holding->monthly_bytes;
  }

  // The XLM wording replaces the default only when the offer has an estimate that parses.
  std::string payment = "Pay in USDC or XLM";
  if (free) {
    payment = "No wallet needed";
  } else if (offer != nullptr && offer->xlm_estimate) {
    if (auto xlm = xlm_text(*offer->xlm_estimate)) payment = "Or about " + *xlm + " XLM at today's rate";
  }
  c.features = {cap(c.daily) + " per day", cap(c.monthly) + " per month", "WireGuard tunnel", payment};
  c.term = free ? "forever" : std::string(term_text(months));

  if (holding != nullptr) {
    // A holding that has not started yet is Queued; otherwise it is Active.
    c.badge = now < holding->starts_at ? Badge{"Queued", kLavender} : Badge{"Active", kGreen};
  } else if (free) {
    c.badge = Badge{"No payment", kGreen};
  } else if (tier == "pro") {
    c.badge = Badge{"Most data", kLavender};
  }

  auto label = [](std::string text, bool padlock) {
    Cta cta;
    cta.kind = Cta::Kind::Label;
    cta.label = std::move(text);
    cta.padlock = padlock;
    return cta;
  };
  auto action = [](std::string text, Action a) {
    Cta cta;
    cta.kind = Cta::Kind::Action;
    cta.label = std::move(text);
    cta.action = std::move(a);
    return cta;
  };
  // The first matching branch picks the button: no status, then a request in flight, the free
  // card, a holding of another tier, a holding of this tier, a pending payment, an open offer, and
  // finally a padlocked label.
  if (s == nullptr) {
    c.cta = free ? label("Continue with Free", false) : label("Checkout unavailable", true);
  } else if (snapshot.busy) {
    c.cta.kind = Cta::Kind::Busy;
    c.cta.label = free ? "Saving your plan…" : "Opening secure checkout…";
  } else if (free) {
    const std::string text = "Continue with " + std::string(tier_name(s->tier));
    c.cta = s->tier == "free" ? action(text, action::ChooseFreePlan{}) : action(text, action::ContinueCurrentPlan{});
  } else if (holding != nullptr && tier != s->tier) {
    c.cta = label(now < holding->starts_at ? "Starts " + day_text(holding->starts_at)
                                           : "Active until " + day_text(holding->ends_at),
                  false);
  } else if (holding != nullptr) {
    c.cta = action("Continue with " + std::string(tier_name(tier)), action::ContinueCurrentPlan{});
  } else if (s->pending_purchase) {
    // While a payment is pending, every paid card without a holding points to that payment's
    // offer.
    c.cta = action("View pending payment", action::BuyPlan{s->pending_purchase->offer_id});
  } else if (buyable(*s, offer) && !snapshot.error) {
    c.cta = action("Get " + std::string(tier_name(tier)) + " · " + price_text(offer->price_usdc) + " USDC",
                   action::BuyPlan{offer->id});
  } else {
    c.cta = label("Checkout unavailable", true);
  }
  // Nothing can be bought or continued while the last status request failed.
  if (snapshot.error && c.cta.kind == Cta::Kind::Action) c.cta = label(c.cta.label, false);
  return c;
}

// Picks the single line under the plan cards. It checks error, missing status, free tier, holding,
// pending payment and open offer in that order, and only the last fallback carries a link and an
// action.
Note note(const billing::Snapshot& snapshot, std::string_view tier, int months, std::uint64_t now) {
  Note n;
  if (snapshot.error) {
    n.text = *snapshot.error;
    return n;
  }
  if (!snapshot.status) {
    n.text = "Checking plans with the VPN service…";
    return n;
  }
  const billing::Status& s = *snapshot.status;
  const std::string current = std::string(tier_name(s.tier));
  const std::string name = std::string(tier_name(tier));
  if (is_free(tier)) {
    n.text = s.tier == "free" ? "No payment needed · account-bound access" : "Free applies once your paid plans end";
    return n;
  }
  if (const billing::Holding* h = s.holding(tier)) {
    if (now < h->starts_at) {
      n.text = name + " is queued · it starts " + day_text(h->starts_at);
    } else if (tier != s.tier) {
      n.text = name + " runs underneath · " + current + "'s larger caps apply";
    } else {
      n.text = name + " until " + day_text(h->ends_at) + " · buy it again once it ends";
    }
    return n;
  }
  if (s.pending_purchase) {
    n.text = "Your payment is being checked · another payment is blocked";
    return n;
  }
  const billing::Offer* offer = s.offer(tier, months);
  if (buyable(s, offer)) {
    const billing::Holding* larger = nullptr;
    // Among holdings of a higher rank, this picks the one ending last; `>=` lets a later entry win
    // a tie.
    for (const billing::Holding& h : s.holdings) {
      if (rank(h.tier) > rank(tier) && (larger == nullptr || h.ends_at >= larger->ends_at)) larger = &h;
    }
    if (larger != nullptr) {
      n.text = "Would start " + day_text(larger->ends_at) + ", after your larger plan";
    } else if (rank(s.tier) > 0 && rank(s.tier) < rank(tier)) {
      n.text = "Starts at once · " + current + " keeps running underneath";
    } else {
      n.text = s.catalog.network == "testnet" ? "Testnet assets" : "Prepaid";
      // Multi-month terms add the per-month equivalent when the price parses.
      if (months > 1) {
        if (auto monthly = monthly_equivalent(offer->price_usdc, months)) n.text += " · " + *monthly;
      }
      n.text += " · no auto-renewal";
    }
    return n;
  }
  n.text = "Paid checkout isn't open yet · ";
  if (s.tier == "free") {
    n.link = "Use Free for now";
    n.action = action::ChooseFreePlan{};
  } else {
    n.link = "Keep " + current;
    n.action = action::ContinueCurrentPlan{};
  }
  return n;
}

}  // namespace screens::plans

namespace screens::purchases {

// A 1-month purchase reads "Monthly"; any other term prints its month count.
std::string title(const billing::Purchase& p) {
  const std::string term = p.term_months == 1 ? "Monthly" : std::to_string(p.term_months) + " months";
  return std::string(plans::tier_name(p.tier)) + " · " + term;
}

// Keeps the text before the first space; with no space, the whole string is returned.
std::string date(const billing::Purchase& p) { return p.confirmed_at.substr(0, p.confirmed_at.find(' ')); }

std::string price(const billing::Purchase& p) { return plans::price_text(p.price_usdc) + " USDC"; }

// Only `extra_payment` is flagged for review; every other status shows as Verified.
Verification verification(const billing::Purchase& p) {
  if (p.payment_status == "extra_payment") return {"Needs review", Rgb{245, 185, 113}};
  return {"Verified", Rgb{110, 231, 183}};
}

// Payment status is checked before access status, so a purchase that isn't credited never reports
// its access.
std::string_view access(const billing::Purchase& p) {
  if (p.payment_status == "extra_payment") return "Extra payment · needs review";
  if (p.payment_status != "credited") return "Awaiting credit";
  const std::string a = p.access_status.value_or("");
  if (a == "active") return "Active";
  if (a == "queued") return "Queued after current access";
  if (a == "expired") return "Expired";
  if (a == "revoked") return "Access revoked";
  return "Credited";
}

// Both dates are required. The short form keeps the text before each first space, while the
// tooltip keeps the full values.
std::optional<Covers> covers(const billing::Purchase& p) {
  if (!p.starts_at || !p.ends_at) return std::nullopt;
  auto head = [](const std::string& s) { return s.substr(0, s.find(' ')); };
  return Covers{head(*p.starts_at) + " → " + head(*p.ends_at), "Starts: " + *p.starts_at + "\nEnds: " + *p.ends_at};
}

// Only "public" is called Mainnet; any other network name shows as Testnet.
std::string network(const billing::Purchase& p) {
  return std::string("Stellar ") + (p.network == "public" ? "Mainnet" : "Testnet") + " · " + p.pay_asset;
}

// Only a 64-byte, all-ASCII hash is shortened, to its first 8 and last 8 characters. Anything else
// is returned whole, since slicing its bytes could split a multi-byte character.
std::string short_hash(std::string_view hash) {
  bool ascii = hash.size() == 64;
  for (unsigned char c : hash) ascii = ascii && c < 0x80;
  if (!ascii) return std::string(hash);
  return std::string(hash.substr(0, 8)) + "…" + std::string(hash.substr(56));
}

}  // namespace screens::purchases
