// The byte, duration and key texts the signed-in screens share.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "screens/formats.hpp"

namespace {

using namespace screens::signed_in;

// Each unit is picked from the raw count against powers of 1000 and only then rounded to one
// decimal. So 999,999 stays in KB and prints 1000.0 KB instead of moving to MB. GB is the largest
// unit, so the uint64 maximum 18,446,744,073,709,551,615 prints as 18446744073.7 GB.
TEST(BytesText, UnitChangesByCountNotByRoundedValue) {
  const struct {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1'000, "1.0 KB"},
      {1'049, "1.0 KB"},
      {1'051, "1.1 KB"},
      {999'999, "1000.0 KB"},
      {1'000'000, "1.0 MB"},
      {123'456'789, "123.5 MB"},
      {999'999'999, "1000.0 MB"},
      {1'000'000'000, "1.0 GB"},
      {12'000'000'000, "12.0 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073.7 GB"},
  };
  // Streaming the input into the failure message identifies which row failed.
  for (const auto& c : cases) EXPECT_EQ(bytes_text(c.n), c.text) << c.n;
}

// The count is divided by the largest unit it reaches and the remainder is dropped: 119 s gives 1
// min, and 86,399 s gives 23 h. The uint64 maximum divided by 86,400 leaves 213503982334601 whole
// days.
TEST(DurationText, WholeUnitsRoundedDown) {
  const struct {
    std::uint64_t s;
    const char* text;
  } cases[] = {
      {0, "0 s"},         {59, "59 s"},       {60, "1 min"},   {119, "1 min"},
      {3'599, "59 min"},  {3'600, "1 h"},     {86'399, "23 h"}, {86'400, "1 d"},
      {1'209'600, "14 d"}, {std::numeric_limits<std::uint64_t>::max(), "213503982334601 d"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.s), c.text) << c.s;
}

// Keys of at most 16 bytes come back whole. A longer ASCII key keeps its first 8 and last 6 bytes
// around an ellipsis, while the non-ASCII key is left whole despite its length.
TEST(ShortKey, LongAsciiKeysKeepBothEnds) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"0123456789abcdef", "0123456789abcdef"},    // 16 bytes: whole
      {"0123456789abcdefg", "01234567\u2026bcdefg"},  // 17 bytes
      {"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=", "xTIBA5rb\u2026qp8Dg="},
      {"schl\u00fcssel-mit-umlaut-und-l\u00e4nge", "schl\u00fcssel-mit-umlaut-und-l\u00e4nge"},  // non-ASCII: whole
  };
  for (const auto& c : cases) EXPECT_EQ(short_key(c.in), c.out) << c.in;
}

// cap maps a missing limit to Unlimited and exact multiples of 2^30 to whole GiB. Round decimal
// amounts become MB or GB with grouped digits and at most one decimal, so 1,234,000,000,000 gives
// 1,234 GB. Values such as 1,234,567 and 999 fall through to bytes_text.
TEST(PlanCaps, GroupedAndCapTexts) {
  using screens::plans::cap;
  using screens::plans::grouped;
  EXPECT_EQ(grouped(""), "");
  EXPECT_EQ(grouped("1"), "1");
  EXPECT_EQ(grouped("123"), "123");
  EXPECT_EQ(grouped("1234"), "1,234");
  EXPECT_EQ(grouped("1234567"), "1,234,567");
  const struct {
    std::optional<std::uint64_t> bytes;
    const char* text;
  } cases[] = {
      {std::nullopt, "Unlimited"},
      {0, "0 MB"},
      {500'000'000, "500 MB"},
      {1'000'000'000, "1 GB"},
      {1'500'000'000, "1.5 GB"},
      {30'000'000'000, "30 GB"},
      {1'234'000'000'000, "1,234 GB"},
      {1ULL << 30, "1 GiB"},
      {10ULL << 30, "10 GiB"},
      {1'234'567, "1.2 MB"},
      {1'050'000'000, "1.1 GB"},  // not a multiple of 10^8: bytes_text
      {999, "999 B"},
  };
  // The expected text labels a failure here, because the input may be nullopt.
  for (const auto& c : cases) EXPECT_EQ(cap(c.bytes), c.text) << c.text;
}

}  // namespace
