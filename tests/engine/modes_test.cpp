/*
 * Checks the two argument parsers. parse_i32 accepts only a plain decimal int32 with an optional
 * sign: spaces, fractions, hex and out-of-range values give nullopt. parse_args picks Helper or
 * Release only for the exact lowercase flags followed by a path. A missing path gives Usage, and
 * anything else gives Windowed. The pid after the path goes through the same parsing: junk becomes
 * nullopt and extra arguments are ignored.
 */
#include "engine/modes.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace engine;

namespace {
// Lets each check pass a braced list of string literals as the argument vector.
Mode parse(std::vector<std::string_view> args) { return parse_args(args); }
}  // namespace

TEST(ParseI32, Table) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  };
  // The minimum is written as -2147483647 - 1 because the literal 2147483648 is not an int32 and
  // cannot simply be negated.
  const Case cases[] = {
      {"12", 12},          {"+12", 12},        {"-12", -12},          {"0", 0},
      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt}, {"-2147483649", std::nullopt},
      {"abc", std::nullopt}, {"1.5", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_i32(c.text), c.value) << c.text;
}

TEST(ParseArgs, ModesAndUsage) {
  EXPECT_TRUE(std::holds_alternative<Windowed>(parse({})));
  EXPECT_TRUE(std::holds_alternative<Windowed>(parse({"--something", "x"})));
  EXPECT_TRUE(std::holds_alternative<Windowed>(parse({"--VPN-HELPER", "x"})));

  auto usage = parse({"--vpn-helper"});
  ASSERT_TRUE(std::holds_alternative<Usage>(usage));
  EXPECT_EQ(std::get<Usage>(usage).message, "--vpn-helper requires a staged profile path");
  usage = parse({"--vpn-release"});
  ASSERT_TRUE(std::holds_alternative<Usage>(usage));
  EXPECT_EQ(std::get<Usage>(usage).message, "--vpn-release requires the staged profile path");

  auto helper = parse({"--vpn-helper", "/s/p.conf"});
  ASSERT_TRUE(std::holds_alternative<Helper>(helper));
  EXPECT_EQ(std::get<Helper>(helper).staged_path, "/s/p.conf");
  EXPECT_EQ(std::get<Helper>(helper).parent_pid, std::nullopt);
  EXPECT_EQ(std::get<Helper>(parse({"--vpn-helper", "p", "+12", "extra"})).parent_pid, 12);
  EXPECT_EQ(std::get<Helper>(parse({"--vpn-helper", "p", "abc"})).parent_pid, std::nullopt);

  auto release = parse({"--vpn-release", "p", "7"});
  ASSERT_TRUE(std::holds_alternative<Release>(release));
  EXPECT_EQ(std::get<Release>(release).staged_path, "p");
}
