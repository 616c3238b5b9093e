// The screens' shared texts, free of the toolkit: byte counts, durations and
// shortened keys as the connection, account, details, plans and purchases
// screens show them, and the allowance caps of the plans. Units are decimal (1 KB = 1,000 bytes) and change by count, not by
// the rounded value: 999,999 bytes is "1000.0 KB".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace screens::signed_in {

// "{n} B", then "{x.y} KB", "MB" and "GB".
std::string bytes_text(std::uint64_t count);
// Whole units rounded down: "{s} s", "{m} min", "{h} h", "{d} d".
std::string duration_text(std::uint64_t seconds);
// A key of more than 16 bytes as its first 8 characters, "…" and its last 6;
// shorter texts and any text with a non-ASCII character are kept whole.
std::string short_key(std::string_view text);

}  // namespace screens::signed_in

namespace screens::plans {

// Digits with "," before every group of three from the right: "1,234,567".
std::string grouped(std::string_view digits);
// An allowance: "Unlimited" when absent, else whole or one-decimal GB,
// GiB for multiples of 2^30, MB below a gigabyte, else `bytes_text`.
std::string cap(std::optional<std::uint64_t> bytes);
// The display name of a tier id: "Free", "Basic", "Plus", "Pro"; any other id is "Free".
std::string tier_name(std::string_view tier_id);

}  // namespace screens::plans
