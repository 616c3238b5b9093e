// The toolkit layer on a headless ImGui context (no window, no GPU): the
// re-centring pass of `screen`, keyboard focus, activation and the ring,
// tooltips after a hover, animation, region transforms and disabled controls.
#include <gtest/gtest.h>

#include <imgui.h>

#include <functional>
#include <string>

#include "headless.hpp"
#include "screens/components.hpp"
#include "screens/styles.hpp"
#include "screens/toolkit.hpp"

namespace {

using screens::toolkit::A11yNode;
using screens::toolkit::Ui;

// Slots in io.KeysDown that the named ImGui keys are mapped to in SetUp; press and release_all
// write these slots directly, so a key stays down until release_all clears it.
constexpr int kTab = 1, kEnter = 2, kSpace = 3, kDown = 4, kShift = 5;

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 420 by 720 display, which the layout numbers below depend on; each ImGui key is paired
    // with the KeysDown slot the tests press for it.
    ui_ = gui_test::start_headless(
        ImVec2(420, 720), 1,
        {{ImGuiKey_Tab, kTab}, {ImGuiKey_Enter, kEnter}, {ImGuiKey_Space, kSpace}, {ImGuiKey_DownArrow, kDown}});
  }
  // SetUp and TearDown run around every test, so each test starts with a freshly built Ui.
  void TearDown() override { gui_test::stop_headless(ui_); }

  // One frame of `dt` seconds; returns whether the pass asked to be laid out again.
  bool frame(const std::function<void()>& content, float dt = 1.0f / 60) {
    // The content is drawn inside the central panel; the result is the flag returned by the pass,
    // which the re-centring test checks directly.
    return gui_test::pass(*ui_, dt, [&] { ui_->central_panel(content); });
  }
  // A shown frame (the relayout pass too, when asked for).
  void shown(const std::function<void()>& content, float dt = 1.0f / 60) {
    // The follow-up pass lasts only 0.001 s, so it barely advances time-based state such as
    // tooltip delays and animations.
    if (frame(content, dt)) frame(content, 0.001f);
  }

  void press(int key) { ImGui::GetIO().KeysDown[key] = true; }
  void release_all() {
    // Shift is cleared here too, because the tab helper sets it apart from the key slots.
    for (bool& k : ImGui::GetIO().KeysDown) k = false;
    ImGui::GetIO().KeyShift = false;
  }

  // Null when no node has this label; the tests use that to check that a tooltip or control is
  // absent.
  const A11yNode* node(const std::string& label) { return gui_test::find_node(*ui_, label); }

  std::unique_ptr<Ui> ui_;
};

TEST_F(Headless, ScreenIsLaidOutAgainUntilItsHeightIsKnown) {
  int lines = 1;
  const auto content = [&] {
    screens::styles::screen(*ui_, [&] {
      for (int i = 0; i < lines; ++i) screens::components::button(*ui_, "Button " + std::to_string(i), false);
    });
  };
  EXPECT_TRUE(frame(content)) << "first pass of a new screen";
  EXPECT_FALSE(frame(content)) << "height known";
  const A11yNode* b = node("Button 0");
  ASSERT_TRUE(b);
  // 372 is the 420 display width less a 24 margin on each side, as the Min.x check confirms.
  EXPECT_FLOAT_EQ(b->rect.GetWidth(), 372);
  EXPECT_FLOAT_EQ(b->rect.Min.x, 24);
  // One 48-high button is centred vertically: (720 - 48) / 2 = 336.
  EXPECT_NEAR(b->rect.Min.y, (720 - 48) / 2.0, 0.5);
  // Unchanged content keeps the known height, so no further pass is asked for.
  EXPECT_FALSE(frame(content));

  lines = 3;  // content grows: re-centred before it is shown
  EXPECT_TRUE(frame(content));
  EXPECT_FALSE(frame(content));
  // Three 48-high buttons with two 4-pixel gaps give 152, so the first starts at (720 - 152) / 2 =
  // 284.
  const float height = 3 * 48 + 2 * 4;
  EXPECT_NEAR(node("Button 0")->rect.Min.y, (720 - height) / 2.0, 0.5);
}

TEST_F(Headless, TabMovesFocusEnterActivatesArrowsDoNot) {
  int clicks[3] = {0, 0, 0};
  const auto content = [&] {
    screens::styles::top_screen(*ui_, [&] {
      for (int i = 0; i < 3; ++i) {
        if (screens::components::button(*ui_, "B" + std::to_string(i), i == 0).clicked) ++clicks[i];
      }
    });
  };
  shown(content);
  // Nothing holds the focus before any key is pressed.
  EXPECT_FALSE(node("B0")->focused);

  // The key is held for one shown frame and released for the next, so each call gives exactly one
  // Tab press.
  const auto tab = [&](bool shift) {
    press(kTab);
    ImGui::GetIO().KeyShift = shift;
    shown(content);
    release_all();
    shown(content);
  };
  tab(false);
  EXPECT_TRUE(node("B0")->focused);
  EXPECT_TRUE(ui_->keyboard_used());
  tab(false);
  EXPECT_TRUE(node("B1")->focused);
  // Shift+Tab goes back from B1 to B0; the next Shift+Tab, from the first control, wraps round.
  tab(true);
  EXPECT_TRUE(node("B0")->focused);
  tab(true);
  EXPECT_TRUE(node("B2")->focused) << "Shift+Tab wraps to the last";

  press(kDown);
  shown(content);
  release_all();
  shown(content);
  EXPECT_TRUE(node("B2")->focused) << "arrow keys keep the focus";

  // Enter and Space each count one click on the focused B2, with a release between them so each
  // press is seen once.
  press(kEnter);
  shown(content);
  release_all();
  shown(content);
  press(kSpace);
  shown(content);
  release_all();
  shown(content);
  EXPECT_EQ(clicks[2], 2);
  // B0 was passed true as the third argument, yet it takes no click while B2 holds the focus.
  EXPECT_EQ(clicks[0] + clicks[1], 0);

  // A mouse click elsewhere hides the ring and drops the focus.
  ImGuiIO& io = ImGui::GetIO();
  // A point near the bottom-left corner, away from the three buttons at the top of the screen.
  io.MousePos = ImVec2(5, 700);
  io.MouseDown[0] = true;
  shown(content);
  io.MouseDown[0] = false;
  shown(content);
  EXPECT_FALSE(ui_->keyboard_used());
  EXPECT_FALSE(node("B2")->focused);
}

TEST_F(Headless, MouseClickActivatesOnReleaseAndFocusesWithoutRing) {
  int clicks = 0;
  const auto content = [&] {
    screens::styles::top_screen(*ui_, [&] {
      if (screens::components::button(*ui_, "Retry", true).clicked) ++clicks;
    });
  };
  shown(content);
  // The rectangle is read once after the first frame and reused for the pointer position.
  const ImRect r = node("Retry")->rect;
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = r.GetCenter();
  // A hover frame first, so the press starts with the pointer already over the button.
  shown(content);
  io.MouseDown[0] = true;
  shown(content);
  // Pressing alone does not count; the click lands when the button is released.
  EXPECT_EQ(clicks, 0);
  io.MouseDown[0] = false;
  shown(content);
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(node("Retry")->focused);
  // Focus from the mouse does not switch on keyboard mode, so no ring is drawn.
  EXPECT_FALSE(ui_->keyboard_used());
}

TEST_F(Headless, DisabledControlsTakeNoClickAndNoFocus) {
  int clicks = 0;
  const auto content = [&] {
    screens::styles::top_screen(*ui_, [&] {
      // The guard applies to the button drawn after it within this lambda.
      Ui::Disabled off(*ui_, true);
      if (screens::components::button(*ui_, "Off", false).clicked) ++clicks;
    });
  };
  shown(content);
  EXPECT_FALSE(node("Off")->enabled);
  // Tab then Enter, followed by a full mouse press and release: none of these reaches the disabled
  // button.
  press(kTab);
  shown(content);
  release_all();
  press(kEnter);
  shown(content);
  release_all();
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = node("Off")->rect.GetCenter();
  io.MouseDown[0] = true;
  shown(content);
  io.MouseDown[0] = false;
  shown(content);
  EXPECT_EQ(clicks, 0);
  EXPECT_FALSE(node("Off")->focused);
}

TEST_F(Headless, TooltipShowsAfterHalfASecondOfHover) {
  const auto content = [&] {
    screens::styles::top_screen(*ui_, [&] {
      const auto r = screens::components::button(*ui_, "Copy", false);
      ui_->tooltip(r, "Copy transaction hash");
    });
  };
  shown(content);
  ImGui::GetIO().MousePos = node("Copy")->rect.GetCenter();
  // Two 0.1 s frames plus the short relayout passes stay under the half-second delay.
  shown(content, 0.1f);
  shown(content, 0.1f);
  EXPECT_FALSE(node("Copy transaction hash"));
  // While the delay runs, the hover asks for a later frame so the tooltip can appear without
  // further input.
  ASSERT_TRUE(ui_->take_repaint_delay()) << "a frame is asked for when the delay ends";
  // Five more 0.1 s frames take the hover to about 0.7 s, past the delay.
  for (int i = 0; i < 5; ++i) shown(content, 0.1f);
  const A11yNode* tip = node("Copy transaction hash");
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->role, screens::toolkit::Role::Tooltip);
  // Moving off the button hides the tooltip in the very next frame.
  ImGui::GetIO().MousePos = ImVec2(5, 700);
  shown(content, 0.1f);
  EXPECT_FALSE(node("Copy transaction hash"));
}

TEST_F(Headless, AnimationMovesLinearlyAndAsksForFrames) {
  const ImGuiID id = 42;
  float v = 0;
  // content(t) returns a closure that animates id towards t; the target is captured by value and v
  // by reference.
  const auto content = [&](float target) { return [&, target] { v = ui_->animate(id, target, 0.5f); }; };
  shown(content(0));
  EXPECT_FLOAT_EQ(v, 0) << "first call returns the target";
  // Clears any pending request so the later check sees only what the animation asks for.
  ui_->take_repaint_delay();
  shown(content(1), 0.1f);  // the target changes at this frame's time
  shown(content(1), 0.25f);
  // 0.25 s after the change, over the 0.5 s duration, gives 0.25 / 0.5 = 0.5; the tolerance covers
  // the small extra time of the relayout passes.
  EXPECT_NEAR(v, 0.5f, 0.02f);
  EXPECT_TRUE(ui_->take_repaint_delay());
  // Another 0.3 s takes it past the 0.5 s end, so the value stops at the target instead of
  // overshooting.
  shown(content(1), 0.3f);
  EXPECT_FLOAT_EQ(v, 1);
  ui_->take_repaint_delay();
  shown(content(1), 0.1f);
  EXPECT_FALSE(ui_->take_repaint_delay()) << "no frames once it arrived";
}

TEST_F(Headless, RegionFadesAndScalesOnlyItsOwnVertices) {
  int before = 0, inside = 0;
  ImU32 before_col = 0, inside_col = 0;
  ImVec2 inside_pos, before_pos;
  const auto content = [&] {
    ImDrawList* p = ImGui::GetWindowDrawList();
    p->AddRectFilled(ImVec2(0, 0), ImVec2(10, 10), IM_COL32(255, 255, 255, 200));
    before = p->VtxBuffer.Size - 1;
    // Only vertices added after the region is made are changed by fade and scale.
    screens::toolkit::Region region;
    p->AddRectFilled(ImVec2(100, 100), ImVec2(120, 120), IM_COL32(255, 255, 255, 200));
    inside = p->VtxBuffer.Size - 1;
    region.fade(0.5f);
    region.scale(ImVec2(110, 110), 2.0f);
    before_col = p->VtxBuffer[before].col;
    inside_col = p->VtxBuffer[inside].col;
    before_pos = p->VtxBuffer[before].pos;
    inside_pos = p->VtxBuffer[inside].pos;
  };
  shown(content);
  EXPECT_EQ(before_col >> IM_COL32_A_SHIFT, 200u);
  // Fading by 0.5 halves the alpha of the inner vertex, 200 to 100, and leaves the outer one at
  // 200.
  EXPECT_EQ(inside_col >> IM_COL32_A_SHIFT, 100u);
  EXPECT_FLOAT_EQ(before_pos.x, 0);
  // The last vertex of the inner rectangle is its bottom-left corner (100, 120).
  EXPECT_FLOAT_EQ(inside_pos.x, 90);
  EXPECT_FLOAT_EQ(inside_pos.y, 130);
}

TEST_F(Headless, TemporaryMemoryKeepsValuesUntilCleared) {
  ui_->set_temp<float>(7, 1.5f);
  ui_->set_temp<bool>(8, true);
  EXPECT_EQ(ui_->temp<float>(7), 1.5f);
  EXPECT_EQ(ui_->temp<bool>(8), true);
  // Slots are keyed by id and type together, so id 7 holds nothing as an int.
  EXPECT_EQ(ui_->temp<int>(7), std::nullopt) << "another type is not read as this one";
  // Clearing drops every slot, whatever its type.
  ui_->clear_temp();
  EXPECT_EQ(ui_->temp<float>(7), std::nullopt);
}

TEST_F(Headless, SwitchFlipsItsValueAndReportsIt) {
  bool on = false;
  const auto content = [&] {
    screens::styles::top_screen(*ui_, [&] { screens::components::switch_(*ui_, "Connect after sign-in", on); });
  };
  shown(content);
  const A11yNode* n = node("Connect after sign-in");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->role, screens::toolkit::Role::Switch);
  EXPECT_EQ(n->checked, false);
  // The switch is 44 pixels high.
  EXPECT_FLOAT_EQ(n->rect.GetHeight(), 44);
  press(kTab);
  shown(content);
  release_all();
  // Tab focuses the switch first; Space then flips it.
  press(kSpace);
  shown(content);
  release_all();
  // The node reports the value the switch was drawn with, so the flip shows in the following
  // frame.
  shown(content);
  EXPECT_TRUE(on);
  EXPECT_EQ(node("Connect after sign-in")->checked, true);
}

}  // namespace

namespace {

// Requests from assistive technology act at the next frame exactly as a click
// would, on enabled controls only; what a tooltip says describes its control.
TEST_F(Headless, AssistiveActivationFocusAndDescriptions) {
  int clicks[2] = {0, 0};
  bool wifi = false;
  bool disabled = false;
  const auto content = [&] {
    screens::styles::top_screen(*ui_, [&] {
      if (screens::components::button(*ui_, "Go", true).clicked) ++clicks[0];
      {
        Ui::Disabled off(*ui_, disabled);
        const auto r = screens::components::button(*ui_, "Later", false);
        if (r.clicked) ++clicks[1];
        ui_->tooltip(r, "Tries again in a minute");
      }
      screens::components::switch_(*ui_, "Wi-Fi", wifi);
      screens::styles::body(*ui_, "Opens in your browser");
      // The description goes to the item drawn just before it, the body text.
      ui_->describe("for the text");
    });
  };
  shown(content);
  const A11yNode* go = node("Go");
  ASSERT_TRUE(go);
  EXPECT_TRUE(go->interactive);
  EXPECT_NE(go->id, 0u);
  // A tooltip's text becomes its control's description even while the tooltip is not shown.
  EXPECT_EQ(node("Later")->description, "Tries again in a minute") << "tooltip without hover";
  EXPECT_FALSE(node("Opens in your browser")->interactive);
  EXPECT_EQ(node("Opens in your browser")->description, "for the text");
  const ImGuiID go_id = go->id, later_id = node("Later")->id, wifi_id = node("Wi-Fi")->id;

  // The request is acted on in the next frame, the way a click would be.
  ui_->activate(go_id);
  shown(content);
  EXPECT_EQ(clicks[0], 1);
  EXPECT_TRUE(node("Go")->focused) << "an activated control takes the focus";
  shown(content);
  EXPECT_EQ(clicks[0], 1) << "one request, one click";

  ui_->activate(wifi_id);
  shown(content);
  EXPECT_TRUE(wifi);
  shown(content);  // the switch reports the value it was drawn with
  EXPECT_EQ(node("Wi-Fi")->checked, std::optional<bool>(true));

  // One frame with the control disabled before the request, so it is already off when the request
  // arrives.
  disabled = true;
  shown(content);
  EXPECT_FALSE(node("Later")->enabled);
  ui_->activate(later_id);
  shown(content);
  shown(content);
  EXPECT_EQ(clicks[1], 0) << "a disabled control ignores the request";
  disabled = false;
  shown(content);
  // Enabling the control again does not replay the ignored request.
  EXPECT_EQ(clicks[1], 0) << "a request for a control that could not take it is dropped";

  ui_->focus_control(later_id);
  shown(content);
  EXPECT_TRUE(node("Later")->focused);
  // Focus moved by request switches on keyboard mode, like Tab.
  EXPECT_TRUE(ui_->keyboard_used());
  ui_->activate(0xDEADu);  // no such control
  shown(content);
  // The only click so far is the one on Go; the unknown id changed nothing.
  EXPECT_EQ(clicks[0] + clicks[1], 1);
}

}  // namespace
