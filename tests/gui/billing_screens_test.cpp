// The plans and purchases screens on a headless ImGui context: what each
// shows for a snapshot, which action a click returns, and the carousel's
// drags, clicks and keys.
#include <gtest/gtest.h>

#include <imgui.h>

#include <functional>
#include <string>

#include "headless.hpp"
#include "screens/plans.hpp"
#include "screens/purchases.hpp"
#include "screens/styles.hpp"
#include "screens/toolkit.hpp"

namespace {

using screens::Action;
using screens::toolkit::A11yNode;
using screens::toolkit::Ui;
namespace action = screens::action;

constexpr int kLeft = 1, kRight = 2;

class Screens : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_ = gui_test::start_headless(ImVec2(420, 720), 1, {{ImGuiKey_LeftArrow, kLeft}, {ImGuiKey_RightArrow, kRight}});
  }
  void TearDown() override { gui_test::stop_headless(ui_); }

  // One shown frame of the plans screen; the action it returned.
  Action plans(float dt = 1.0f / 60) {
    // The screen writes the reader's choices back into `tier_` and `term_`, so tests read the
    // selected card and term from these fields after a click, drag or key.
    return frame([&] { return screens::plans::show(*ui_, snapshot_, tier_, term_); }, dt);
  }
  Action purchases(float dt = 1.0f / 60) {
    return frame([&] { return screens::purchases::show(*ui_, snapshot_); }, dt);
  }
  // Runs up to two passes, stopping early when `gui_test::pass` returns false. The first pass gets
  // the real `dt`. The second gets only 0.001 s, so a repeated layout barely advances any motion.
  // An action from the later pass overrides one from the earlier pass; if neither pass acts, the
  // default `Action` is returned.
  Action frame(const std::function<Action()>& draw, float dt) {
    Action out;
    for (int pass = 0; pass < 2; ++pass) {
      const bool again = gui_test::pass(*ui_, pass == 0 ? dt : 0.001f, [&] {
        ui_->central_panel([&] {
          const Action a = draw();
          if (!screens::is_none(a)) out = a;
        });
      });
      if (!again) break;
    }
    return out;
  }

  // Returns null when no node has exactly this label, so `EXPECT_TRUE(node(...))` checks for
  // presence and `EXPECT_FALSE` checks for absence.
  const A11yNode* node(const std::string& label) { return gui_test::find_node(*ui_, label); }
  bool has_text_starting(const std::string& prefix) {
    for (const auto& n : ui_->accessibility_nodes()) {
      if (n.label.starts_with(prefix)) return true;
    }
    return false;
  }

  // Presses and releases the mouse at `at` over three frames of `draw`.
  Action click(ImVec2 at, const std::function<Action()>& draw) {
    // The first frame only hovers, so the widget sees the pointer before the press. The `up`
    // action overrides `down`, which overrides the hover frame's. The last frame moves the pointer
    // off-screen so later frames start unhovered, and any action it returns is dropped.
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    Action out = draw();
    io.MouseDown[0] = true;
    const Action down = draw();
    io.MouseDown[0] = false;
    const Action up = draw();
    if (!screens::is_none(down)) out = down;
    if (!screens::is_none(up)) out = up;
    io.MousePos = ImVec2(-100, -100);
    draw();
    return out;
  }
  Action click_plans(ImVec2 at) {
    return click(at, [&] { return plans(); });
  }
  // A single frame with a whole second of `dt`. It is used before reading positions or labels, so
  // that moving cards have time to come to rest.
  void settle() { plans(1.0f); }

  // The id joins tier and term, so `offer("plus", 1, "5.50")` gets id "plus-1". That is the id
  // `BuyPlan` carries in the first test, while the screen shows the price as "5.5 USDC".
  static billing::Offer offer(const std::string& tier, int months, const std::string& price) {
    billing::Offer o;
    o.id = tier + "-" + std::to_string(months);
    o.tier = tier;
    o.term_months = months;
    o.price_usdc = price;
    o.available = true;
    o.daily_bytes = 10'000'000'000;
    o.monthly_bytes = 300'000'000'000;
    return o;
  }
  // Three paid tiers plus the free one make four cards, ordered free, basic, plus, pro: "plus" is
  // card 3 of 4. Plus alone has both a 1-month and a 12-month offer for the term selector.
  // `selection_required` with tier "free" puts the screen in its choosing state.
  static billing::Snapshot with_status() {
    billing::Snapshot s;
    billing::Status st;
    st.catalog.enabled = st.catalog.payments_enabled = true;
    st.catalog.network = "testnet";
    st.catalog.offers = {offer("basic", 1, "2"), offer("plus", 1, "5.50"), offer("plus", 12, "50"),
                         offer("pro", 1, "12")};
    st.tier = "free";
    st.selection_required = true;
    s.status = st;
    return s;
  }

  std::unique_ptr<Ui> ui_;
  billing::Snapshot snapshot_ = with_status();
  std::string tier_ = "plus";
  int term_ = 1;
};

TEST_F(Screens, PlansShowTheSelectedCardAndBuyIt) {
  plans();
  settle();
  EXPECT_TRUE(node("Choose your plan"));
  EXPECT_TRUE(node("Free access or more room for your connection."));
  EXPECT_TRUE(node("Plans: Plus plan, 3 of 4"));
  EXPECT_TRUE(node("Testnet assets · no auto-renewal"));
  const A11yNode* buy = node("Get Plus · 5.5 USDC");
  ASSERT_TRUE(buy);
  EXPECT_EQ(click_plans(buy->rect.GetCenter()), Action(action::BuyPlan{"plus-1"}));

  // The term selector.
  ASSERT_TRUE(node("12 months"));
  click_plans(node("12 months")->rect.GetCenter());
  EXPECT_EQ(term_, 12);
  settle();
  EXPECT_TRUE(node("Get Plus · 50 USDC"));
  // The 12-month price is 50 USDC, and 50 / 12 = 4.1666…, which is shown rounded as 4.17 per
  // month.
  EXPECT_TRUE(node("Testnet assets · about 4.17 USDC/mo · no auto-renewal"));
}

TEST_F(Screens, NavigationArrowsDotsAndKeys) {
  settle();
  click_plans(node("Next plan")->rect.GetCenter());
  EXPECT_EQ(tier_, "pro");
  settle();
  // From plus, Next moved to pro, card 4 of 4, so there is no next card.
  EXPECT_FALSE(node("Next plan")->enabled) << "the last plan";
  click_plans(node("Show Free plan")->rect.GetCenter());
  EXPECT_EQ(tier_, "free");
  settle();
  // Free is card 1 of 4, so there is nothing before it.
  EXPECT_FALSE(node("Previous plan")->enabled);
  const A11yNode* keep = node("Continue with Free");
  ASSERT_TRUE(keep);
  EXPECT_EQ(click_plans(keep->rect.GetCenter()), Action(action::ChooseFreePlan{}));

  // With nothing focused, the arrow keys move the carousel.
  click_plans(ImVec2(5, 5));  // drops the focus
  // The key is held for one frame and released in the next; from free, the right arrow moves to
  // basic, the card after it.
  ImGui::GetIO().KeysDown[kRight] = true;
  plans();
  ImGui::GetIO().KeysDown[kRight] = false;
  plans();
  EXPECT_EQ(tier_, "basic");
}

TEST_F(Screens, CarouselDragsAndSideClicks) {
  settle();
  ASSERT_TRUE(node("Plans: Plus plan, 3 of 4"));
  const ImRect area = node("Plans: Plus plan, 3 of 4")->rect;
  const ImVec2 grab(area.GetCenter().x, area.Min.y + 30);  // above the card's button
  ImGuiIO& io = ImGui::GetIO();
  // Presses at `grab`, moves in four equal steps, releases and settles. For dx = -60 the pointer
  // goes -15, -30, -45, -60 from the press point. The cases below show that 40 points springs back
  // while 60 moves one card.
  auto drag = [&](float dx) {
    io.MousePos = grab;
    plans();
    io.MouseDown[0] = true;
    plans();
    for (int i = 1; i <= 4; ++i) {
      io.MousePos = ImVec2(grab.x + dx * static_cast<float>(i) / 4, grab.y);
      plans();
    }
    io.MouseDown[0] = false;
    plans();
    settle();
  };
  drag(-40);
  EXPECT_EQ(tier_, "plus") << "a short drag springs back";
  drag(-60);
  EXPECT_EQ(tier_, "pro");
  drag(-80);
  EXPECT_EQ(tier_, "pro") << "no card after the last";

  tier_ = "free";
  settle();
  // Free is the first card, so a rightward drag has no card to bring in.
  drag(60);
  EXPECT_EQ(tier_, "free") << "rubber band at the first card: 18 points";

  // A click on the card to the right brings it to the middle; the middle card's body does nothing.
  // (cards are 302 points apart: the right one shows from x = 368)
  click_plans(ImVec2(area.Max.x - 20, area.Min.y + 30));
  EXPECT_EQ(tier_, "basic");
  settle();
  // Same height as the side click, but on the middle card, which is now basic.
  click_plans(ImVec2(area.GetCenter().x, area.Min.y + 30));
  EXPECT_EQ(tier_, "basic");
}

TEST_F(Screens, BusyAndFailedStatesLeaveNothingToBuy) {
  snapshot_.busy = true;
  settle();
  EXPECT_TRUE(node("Opening secure checkout…"));
  EXPECT_FALSE(node("Get Plus · 5.5 USDC"));
  // While busy the navigation and term controls are disabled, so the click below leaves `tier_` at
  // plus.
  EXPECT_FALSE(node("Next plan")->enabled);
  EXPECT_FALSE(node("12 months")->enabled);
  click_plans(node("Next plan")->rect.GetCenter());
  EXPECT_EQ(tier_, "plus");

  // The note's link stays clickable while busy.
  snapshot_.status->catalog.payments_enabled = false;
  settle();
  const A11yNode* link = node("Use Free for now");
  ASSERT_TRUE(link);
  EXPECT_EQ(click_plans(link->rect.GetCenter()), Action(action::ChooseFreePlan{}));

  snapshot_ = with_status();
  snapshot_.error = "The plan response was invalid.";
  settle();
  EXPECT_TRUE(node("The plan response was invalid."));
  // Checks every node rather than only the first match for the label.
  for (const auto& n : ui_->accessibility_nodes()) {
    EXPECT_NE(n.label, "Get Plus · 5.5 USDC");
  }
}

TEST_F(Screens, ShortWindowsUseCompactMetrics) {
  // 140 points shorter than the 720 set in `SetUp`; in this layout the subtitle is dropped but the
  // buy button still shows.
  ImGui::GetIO().DisplaySize = ImVec2(420, 580);
  settle();
  EXPECT_TRUE(node("Choose your plan"));
  EXPECT_FALSE(node("Free access or more room for your connection."));
  EXPECT_TRUE(node("Get Plus · 5.5 USDC"));
}

TEST_F(Screens, CheckingShowsASpinner) {
  frame([&] {
    screens::plans::checking(*ui_);
    // `checking` returns no action, so the lambda supplies an empty one.
    return Action{};
  }, 1.0f / 60);
  EXPECT_TRUE(node("Checking your plan…"));
  EXPECT_TRUE(node("Loading"));
}

billing::Purchase purchase(int n, const std::string& status = "credited") {
  billing::Purchase p;
  p.payment_id = "pay-" + std::to_string(n);
  p.order_id = "ord";
  p.tier = "plus";
  p.term_months = 12;
  p.price_usdc = "50.00";
  p.pay_asset = "USDC";
  p.network = "testnet";
  // 56 'a's plus "0123456" plus one digit make 64 characters, the length that gets an explorer
  // link. The later case sets "short-hash" to show the other path.
  p.transaction_hash = std::string(56, 'a') + "0123456" + std::to_string(n % 10);
  p.payment_status = status;
  p.access_status = "active";
  // The day is n % 9 + 1, so `purchase(2)` is confirmed on day 3 and `purchase(1)` on day 2.
  p.confirmed_at = "2026-01-0" + std::to_string(n % 9 + 1) + " 10:00:00 UTC";
  p.starts_at = "2026-01-02 10:00:00 UTC";
  p.ends_at = "2027-01-02 10:00:00 UTC";
  return p;
}

TEST_F(Screens, PurchasesPageReceiptsAndPaging) {
  // The newest entry comes first; the second has the "extra_payment" status. The cursor "pay-1" is
  // what makes "Older payments" appear.
  snapshot_.history = billing::PurchaseHistory{{purchase(2), purchase(1, "extra_payment")}, "pay-1"};
  auto draw = [&] { return purchases(); };
  draw();
  draw();
  EXPECT_TRUE(node("Verified payments · newest first"));
  EXPECT_TRUE(node("Plus · 12 months"));
  EXPECT_TRUE(node("Needs review"));
  EXPECT_TRUE(node("Active")) << "the first receipt starts open";
  // The entry's network "testnet" and asset "USDC" are shown together on one line.
  EXPECT_TRUE(node("Stellar Testnet · USDC"));
  EXPECT_TRUE(node("2026-01-02 → 2027-01-02"));
  EXPECT_FALSE(node("Extra payment · needs review")) << "the second starts closed";
  EXPECT_TRUE(node("Payments appear after network verification."));

  const A11yNode* copy = node("Copy transaction hash");
  ASSERT_TRUE(copy);
  click(copy->rect.GetCenter(), draw);
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), snapshot_.history->entries[0].transaction_hash);

  const A11yNode* explorer = node("View on Stellar Expert ↗");
  ASSERT_TRUE(explorer);
  EXPECT_EQ(click(explorer->rect.GetCenter(), draw),
            Action(action::ViewTransaction{"testnet", snapshot_.history->entries[0].transaction_hash}));

  const A11yNode* older = node("Older payments");
  ASSERT_TRUE(older);
  EXPECT_EQ(click(older->rect.GetCenter(), draw), Action(action::LoadMorePurchases{}));
  snapshot_.history_loading = true;
  draw();
  // While `history_loading` is set, the control stays listed but disabled.
  EXPECT_FALSE(node("Older payments")->enabled);

  // Opening the second receipt.
  const A11yNode* headers[2] = {};
  int k = 0;
  for (const auto& n : ui_->accessibility_nodes()) {
    if (n.label == "Plus · 12 months" && n.role == screens::toolkit::Role::Button && k < 2) headers[k++] = &n;
  }
  ASSERT_EQ(k, 2);
  click(headers[1]->rect.GetCenter(), draw);
  EXPECT_TRUE(node("Extra payment · needs review"));

  // The last page: no "Older payments"; an error shows above the page.
  snapshot_.history->next_cursor.reset();
  snapshot_.history_loading = false;
  snapshot_.history_error = "History is resting.";
  draw();
  EXPECT_FALSE(node("Older payments"));
  EXPECT_TRUE(node("History is resting."));
  EXPECT_TRUE(node("Plus · 12 months"));
  const A11yNode* again = node("Try again");
  ASSERT_TRUE(again);
  EXPECT_EQ(click(again->rect.GetCenter(), draw), Action(action::LoadPurchaseHistory{}));
}

TEST_F(Screens, PurchasesPageBeforeAndWithoutPayments) {
  auto draw = [&] { return purchases(); };
  // With no history in the snapshot, the page offers to load it instead of listing receipts.
  draw();
  const A11yNode* load = node("Load purchase history");
  ASSERT_TRUE(load);
  EXPECT_EQ(click(load->rect.GetCenter(), draw), Action(action::LoadPurchaseHistory{}));
  snapshot_.history_loading = true;
  draw();
  EXPECT_TRUE(node("Loading"));
  snapshot_.history_loading = false;
  // A loaded but empty history shows the empty state, whose button leads back to the plans.
  snapshot_.history = billing::PurchaseHistory{};
  draw();
  EXPECT_TRUE(node("No verified payments yet"));
  const A11yNode* see = node("See plans");
  ASSERT_TRUE(see);
  EXPECT_EQ(click(see->rect.GetCenter(), draw), Action(action::SeePlans{}));

  // A hash that is not 64 characters is shown whole, without an explorer link.
  billing::Purchase odd = purchase(3);
  odd.transaction_hash = "short-hash";
  snapshot_.history = billing::PurchaseHistory{{odd}, std::nullopt};
  draw();
  EXPECT_TRUE(node("short-hash"));
  EXPECT_FALSE(node("View on Stellar Expert ↗"));
}

}  // namespace
