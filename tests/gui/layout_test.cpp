// The window's pure rules: fitting to the screen, the column width, colour
// conversions, and what a provider-load error puts in the log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "error/auth_error.hpp"
#include "screens/action.hpp"
#include "screens/mod.hpp"
#include "screens/styles.hpp"
#include "screens/toolkit.hpp"

namespace {

using screens::styles::fit_to_screen;

// Each case gives a monitor size, the window's inner rectangle and, when known, its outer
// rectangle with decorations. A missing expected height means fit_to_screen must return nothing.
// In the table, the height ends 72 below the monitor's (700 gives 628). With decorations 30 high
// (outer top 10, inner top 40) it ends 102 below (768 gives 666). The "never below 580" case would
// reach 528 and is held at 580. A window lying wholly off the monitor is left alone.
TEST(FitToScreen, ShrinksOnlyTallWindowsAndNeverBelowTheMinimum) {
  struct Case {
    const char* name;
    ImVec2 monitor;
    ImRect inner;
    std::optional<ImRect> outer;
    std::optional<float> height;  // nullopt: left alone
    std::optional<ImVec2> position;
  };
  const Case cases[] = {
      {"fits", {1280, 1024}, {430, 152, 850, 872}, ImRect(430, 152, 850, 872), std::nullopt, std::nullopt},
      {"taller than the screen", {1024, 700}, {302, 0, 722, 720}, ImRect(302, 0, 722, 720), 628.0f,
       ImVec2(302, 0)},
      {"with decorations", {1366, 768}, {473, 40, 893, 760}, ImRect(473, 10, 893, 760), 666.0f,
       ImVec2(473, 0)},
      {"bottom edge below the space", {1280, 800}, {430, 300, 850, 1020}, ImRect(430, 300, 850, 1020), 720.0f,
       ImVec2(430, 4)},
      {"never below 580", {1024, 600}, {302, 0, 722, 720}, ImRect(302, 0, 722, 720), 580.0f, ImVec2(302, 0)},
      {"off the monitor", {1024, 600}, {-500, 0, -80, 720}, ImRect(-500, 0, -80, 720), std::nullopt, std::nullopt},
      {"no outer rectangle", {1024, 700}, {0, 0, 420, 720}, std::nullopt, 628.0f, std::nullopt},
      {"no outer rectangle, fits", {1280, 1024}, {0, 0, 420, 720}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fitted = fit_to_screen(c.monitor, c.inner, c.outer);
    // Whether a fit was returned must match the table before `fitted` is dereferenced. A mismatch
    // stops this case rather than reading an empty optional.
    ASSERT_EQ(fitted.has_value(), c.height.has_value());
    if (!fitted) continue;
    // Fitting changes only the height; the width always stays the inner rectangle's.
    EXPECT_FLOAT_EQ(fitted->inner_size.x, c.inner.GetWidth());
    EXPECT_FLOAT_EQ(fitted->inner_size.y, *c.height);
    // A new outer position comes back only in cases that give one. With no outer rectangle, a
    // shrunk window still gets no position.
    ASSERT_EQ(fitted->outer_position.has_value(), c.position.has_value());
    if (c.position) {
      EXPECT_FLOAT_EQ(fitted->outer_position->x, c.position->x);
      EXPECT_FLOAT_EQ(fitted->outer_position->y, c.position->y);
    }
  }
}

// The expected widths are the input less 48, capped at 372 and floored at 0: 420 and 900 give 372,
// 300 gives 252, and 30 (which would be -18) gives 0.
TEST(ColumnWidth, IsTheWidthLess48UpTo372) {
  EXPECT_FLOAT_EQ(screens::styles::column_width(420), 372);
  EXPECT_FLOAT_EQ(screens::styles::column_width(900), 372);
  EXPECT_FLOAT_EQ(screens::styles::column_width(300), 252);
  EXPECT_FLOAT_EQ(screens::styles::column_width(30), 0);
}

TEST(Colours, PremultipliedValuesBecomeStraightAlpha) {
  using screens::toolkit::premultiplied;
  using screens::toolkit::scaled;
  // The danger border, and success at 0.12 (the welcome disc).
  EXPECT_EQ(premultiplied(63, 41, 41, 64), screens::styles::palette::danger_border);
  // Straight alpha divides each channel by alpha/255 and rounds. For example, 13·255/31 ≈ 106.9
  // gives 107, 28·255/31 ≈ 230.3 gives 230, and 22·255/31 ≈ 181.0 gives 181.
  EXPECT_EQ(premultiplied(13, 28, 22, 31), IM_COL32(107, 230, 181, 31));
  // 0.12 of full alpha is 30.6, which rounds to the same alpha 31 as the premultiplied value
  // above.
  EXPECT_EQ(scaled(screens::styles::palette::success, 0.12f), IM_COL32(110, 231, 183, 31));
  // With alpha 0 there is nothing to divide by, and the result is fully transparent black whatever
  // the channels held.
  EXPECT_EQ(premultiplied(10, 10, 10, 0), IM_COL32(0, 0, 0, 0));
}

TEST(ProviderLoadError, LogTextLeavesOutWhatTheParserQuoted) {
  // A string broken by a line feed makes the JSON parser stop inside the secret.
  const auto dir = std::filesystem::temp_directory_path() / ("qv-gui-secret-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "providers.json";
  std::ofstream(path) << "{\"providers\": [{\"client_secret\": \"s3cr3t-client-secret\n\"}]}";
  const auto load = screens::load_provider_config(path);
  // The directory is removed before the assertions, so a failed ASSERT does not leave the file
  // behind.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(load);
  const std::string text = screens::loggable_error(load.error());
  // The text may name the parser's error kind, but none of the quoted input may appear in it.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_NE(text.find("invalid string"), std::string::npos) << text;
}

TEST(Action, ComparesByVariantAndPayload) {
  using namespace screens;
  // Actions compare equal only when both the variant alternative and its payload match.
  EXPECT_EQ(Action(action::SignIn{"a"}), Action(action::SignIn{"a"}));
  EXPECT_NE(Action(action::SignIn{"a"}), Action(action::SignIn{"b"}));
  EXPECT_NE(Action(action::SignIn{"a"}), Action(action::SignInAgain{"a"}));
  // These pin the number of alternatives and the position of RetryProviders, so adding or
  // reordering alternatives shows up here.
  EXPECT_EQ(std::variant_size_v<Action>, 25u);
  EXPECT_EQ(Action(action::RetryProviders{}).index(), 7u);
  EXPECT_TRUE(is_none(Action{}));
}

}  // namespace
