// The real window under Xvfb: what a person sees and does on the first two
// screens (loading, providers unavailable), the window's geometry, keyboard
// focus, fonts, HiDPI and the exit statuses. Screenshots stay in the build
// directory (tests/gui/screenshots) to be looked at.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>

#include "harness.hpp"

namespace gui_test {
namespace {

// Colours sampled from screenshots: kBackground where nothing is drawn, kAccent where the Retry
// button's fill or the focus ring is; tests compare them through near() rather than exactly.
constexpr Rgb kBackground{11, 13, 18};
constexpr Rgb kAccent{165, 180, 252};

// A providers file with exactly one provider; is_loaded relies on its display name appearing in
// the sign-in button's label, and the RetryLoads test relies on the count of one in the log line.
const char* kValidProviders = R"({
  "providers": [
    {
      "id": "example",
      "display_name": "Example Sign-In",
      "type": "openid_connect",
      "issuer": "https://login.example.com",
      "client_id": "quorvelink",
      "scopes": ["openid", "email"]
    }
  ]
})";

// Truncates and replaces the whole file, so a later write in the same test never leaves old bytes
// behind; a failure to open the file is not reported.
void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A frame counts as the unavailable screen only when it has both the heading and the Retry button.
bool is_unavailable(const Frame& f) {
  return f.find("heading", "Authentication unavailable") && f.find("button", "Retry");
}

// The sign-in screen offers the one provider of kValidProviders.
bool is_loaded(const Frame& f) {
  // Retry must also be absent, so a frame still showing the unavailable screen never passes.
  return f.find("button", "Continue with Example Sign-In") && !f.find("button", "Retry");
}

// Each test gets its own directory and app but shares one X server; tests that need another screen
// size or DPI use plain TEST and start their own Xvfb.
class GuiWindow : public ::testing::Test {
 protected:
  // Started once for the whole suite; the unique_ptr is released into a raw static pointer, which
  // TearDownTestSuite deletes and resets.
  static void SetUpTestSuite() { x_ = Xvfb::start(1280, 1024).release(); }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }

  // Named after the current test, so the files of one test never meet those of another.
  void SetUp() override { dir_ = temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()); }

  // Extra variables go in first, then the provider path plus HOME and XDG_CONFIG_HOME inside the
  // test directory, which replace same-named entries of extra and keep the app away from the real
  // user's configuration.
  App::Options with_providers(const std::filesystem::path& path, Env extra = {}) {
    App::Options o;
    o.env = std::move(extra);
    o.env["TOLLGATE_PROVIDERS"] = path.string();
    o.env["XDG_CONFIG_HOME"] = (dir_ / "config").string();
    o.env["HOME"] = dir_.string();
    return o;
  }

  // Starts the app and waits for its first frame and the unavailable screen.
  std::unique_ptr<App> start_unavailable(const App::Options& options, Frame& frame) {
    auto app = std::make_unique<App>(*x_, options);
    // EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; failures are
    // recorded and the app is still returned so the caller can stop it.
    EXPECT_TRUE(app->wait_shown()) << app->process().error_text();
    auto f = app->wait_frame(is_unavailable);
    EXPECT_TRUE(f) << "no unavailable screen";
    // On a timeout frame is left as the caller passed it, which is why callers check frame.nodes
    // or the nodes they find before using them.
    if (f) frame = *f;
    return app;
  }

  static Xvfb* x_;
  std::filesystem::path dir_;
};

Xvfb* GuiWindow::x_ = nullptr;

TEST_F(GuiWindow, ProviderFileProblemsShowTheUnavailableScreen) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file at all
  };
  const Case cases[] = {
      {"missing", std::nullopt},
      {"not_json", "{ \"providers\": [ "},
      {"no_enabled_provider", R"({"providers": [{"id": "off", "display_name": "Off", "type": "oauth2",
        "client_id": "x", "enabled": false, "authorization_endpoint": "https://a.example/auth",
        "token_endpoint": "https://a.example/token"}]})"},
  };
  // Each case starts its own app against its own file name; for "missing" the file missing.json is
  // never written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / (std::string(c.name) + ".json");
    if (c.content) write(path, *c.content);
    Frame frame;
    auto app = start_unavailable(with_providers(path), frame);
    // An empty frame means start_unavailable timed out before the unavailable screen appeared.
    ASSERT_FALSE(frame.nodes.empty());
    const Node* text = frame.find("text", "Provider configuration could not be loaded.\n"
                                          "Contact your administrator, or try again.");
    EXPECT_TRUE(text) << "explanation missing";
    EXPECT_TRUE(frame.find("image", "Quorvelink logo"));
    const Node* retry = frame.find("button", "Retry");
    ASSERT_TRUE(retry);
    EXPECT_TRUE(retry->enabled);
    EXPECT_EQ(retry->h, 48);
    // The style's component gap (24) on top of the item spacing (4), not the bare spacing.
    if (text) {
      EXPECT_NEAR(retry->y - (text->y + text->h), 28, 1);
    }
    // The log line is checked in every case, so the failure must reach the log and not only the
    // screen.
    EXPECT_TRUE(app->process().wait_line_containing("provider configuration unavailable", 5s));
    // Only one case is screenshotted; the others give the same screen.
    if (std::string(c.name) == "missing") {
      const auto shot = app->screenshot("unavailable");
      // Text and the accent button on the dark background.
      EXPECT_GT(mean_brightness(shot).value_or(0), 0.05);
      // Sampled 4 pixels below the Retry button's top edge on its centre column, inside the
      // button's fill.
      EXPECT_TRUE(near(pixel(shot, retry->cx(), retry->y + 4).value_or(Rgb{}), kAccent));
      EXPECT_GT(mean_brightness(shot, text->x, text->y, text->w, text->h).value_or(0), 0.1) << "no text drawn";
    }
    // stop() yields the exit status; 0 is expected even when the app only ever showed the
    // unavailable screen.
    EXPECT_EQ(app->stop(), 0);
  }
}

TEST_F(GuiWindow, RetryLoadsTheFileOnceItIsFixed) {
  // The file does not exist yet, so the app opens on the unavailable screen.
  const auto path = dir_ / "providers.json";
  Frame frame;
  auto app = start_unavailable(with_providers(path), frame);
  const Node* retry = frame.find("button", "Retry");
  ASSERT_TRUE(retry);

  // Still broken: Retry loads again and comes back to the same screen.
  write(path, "not json");
  // The mark is taken before the click so only log lines and frames after it count; otherwise the
  // earlier unavailable frame would satisfy the wait at once.
  std::size_t mark = app->mark();
  app->click(*retry);
  // Both a new log line and a new unavailable frame are required, so the reload must really have
  // run and failed again rather than the screen merely staying put.
  ASSERT_TRUE(app->process().wait_line_containing("provider configuration unavailable", 10s, mark));
  ASSERT_TRUE(app->wait_frame(is_unavailable, 10s, mark));

  write(path, kValidProviders);
  mark = app->mark();
  app->click(*retry);
  const auto loaded = app->wait_frame(is_loaded, 10s, mark);
  ASSERT_TRUE(loaded) << "the screen did not change after Retry";
  EXPECT_FALSE(loaded->find("heading", "Authentication unavailable"));
  EXPECT_TRUE(app->process().wait_line_containing("provider configuration loaded providers=1", 5s, mark));
  app->screenshot("providers_loaded");
  EXPECT_EQ(app->stop(), 0);
}

TEST_F(GuiWindow, LoadingScreenShowsWhileTheFileIsRead) {
  // Probe: runs `true` under the same strace flags; a nonzero status means tracing is not possible
  // here, so the test is skipped rather than failed.
  if (run({"strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "true"}).status != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  const auto path = dir_ / "providers.json";
  write(path, kValidProviders);
  App::Options o = with_providers(path);
  // The test relies on these options holding back the read of the providers file for six seconds,
  // long enough for the loading screen to be drawn and captured.
  o.under_strace_delay = true;
  o.delayed_path = path.string();
  o.delay = 6s;
  App app(*x_, o);
  ASSERT_TRUE(app.wait_shown()) << app.process().error_text();
  const auto loading = app.wait_frame([](const Frame& f) {
    return f.find("heading", "Quorvelink") && f.find("text", "Loading authentication providers…");
  });
  ASSERT_TRUE(loading);
  // The loading frame must be the very first recorded frame, not just some frame.
  EXPECT_EQ(app.frames().front().number, loading->number) << "the loading screen is the first one shown";
  EXPECT_TRUE(loading->find("image", "Quorvelink logo"));
  const auto shot = app.screenshot("loading");
  EXPECT_GT(mean_brightness(shot).value_or(0), 0.02);
  // Once the read completes, the screen moves on by itself.
  EXPECT_TRUE(app.wait_frame(is_loaded, 20s, loading->last_line));
  EXPECT_EQ(app.stop(), 0);
}

TEST_F(GuiWindow, OpensCentredWithTitleIconAndMinimumSize) {
  Frame frame;
  auto app = start_unavailable(with_providers(dir_ / "missing.json"), frame);
  const std::string id = std::to_string(app->window());

  const RunResult info = x_run(*x_, {"xwininfo", "-id", id});
  // The fixture's screen is 1280x1024 and the window 420x720, so centred means x = (1280 − 420) /
  // 2 = 430 and y = (1024 − 720) / 2 = 152.
  EXPECT_NE(info.out.find("Absolute upper-left X:  430"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Absolute upper-left Y:  152"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Width: 420"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Height: 720"), std::string::npos) << info.out;

  const RunResult props = x_run(*x_, {"xprop", "-id", id, "WM_NAME", "WM_CLASS", "WM_NORMAL_HINTS"});
  EXPECT_NE(props.out.find("WM_NAME(STRING) = \"Quorvelink\""), std::string::npos) << props.out;
  EXPECT_NE(props.out.find("\"Quorvelink\", \"Quorvelink\""), std::string::npos) << props.out;
  // What a window manager enforces: the minimum inner size.
  EXPECT_NE(props.out.find("program specified minimum size: 420 by 580"), std::string::npos) << props.out;
  // -f formats _NET_WM_ICON as 32-bit cardinals and prints only the first two, the width and
  // height of the first icon under the EWMH layout, so "=512,512" means a 512x512 icon comes
  // first.
  const RunResult icon =
      x_run(*x_, {"xprop", "-id", id, "-notype", "-f", "_NET_WM_ICON", "32c", "=$0,$1\n", "_NET_WM_ICON"});
  EXPECT_NE(icon.out.find("=512,512"), std::string::npos) << icon.out;

  // At the minimum size the column is 372 wide and the screen stays centred.
  std::size_t mark = app->mark();
  // The predicate below skips frames still laid out for the old 720 height; the one it accepts
  // fits Retry inside 580.
  app->resize(420, 580);
  auto small = app->wait_frame(
      [](const Frame& f) {
        const Node* logo = f.find("image", "Quorvelink logo");
        const Node* retry = f.find("button", "Retry");
        return logo && retry && retry->y + retry->h <= 580 && logo->y < 271;
      },
      10s, mark);
  ASSERT_TRUE(small);
  const Node* logo = small->find("image", "Quorvelink logo");
  const Node* retry = small->find("button", "Retry");
  // 372 = 420 − 2 × 24, the side margins; x = 24 is the left one.
  EXPECT_EQ(retry->w, 372);
  EXPECT_EQ(retry->x, 24);
  // Content runs from the logo's top to Retry's bottom; vertical centring puts the logo at (580 −
  // content) / 2.
  const int content = retry->y + retry->h - logo->y;
  EXPECT_NEAR(logo->y, (580 - content) / 2.0, 1.0);
  app->screenshot("minimum_size");

  // Narrower than the minimum (nothing enforces it without a window manager):
  // the column still takes the width less 48.
  mark = app->mark();
  // Width 300 gives a column of 300 − 48 = 252, still at x = 24.
  app->resize(300, 580);
  auto narrow = app->wait_frame(
      [](const Frame& f) {
        const Node* r = f.find("button", "Retry");
        return r && r->w == 252;
      },
      10s, mark);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->find("button", "Retry")->x, 24);
  EXPECT_EQ(app->stop(), 0);
}

TEST_F(GuiWindow, FocusRingShowsOnlyAfterKeyboardUse) {
  Frame frame;
  auto app = start_unavailable(with_providers(dir_ / "missing.json"), frame);
  const Node retry = *frame.find("button", "Retry");
  // Two points outside the button's left edge, on its middle line: where the ring is drawn.
  const int ring_x = retry.x - 2, ring_y = retry.cy();

  // Before any input nothing is focused, so the ring point shows the background.
  auto shot = app->screenshot("focus_none");
  EXPECT_TRUE(near(pixel(shot, ring_x, ring_y).value_or(Rgb{}), kBackground));

  // A click focuses the button but shows no ring.
  std::size_t mark = app->mark();
  app->click(retry);
  auto clicked = app->wait_frame(
      [](const Frame& f) {
        const Node* r = f.find("button", "Retry");
        return r && r->focused;
      },
      10s, mark);
  ASSERT_TRUE(clicked);
  // Focus from a pointer: the button is focused but focus_visible stays off.
  EXPECT_FALSE(clicked->focus_visible);
  // The click also activated Retry and reloaded the file; waiting for another unavailable frame
  // after the clicked one makes the screenshot show a frame drawn after that reload.
  ASSERT_TRUE(app->wait_frame(is_unavailable, 10s, clicked->last_line));
  shot = app->screenshot("focus_after_click");
  EXPECT_TRUE(near(pixel(shot, ring_x, ring_y).value_or(Rgb{}), kBackground));

  // Tab: keyboard navigation is in use, the ring appears.
  mark = app->mark();
  app->key("Tab");
  auto tabbed = app->wait_frame(
      [](const Frame& f) {
        const Node* r = f.find("button", "Retry");
        return r && r->focused && f.focus_visible;
      },
      10s, mark);
  ASSERT_TRUE(tabbed);
  shot = app->screenshot("focus_ring");
  EXPECT_TRUE(near(pixel(shot, ring_x, ring_y).value_or(Rgb{}), kAccent));
  // A second sample one pixel past the right edge checks that the ring surrounds the button on
  // both sides.
  EXPECT_TRUE(near(pixel(shot, retry.x + retry.w + 1, ring_y).value_or(Rgb{}), kAccent));

  // Enter activates the focused button: the configuration is loaded again.
  mark = app->mark();
  app->key("Return");
  // A fresh "unavailable" log line after the mark shows that Return activated Retry.
  EXPECT_TRUE(app->process().wait_line_containing("provider configuration unavailable", 10s, mark));

  // A click elsewhere hides the ring again.
  mark = app->mark();
  // (10, 10) lies left of the column, which starts at x = 24, so the click lands on no control.
  app->click_at(10, 10);
  auto away = app->wait_frame(
      [](const Frame& f) {
        const Node* r = f.find("button", "Retry");
        return r && !r->focused && !f.focus_visible;
      },
      10s, mark);
  ASSERT_TRUE(away);
  shot = app->screenshot("focus_cleared");
  EXPECT_TRUE(near(pixel(shot, ring_x, ring_y).value_or(Rgb{}), kBackground));
  EXPECT_EQ(app->stop(), 0);
}

TEST_F(GuiWindow, SystemFontMissingOrBrokenFallsBackToTheEmbeddedFonts) {
  const auto broken = dir_ / "broken";
  // Same relative path as the system font but with contents that are not a font.
  std::filesystem::create_directories(broken / "fonts/truetype/dejavu");
  write(broken / "fonts/truetype/dejavu/DejaVuSans.ttf", "this is not a font");
  const auto good = dir_ / "good";
  std::filesystem::create_directories(good / "fonts/truetype/dejavu");
  const std::filesystem::path system_copy = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  const bool have_font = std::filesystem::exists(system_copy);
  if (have_font) std::filesystem::copy_file(system_copy, good / "fonts/truetype/dejavu/DejaVuSans.ttf");

  struct Case {
    std::string name;
    std::filesystem::path data_dirs;
    std::string expected_line;
  };
  std::vector<Case> cases{
      {"missing", dir_ / "nothing-here", "no system font found; the embedded fonts are used alone"},
      {"broken", broken, "system font unusable, skipped"},
  };
  // The "present" case exists only where the system copy does; its expected line is a prefix
  // ending in the directory, so any rest of the path matches.
  if (have_font) cases.push_back({"present", good, "system font loaded path=\"" + good.string()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame;
    // XDG_DATA_DIRS points only at the case's tree, so the app's font search finds nothing, the
    // broken file or the copied font.
    auto app = start_unavailable(with_providers(dir_ / "missing.json", {{"XDG_DATA_DIRS", c.data_dirs.string()}}),
                                 frame);
    EXPECT_TRUE(app->process().wait_line_containing(c.expected_line, 5s));
    const Node* heading = frame.find("heading", "Authentication unavailable");
    ASSERT_TRUE(heading);
    const auto shot = app->screenshot("font_" + c.name);
    // The heading region must be bright in every case, so text is drawn with whichever fonts
    // remain.
    EXPECT_GT(mean_brightness(shot, heading->x, heading->y, heading->w, heading->h).value_or(0), 0.15)
        << "heading not drawn";
    EXPECT_EQ(app->stop(), 0);
  }
}

TEST(GuiHiDpi, EveryLayoutSizeFollowsTheContentScale) {
  auto x = Xvfb::start(1800, 1800, 192);  // Xft.dpi 192: content scale 2
  const auto dir = temp_dir("hidpi");
  App::Options o;
  o.env["TOLLGATE_PROVIDERS"] = (dir / "missing.json").string();
  App app(*x, o);
  ASSERT_TRUE(app.wait_shown());
  // 1 s is enough because wait_shown already passed; the result indexes into lines().
  const auto shown = app.process().wait_line_containing("window.shown", 1s);
  const auto fields = log_fields(app.process().lines()[*shown]);
  EXPECT_EQ(fields.at("scale"), "2");
  // Pixel sizes are twice the point sizes at scale 2: 420x720 becomes 840x1440.
  EXPECT_EQ(fields.at("width"), "840");
  EXPECT_EQ(fields.at("height"), "1440");
  const auto frame = app.wait_frame(is_unavailable);
  ASSERT_TRUE(frame);
  const Node* retry = frame->find("button", "Retry");
  EXPECT_EQ(retry->w, 744);  // 372 points
  EXPECT_EQ(retry->h, 96);   // 48 points
  // The 24-point side margin, doubled.
  EXPECT_EQ(retry->x, 48);
  const Node* text = frame->find_containing("text", "Provider configuration could not be loaded.");
  ASSERT_TRUE(text);
  EXPECT_NEAR(retry->y - (text->y + text->h), 56, 1);  // the 28-point gap above the button
  const Node* logo = frame->find("image", "Quorvelink logo");
  // 88 pixels, 44 points at scale 2.
  EXPECT_EQ(logo->w, 88);
  EXPECT_EQ(frame->find("heading", "Authentication unavailable")->h, 52);  // 26-point text
  const RunResult props = x_run(*x, {"xprop", "-id", std::to_string(app.window()), "WM_NORMAL_HINTS"});
  // The 420x580 minimum, doubled.
  EXPECT_NE(props.out.find("program specified minimum size: 840 by 1160"), std::string::npos) << props.out;
  app.screenshot("hidpi");
  EXPECT_EQ(app.stop(), 0);
}

TEST(GuiFit, WindowTallerThanTheScreenIsFittedOnce) {
  auto x = Xvfb::start(1024, 700);  // room for 700 - 72 = 628 points
  const auto dir = temp_dir("fit");
  App::Options o;
  o.env["TOLLGATE_PROVIDERS"] = (dir / "missing.json").string();
  App app(*x, o);
  ASSERT_TRUE(app.wait_shown());
  // Only the height is fitted, to 628; the width stays 420.
  ASSERT_TRUE(app.process().wait_line_containing("window fitted to its screen monitor=\"1024x700\" size=\"420x628\"",
                                                 10s));
  const auto frame = app.wait_frame([](const Frame& f) {
    const Node* retry = f.find("button", "Retry");
    const Node* logo = f.find("image", "Quorvelink logo");
    if (!retry || !logo) return false;
    const int content = retry->y + retry->h - logo->y;
    // The logo must sit centred in the fitted 628 height within one pixel, proving a relayout
    // after the fit.
    return std::abs(logo->y - (628 - content) / 2.0) <= 1.0;
  });
  ASSERT_TRUE(frame) << "not laid out for the fitted height";
  const RunResult info = x_run(*x, {"xwininfo", "-id", std::to_string(app.window())});
  EXPECT_NE(info.out.find("Height: 628"), std::string::npos) << info.out;
  // The fitted window is placed at the top of the screen.
  EXPECT_NE(info.out.find("Absolute upper-left Y:  0"), std::string::npos) << info.out;
  EXPECT_EQ(app.stop(), 0);
}

TEST(GuiNoDisplay, ExitsWithTheToolkitErrorAndStatusOne) {
  // A nullopt value removes the variable from the child's environment; with neither display
  // variable set the toolkit cannot connect.
  const RunResult r = run({app_path().string()}, {{"DISPLAY", std::nullopt},
                                                  {"WAYLAND_DISPLAY", std::nullopt},
                                                  {"TOLLGATE_PROVIDERS", "/nonexistent/providers.json"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("could not start the window system: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("DISPLAY"), std::string::npos) << r.err;
  // The window was never shown, so no window.shown line may appear.
  EXPECT_EQ(r.out.find("window.shown"), std::string::npos);
}

}  // namespace
}  // namespace gui_test
