/*
 * Draws the header bar of the signed-in pages and the two small controls it shares with them.
 * `show` opens the "app_header" top panel and lays everything out on one vertical midline. On page
 * 0 the logo and name sit at the left, while the avatar and either the receipt icon or the plan
 * chip are placed leftward from the right margin. On other pages it draws a Back icon and the page
 * title, plus a refresh icon on page 4. A click either changes the caller's `page` directly or
 * comes back as an Action for the caller to carry out.
 */
#include "screens/chrome.hpp"

#include <cmath>

#include "screens/components.hpp"
#include "screens/connection_text.hpp"
#include "screens/formats.hpp"
#include "screens/icons.hpp"
#include "screens/styles.hpp"

namespace screens::chrome {
namespace {

namespace palette = styles::palette;
using toolkit::Family;
using toolkit::Role;
using toolkit::Response;
using toolkit::Ui;

// Controls are centred in the band left over by the top and bottom margins, so the midline sits 28
// + (88 - 28 - 16) / 2 = 50 points below the panel top.
constexpr float kHeaderHeight = 88;
constexpr float kSideMargin = 24;
constexpr float kTopMargin = 28;
constexpr float kBottomMargin = 16;
constexpr float kGap = 8;

// Page 0 draws the logo and name instead of a title, and any page outside 1-4 gets an empty
// heading.
const char* page_title(int page) {
  switch (page) {
    case 1: return "Account";
    case 2: return "Tunnel details";
    case 3: return "Data allowance";
    case 4: return "Purchase history";
    default: return "";
  }
}

// Insets every side by `by`, so the logo is painted 2 scaled points inside its 30-point box.
ImRect shifted(const ImRect& r, float by) { return ImRect(r.Min.x + by, r.Min.y + by, r.Max.x - by, r.Max.y - by); }

// Puts the cursor where an item `height` points high is centred on `mid`.
void place(Ui& ui, float x, float mid, float height) {
  // Rounds to whole pixels so outlines and text stay crisp; for example, a 44-point item on
  // midline 50 at scale 1 starts at y = 28.
  ImGui::SetCursorScreenPos(ImVec2(std::round(x), std::round(mid - ui.px(height) * 0.5f)));
}

// The pill that opens the plans screen.
Response plan_chip(Ui& ui, std::string_view label, float x_right, float mid) {
  constexpr float kHeight = 30, kPad = 12, kPoints = 12;
  // The width is the label plus 12 points of padding on each side, and the rectangle is built
  // leftward from `x_right` so its right edge lands on the caller's running x.
  const float w = ui.text_width(label, Family::Proportional, kPoints) + ui.px(2 * kPad);
  const ImRect rect(std::round(x_right - w), std::round(mid - ui.px(kHeight) * 0.5f), std::round(x_right),
                    std::round(mid + ui.px(kHeight) * 0.5f));
  const Response r = ui.control(ImGui::GetID("plan_chip"), rect, Role::Button, label);
  ImDrawList* p = ImGui::GetWindowDrawList();
  // A corner radius of half the height makes both ends fully round.
  p->AddRectFilled(rect.Min, rect.Max, r.hovered ? palette::raised_hover : palette::raised, rect.GetHeight() * 0.5f);
  p->AddRect(rect.Min, rect.Max, r.hovered ? palette::muted : palette::border, rect.GetHeight() * 0.5f, 0, ui.px(1));
  ui.paint_text(p, ImVec2(rect.Min.x + ui.px(kPad), std::round(mid - ui.px(kPoints) * 0.5f)), label,
                Family::Proportional, kPoints, palette::text);
  components::focus(ui, r);
  return r;
}

}  // namespace

Action show(Ui& ui, const HeaderView& view, int& page) {
  Action out = action::None{};
  // The lambda writes `out` and `page` by reference, so an action chosen inside the panel is
  // returned on the same frame.
  ui.top_panel("app_header", kHeaderHeight, [&] {
    const ImGuiWindow* w = ImGui::GetCurrentWindow();
    const float left = w->Pos.x + ui.px(kSideMargin);
    const float right = w->Pos.x + w->Size.x - ui.px(kSideMargin);
    const float mid = w->Pos.y + ui.px(kTopMargin + (kHeaderHeight - kTopMargin - kBottomMargin) * 0.5f);
    ImDrawList* painter = ImGui::GetWindowDrawList();
    constexpr float kTitlePoints = 15;
    // This is the top of 15-point text centred on the midline, shared by the name on page 0 and
    // the titles elsewhere.
    const float title_y = std::round(mid - ui.px(kTitlePoints) * 0.5f);

    if (page == 0) {
      place(ui, left, mid, 30);
      const ImRect box = ui.allocate(ImVec2(30, 30));
      icons::logo(ui, shifted(box, ui.px(2)));
      const ImVec2 name_pos(box.Max.x + ui.px(kGap), title_y);
      ui.paint_text(painter, name_pos, "Quorvelink", Family::Semibold, kTitlePoints, palette::text);
      ui.node(Role::Heading, "Quorvelink",
              ImRect(name_pos, ImVec2(name_pos.x + ui.text_width("Quorvelink", Family::Semibold, kTitlePoints),
                                      name_pos.y + ui.px(kTitlePoints))));

      // `x` walks leftward from the right margin. Each control subtracts its own width before it
      // is placed, then a gap, so the next control sits to its left.
      float x = right;
      if (view.identity != nullptr) {
        x -= ui.px(34);
        place(ui, x, mid, 34);
        const Response r = avatar(ui, *view.identity, 34);
        ui.tooltip(r, "Account and preferences");
        // The avatar switches to the account page directly rather than through an Action.
        if (r.clicked) page = 1;
        x -= ui.px(kGap);
      }
      if (view.billing_applies) {
        // With the plans gate set, a 44-point purchase-history icon replaces the plan chip;
        // otherwise the chip shows the tier's display name when the tier is known.
        if (view.plans_gate) {
          x -= ui.px(44);
          place(ui, x, mid, 44);
          if (icon_control(ui, icons::kReceipt, "Purchase history", 44).clicked) out = action::LoadPurchaseHistory{};
        } else {
          const std::string label =
              view.plan_tier ? plans::tier_name(*view.plan_tier) + " plan  \u2197" : std::string("Plans  \u2197");
          if (plan_chip(ui, label, x, mid).clicked) out = action::SeePlans{};
        }
      }
      return;
    }

    place(ui, left, mid, 44);
    const Response back = icon_control(ui, icons::kChevronLeft, "Back", 44);
    if (back.clicked) {
      // Back from the purchase history leaves `page` untouched and reports ClosePurchases instead;
      // every other page returns to 0 here.
      if (page == 4) {
        out = action::ClosePurchases{};
      } else {
        page = 0;
      }
    }
    const std::string_view title = page_title(page);
    const ImVec2 title_pos(back.rect.Max.x + ui.px(kGap), title_y);
    ui.paint_text(painter, title_pos, title, Family::Semibold, kTitlePoints, palette::text);
    // Registers the title as a heading for accessibility, using the painted text's bounds.
    ui.node(Role::Heading, title,
            ImRect(title_pos, ImVec2(title_pos.x + ui.text_width(title, Family::Semibold, kTitlePoints),
                                     title_pos.y + ui.px(kTitlePoints))));
    if (page == 4) {
      // The refresh icon is pinned to the right margin and sends the same action as the receipt
      // icon on page 0.
      place(ui, right - ui.px(44), mid, 44);
      if (icon_control(ui, icons::kRefresh, "Refresh purchase history", 44).clicked) {
        out = action::LoadPurchaseHistory{};
      }
    }
  });
  return out;
}

toolkit::Response avatar(Ui& ui, const api::auth::UserIdentity& identity, float size) {
  const ImRect rect = ui.allocate(ImVec2(size, size));
  // The control id is the literal "avatar", so two avatars in one ID scope would share it.
  const Response r = ui.control(ImGui::GetID("avatar"), rect, Role::Button, "Account and preferences");
  ImDrawList* p = ImGui::GetWindowDrawList();
  const ImVec2 c = rect.GetCenter();
  const float radius = rect.GetWidth() * 0.5f;
  p->AddCircleFilled(c, radius, r.hovered ? IM_COL32(31, 36, 51, 255) : IM_COL32(28, 34, 51, 255), 48);
  p->AddCircle(c, radius - ui.px(0.5f), IM_COL32(44, 52, 72, 255), 48, ui.px(1));
  const std::string letter =
      signed_in::initial(signed_in::shown_name(identity.display_name, identity.email, identity.subject));
  // The initial is 42% of the avatar size; for example, 34 points gives 14.28, which rounds to 14.
  const float points = std::round(size * 0.42f);
  const float w = ui.text_width(letter, Family::Semibold, points);
  ui.paint_text(p, ImVec2(std::round(c.x - w * 0.5f), std::round(c.y - ui.px(points) * 0.5f)), letter,
                Family::Semibold, points, palette::accent_hover);
  // Draws a round focus ring 2 points outside the circle instead of the rectangular ring from
  // components::focus.
  if (ui.focus_visible(r)) {
    const float grow = ui.px(2);
    p->AddCircle(c, radius + grow, palette::accent, 48, ui.px(2));
  }
  return r;
}

toolkit::Response icon_control(Ui& ui, int icon, std::string_view tooltip, float size) {
  const ImRect rect = ui.allocate(ImVec2(size, size));
  // The id hashes the tooltip text, so each tooltip must be unique within the current ID scope.
  const Response r = ui.control(ImGui::GetID(tooltip.data(), tooltip.data() + tooltip.size()), rect, Role::Button,
                                tooltip);
  ImDrawList* p = ImGui::GetWindowDrawList();
  if (r.hovered) p->AddRectFilled(rect.Min, rect.Max, palette::raised_hover, ui.px(8));
  const ImVec2 c = rect.GetCenter();
  // The icon is always a 16-point square at the centre, whatever `size` is.
  const float half = ui.px(8);
  icons::paint(p, ImRect(c.x - half, c.y - half, c.x + half, c.y + half), icon, palette::muted, ui.scale());
  ui.tooltip(r, tooltip);
  components::focus(ui, r);
  return r;
}

}  // namespace screens::chrome
