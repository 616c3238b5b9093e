/*
 * Turns counts into the short display strings the screens use: bytes in decimal units, seconds as
 * whole larger units, long ASCII keys shortened in the middle, digit strings with thousands
 * commas, and plan allowances. one_decimal formats with std::to_chars, so the decimal point never
 * depends on the locale. bytes_text builds on one_decimal, and cap falls back to bytes_text when
 * no neater unit fits.
 */
#include "screens/formats.hpp"

#include <algorithm>
#include <charconv>

namespace screens::signed_in {
namespace {

// One decimal, with a point whatever the locale says.
std::string one_decimal(double value, std::string_view unit) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  // A failed conversion shows "?" followed by the unit, rather than an empty number.
  std::string out = ec == std::errc{} ? std::string(buf, end) : std::string("?");
  out += ' ';
  out += unit;
  return out;
}

}  // namespace

std::string bytes_text(std::uint64_t n) {
  if (n < 1'000) return std::to_string(n) + " B";
  const double x = static_cast<double>(n);
  // Each threshold tests the raw count and divides only afterwards, so 1,500,000 bytes gives 1.5
  // and prints "1.5 MB".
  if (n <= 999'999) return one_decimal(x / 1e3, "KB");
  if (n <= 999'999'999) return one_decimal(x / 1e6, "MB");
  return one_decimal(x / 1e9, "GB");
}

std::string duration_text(std::uint64_t s) {
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3'600) return std::to_string(s / 60) + " min";
  if (s < 86'400) return std::to_string(s / 3'600) + " h";
  return std::to_string(s / 86'400) + " d";
}

std::string short_key(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (text.size() <= 16 || !ascii) return std::string(text);
  // Byte lengths equal character counts here, because any non-ASCII text has already been returned
  // whole. A 20-character key keeps its first 8 characters, the ellipsis and its last 6.
  return std::string(text.substr(0, 8)) + "\u2026" + std::string(text.substr(text.size() - 6));
}

}  // namespace screens::signed_in

namespace screens::plans {

std::string grouped(std::string_view digits) {
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before position i when the number of digits still to copy is a multiple of
    // three. For "1234567" that happens at i = 1 and i = 4, giving "1,234,567".
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string cap(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "Unlimited";
  const std::uint64_t n = *bytes;
  constexpr std::uint64_t kGb = 1'000'000'000, kMb = 1'000'000, kGib = 1ULL << 30;
  // Only whole tenths of a gigabyte take this case: 2,500,000,000 gives "2.5 GB". 2,550,000,000
  // fails the modulo test and falls through to the later cases.
  if (n >= kGb && n % 100'000'000 == 0) {
    std::string out = grouped(std::to_string(n / kGb));
    if (const auto tenth = n % kGb / 100'000'000; tenth != 0) out += "." + std::to_string(tenth);
    return out + " GB";
  }
  // The n != 0 test keeps a zero cap out of the GiB case, so zero reaches the next line and prints
  // "0 MB".
  if (n != 0 && n % kGib == 0) return std::to_string(n / kGib) + " GiB";
  if (n < kGb && n % kMb == 0) return std::to_string(n / kMb) + " MB";
  return signed_in::bytes_text(n);
}

std::string tier_name(std::string_view id) {
  if (id == "basic") return "Basic";
  if (id == "plus") return "Plus";
  if (id == "pro") return "Pro";
  // Unknown ids and an empty id both fall through to the free tier's name.
  return "Free";
}

}  // namespace screens::plans
