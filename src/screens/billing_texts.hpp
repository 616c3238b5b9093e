// What the plans and purchases screens say, free of the toolkit: tier names,
// money and date formats, the contents of each plan card and the note under
// the carousel, and the texts of a purchase receipt.
//
// Money arrives as decimal text and stays integral: amounts are counted in
// Stellar's atomic unit (10^-7) in 128 bits, never in floating point.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "billing/records.hpp"
#include "billing/snapshot.hpp"
#include "screens/action.hpp"
#include "screens/formats.hpp"

namespace screens::plans {

__extension__ typedef unsigned __int128 Atomic;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// The four tiers in carousel order.
inline constexpr std::array<std::string_view, 4> kTiers = {"free", "basic", "plus", "pro"};
// The three terms in segment order.
inline constexpr std::array<int, 3> kTerms = {1, 12, 24};

// `tier_name` ("Free", "Basic", "Plus", "Pro") is in formats.hpp.
// 0-3 in carousel order; any other id is 0 (also the carousel index).
int rank(std::string_view tier);
// "Monthly", "12 months", "24 months".
std::string_view segment_label(int months);
// "per month", "per 12 months", "per 24 months".
std::string_view term_text(int months);

// Trailing zeros (then a trailing ".") dropped from a text with a ".".
std::string price_text(std::string_view decimal);
// Digits, optionally "." and at most 7 more, in units of 10^-7; else none.
std::optional<Atomic> atomic_units(std::string_view decimal);
// An XLM estimate rounded half up to 2, 1 or 0 decimals by size, grouped;
// none when `atomic_units` refuses it.
std::optional<std::string> xlm_text(std::string_view estimate);
// "about {d}.{cc} USDC/mo" for terms 1, 12 and 24 when the price parses.
std::optional<std::string> monthly_equivalent(std::string_view price_usdc, int months);
// "{day} {Mon} {year}" in UTC.
std::string day_text(std::uint64_t seconds);

struct Badge {
  std::string text;
  Rgb colour;
  bool operator==(const Badge&) const = default;
};

struct Cta {
  enum class Kind : std::uint8_t { Action, Label, Busy };
  Kind kind = Kind::Label;
  std::string label;
  Action action;         // Kind::Action only
  bool padlock = false;  // Kind::Label only
  bool operator==(const Cta&) const = default;
};

struct Card {
  std::string tier;
  std::optional<std::uint64_t> daily;  // absent: unlimited
  std::optional<std::uint64_t> monthly;
  std::string price;
  std::array<std::string, 4> features;  // daily, monthly, tunnel, payment
  std::string term;
  std::optional<Badge> badge;
  Cta cta;
  bool operator==(const Card&) const = default;
};

// Which feature lines survive, in order, when fewer than four fit.
inline constexpr std::array<int, 4> kFeaturePriority = {1, 3, 2, 0};

struct Note {
  std::string text;
  std::optional<std::string> link;  // with `action`
  Action action;
  bool operator==(const Note&) const = default;
};

Card card(const billing::Snapshot& snapshot, std::string_view tier, int months, std::uint64_t now);
Note note(const billing::Snapshot& snapshot, std::string_view tier, int months, std::uint64_t now);

// Whole seconds since the epoch by the wall clock (0 before 1970).
std::uint64_t wall_now();

}  // namespace screens::plans

namespace screens::purchases {

using plans::Rgb;

// "{tier} · Monthly" or "{tier} · {n} months".
std::string title(const billing::Purchase& p);
// "confirmed_at" up to its first space.
std::string date(const billing::Purchase& p);
// "{price} USDC".
std::string price(const billing::Purchase& p);
struct Verification {
  std::string_view text;
  Rgb colour;
};
Verification verification(const billing::Purchase& p);
std::string_view access(const billing::Purchase& p);
// "{start} → {end}" and its hover text, when both dates are present.
struct Covers {
  std::string text;
  std::string hover;
};
std::optional<Covers> covers(const billing::Purchase& p);
// "Stellar Mainnet · USDC" or "Stellar Testnet · XLM".
std::string network(const billing::Purchase& p);
// A 64-character ASCII hash as its first 8, "…" and last 8; else as sent.
std::string short_hash(std::string_view hash);

}  // namespace screens::purchases
