// The purchases page, top to bottom: caption, the history error with a retry,
// then a spinner, a load button, the receipts (and "Older payments"), or the
// empty state; and the footer pinned to the bottom.
#include "screens/purchases.hpp"

#include <algorithm>
#include <cmath>

#include "billing/records.hpp"
#include "screens/billing_texts.hpp"
#include "screens/chrome.hpp"
#include "screens/components.hpp"
#include "screens/icons.hpp"
#include "screens/plans.hpp"
#include "screens/styles.hpp"
#include "screens/text_fit.hpp"

namespace screens::purchases {

namespace {

namespace palette = styles::palette;
using toolkit::Align;
using toolkit::Family;
using toolkit::Response;
using toolkit::Role;
using toolkit::TextStyle;
using toolkit::Ui;

ImU32 rgb(Rgb c) { return IM_COL32(c.r, c.g, c.b, 255); }

// One line in `rect`, cut to fit, its full text as tooltip when cut.
void line_in(Ui& ui, const ImRect& rect, std::string_view text, Family family, float points, ImU32 colour,
             Align align, std::string_view hover) {
  // The text is elided to the rectangle's width first, and then the shown text is measured so that
  // alignment uses its real width.
  const std::string shown = text_fit::elide(ui, text, family, points, rect.GetWidth());
  const float w = ui.text_width(shown, family, points);
  float x = rect.Min.x;
  if (align == Align::Right) x = rect.Max.x - w;
  if (align == Align::Center) x = rect.GetCenter().x - w * 0.5f;
  ui.paint_text(ImGui::GetWindowDrawList(), ImVec2(std::round(x), rect.Min.y), shown, family, points, colour);
  // used is the painted text's box; it serves both as the accessible node and as the tooltip's
  // hover area.
  const ImRect used(x, rect.Min.y, x + w, rect.Min.y + ui.px(points));
  ui.node(Role::Text, text, used);
  // A tooltip appears when the text was cut or when hover differs from it. For example, the date
  // line's hover is the purchase's confirmed_at. An empty hover turns the tooltip off.
  if (!hover.empty() && (shown != text || hover != text)) {
    ui.tooltip_for(ImGui::GetID(hover.data(), hover.data() + hover.size()), used, hover);
  }
}

// A clickable line of accent text.
bool link(Ui& ui, std::string_view label, float points, Align align) {
  const float w = ui.text_width(label, Family::Proportional, points);
  // The row is the label's height plus 6 points, 3 above and 3 below. The hit box extends 2 points
  // past each side and fills those 3 points, so a small link is easier to hit.
  const ImRect row = ui.allocate(ImVec2(ui.available_width(), points + 6));
  float x = row.Min.x;
  if (align == Align::Center) x = row.GetCenter().x - w * 0.5f;
  const ImRect text(x, row.Min.y + ui.px(3), x + w, row.Min.y + ui.px(3 + points));
  const ImRect hit(text.Min.x - ui.px(2), text.Min.y - ui.px(3), text.Max.x + ui.px(2), text.Max.y + ui.px(3));
  const Response r = ui.control(ImGui::GetID(label.data(), label.data() + label.size()), hit, Role::Link, label);
  ui.paint_text(ImGui::GetWindowDrawList(), text.Min, label, Family::Proportional, points,
                r.hovered ? palette::accent_hover : palette::accent);
  components::focus(ui, r);
  return r.clicked;
}

// Draws one receipt card and returns the action chosen in it, or none.
Action receipt(Ui& ui, const billing::Purchase& purchase, bool first) {
  Action result;
  // Scoping ids by payment id keeps each card's expanded flag and controls separate.
  ImGui::PushID(purchase.payment_id.data(), purchase.payment_id.data() + purchase.payment_id.size());
  const ImGuiID expanded_id = ImGui::GetID("receipt_expanded");
  // Until its header is clicked, the first receipt starts open and the others start closed; a
  // value is stored only on that click.
  bool expanded = ui.temp<bool>(expanded_id).value_or(first);

  ImDrawList* p = ImGui::GetWindowDrawList();
  // The contents draw on channel 1, and the card background, whose height is known only at the
  // end, goes beneath them on channel 0.
  p->ChannelsSplit(2);
  p->ChannelsSetCurrent(1);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float margin = ui.px(14);
  const float full = ImGui::GetContentRegionAvail().x;
  ui.space(14);
  ImGui::Indent(margin);
  // The work rect is narrowed to leave a 14-point right margin, matching the Indent on the left.
  // It must be restored before the card ends, or later content stays narrow.
  const ImVec2 saved_max = window->WorkRect.Max;
  window->WorkRect.Max.x = start.x + full - margin;
  window->ContentRegionRect.Max.x = window->WorkRect.Max.x;

  // Header row, clickable as a whole.
  const std::string title = purchases::title(purchase);
  const ImRect row = ui.allocate(ImVec2(ui.available_width(), 36));
  const Response header = ui.control(ImGui::GetID("header"), row, Role::Button, title, expanded);
  if (header.clicked) {
    expanded = !expanded;
    ui.set_temp(expanded_id, expanded);
  }
  const float mid = row.GetCenter().y;
  const ImRect tile(row.Min.x, mid - ui.px(17), row.Min.x + ui.px(34), mid + ui.px(17));
  p->AddRectFilled(tile.Min, tile.Max, palette::raised, ui.px(10));
  icons::paint(p, ImRect(tile.Min.x + ui.px(10), tile.Min.y + ui.px(10), tile.Max.x - ui.px(10), tile.Max.y - ui.px(10)),
               icons::kReceipt, palette::accent, ui.scale());
  // Texts start 46 points in, past the 34-point tile, and stop 102 points before the right edge to
  // leave room for the price, status and chevron.
  const float text_l = row.Min.x + ui.px(46), text_r = row.Max.x - ui.px(102);
  line_in(ui, ImRect(text_l, row.Min.y + ui.px(2), text_r, row.Min.y + ui.px(16)), title, Family::Proportional, 12,
          palette::text, Align::Left, title);
  line_in(ui, ImRect(text_l, row.Min.y + ui.px(19), text_r, row.Min.y + ui.px(32)), purchases::date(purchase),
          Family::Proportional, 11, palette::muted, Align::Left, purchase.confirmed_at);
  const float price_r = row.Max.x - ui.px(25);
  const std::string price = purchases::price(purchase);
  const float pw = ui.text_width(price, Family::Proportional, 12);
  ui.paint_text(p, ImVec2(price_r - pw, row.Min.y + ui.px(3)), price, Family::Proportional, 12, palette::text);
  const Verification v = purchases::verification(purchase);
  const float vw = ui.text_width(v.text, Family::Proportional, 10.5f);
  ui.paint_text(p, ImVec2(price_r - vw, row.Max.y - ui.px(3 + 10.5f)), v.text, Family::Proportional, 10.5f,
                rgb(v.colour));
  ui.node(Role::Text, price, ImRect(price_r - pw, row.Min.y, price_r, row.Min.y + ui.px(15)));
  ui.node(Role::Text, v.text, ImRect(price_r - vw, row.Max.y - ui.px(14), price_r, row.Max.y));
  icons::paint(p, ImRect(row.Max.x - ui.px(12), mid - ui.px(6), row.Max.x, mid + ui.px(6)),
               expanded ? icons::kChevronDown : icons::kChevronRight, palette::muted, ui.scale());
  components::focus(ui, header);

  if (expanded) {
    ui.space(8);
    const float sy = ImGui::GetCursorScreenPos().y;
    p->AddLine(ImVec2(row.Min.x, sy), ImVec2(row.Max.x, sy), palette::border, ui.px(1));
    ui.space(4);
    detail(ui, "Access", purchases::access(purchase));
    // Covers is shown only when the purchase has it, with its own hover text.
    if (const auto covers = purchases::covers(purchase)) {
      const Response r = detail(ui, "Covers", covers->text);
      ui.tooltip_for(ImGui::GetID("covers"), r.rect, covers->hover);
    }
    detail(ui, "Network", purchases::network(purchase));

    const ImRect tx = ui.allocate(ImVec2(ui.available_width(), 44));
    ui.paint_text(p, ImVec2(tx.Min.x, tx.GetCenter().y - ui.px(6)), "Transaction", Family::Proportional, 12,
                  palette::muted);
    ui.node(Role::Text, "Transaction", ImRect(tx.Min.x, tx.Min.y, tx.Min.x + ui.px(80), tx.Max.y));
    // The copy control sits at the row's right end, drawn over the row.
    ImGui::SetCursorScreenPos(ImVec2(tx.Max.x - ui.px(44), tx.Min.y));
    const Response copied = chrome::icon_control(ui, icons::kCopy, "Copy transaction hash", 44);
    if (copied.clicked) ui.copy_text(purchase.transaction_hash);
    const ImRect copy = copied.rect;
    // Putting the cursor back under the transaction row keeps the copy control's allocation from
    // adding space after it.
    ImGui::SetCursorScreenPos(ImVec2(tx.Min.x, tx.Max.y));
    const std::string hash = purchases::short_hash(purchase.transaction_hash);
    // A pixel of slack so that a hash that fits is not cut by rounding.
    const float hw = std::min(ui.text_width(hash, Family::Monospace, 10) + ui.px(1), copy.Min.x - tx.Min.x - ui.px(96));
    line_in(ui, ImRect(copy.Min.x - ui.px(4) - hw, tx.GetCenter().y - ui.px(5), copy.Min.x - ui.px(4),
                       tx.GetCenter().y + ui.px(5)),
            hash, Family::Monospace, 10, palette::text, Align::Right, purchase.transaction_hash);
    // The link is offered only when stellar_expert_url yields a URL for this network and hash.
    if (billing::stellar_expert_url(purchase.network, purchase.transaction_hash)) {
      if (link(ui, "View on Stellar Expert ↗", 12, Align::Left)) {
        result = action::ViewTransaction{purchase.network, purchase.transaction_hash};
      }
    }
  }
  // Bottom padding comes first; then the width, work rect and indent changes are undone before the
  // background is painted.
  ui.space(14);
  window->WorkRect.Max = saved_max;
  window->ContentRegionRect.Max.x = saved_max.x;
  ImGui::Unindent(margin);
  // The card spans the full width from start down to the cursor after the padding.
  const ImVec2 end(start.x + full, ImGui::GetCursorScreenPos().y);
  p->ChannelsSetCurrent(0);
  p->AddRectFilled(start, end, palette::surface, ui.px(14));
  p->AddRect(start, end, palette::border, ui.px(14), 0, ui.px(1));
  p->ChannelsMerge();
  ImGui::PopID();
  return result;
}

}  // namespace

// Lays out a 24-point row with the muted label on the left and the value right-aligned in the
// rest, 12 points after the label. The Response is built by hand rather than by a control, so it
// carries only rect, enabled and hover.
Response detail(Ui& ui, std::string_view label, std::string_view value) {
  const ImRect row = ui.allocate(ImVec2(ui.available_width(), 24));
  const float y = row.GetCenter().y - ui.px(11.5f) * 0.5f;
  const float lw = ui.text_width(label, Family::Proportional, 11.5f);
  ui.paint_text(ImGui::GetWindowDrawList(), ImVec2(row.Min.x, y), label, Family::Proportional, 11.5f, palette::muted);
  ui.node(Role::Text, label, ImRect(row.Min.x, row.Min.y, row.Min.x + lw, row.Max.y));
  line_in(ui, ImRect(row.Min.x + lw + ui.px(12), y, row.Max.x, y + ui.px(11.5f)), value, Family::Proportional, 11.5f,
          palette::text, Align::Right, value);
  Response r;
  r.rect = row;
  r.enabled = ui.enabled();
  r.hovered = ImGui::IsMouseHoveringRect(row.Min, row.Max);
  return r;
}

Action show(Ui& ui, const billing::Snapshot& snapshot) {
  Action result;
  styles::top_screen(ui, [&] {
    ui.text("Verified payments · newest first",
            TextStyle{Family::Proportional, 12, palette::muted, Align::Left, Role::Text});
    ui.space(8);
    if (snapshot.history_error) {
      const ImRect r = ui.allocate(ImVec2(ui.available_width(), 16));
      line_in(ui, r, *snapshot.history_error, Family::Proportional, 12, palette::danger, Align::Left,
              *snapshot.history_error);
      if (link(ui, "Try again", 12, Align::Left)) result = action::LoadPurchaseHistory{};
    }
    // Leaves 136 points for the rest of the page, but never gives the list or spinner area less
    // than 120.
    const float h = std::max(ui.available_height() - 136, 120.0f);
    // The spinner shows only while no history exists yet; later loads keep the list and only
    // disable "Older payments".
    if (!snapshot.history && snapshot.history_loading) {
      const ImRect area = ui.allocate(ImVec2(ui.available_width(), h));
      const ImVec2 c = area.GetCenter();
      toolkit::spinner(ui, ImRect(c.x - ui.px(16), c.y - ui.px(16), c.x + ui.px(16), c.y + ui.px(16)),
                       palette::accent);
    } else if (!snapshot.history) {
      if (components::button(ui, "Load purchase history", false).clicked) result = action::LoadPurchaseHistory{};
    } else if (!snapshot.history->entries.empty()) {
      ImGui::BeginChild("purchase_history", ImVec2(ImGui::GetContentRegionAvail().x, ui.px(h)), false,
                        ImGuiWindowFlags_NoBackground);
      // Zero item spacing, so only the explicit ui.space calls set the gaps between cards.
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
      bool first = true;
      for (const billing::Purchase& purchase : snapshot.history->entries) {
        if (!first) ui.space(4);
        const Action a = receipt(ui, purchase, first);
        // A later card's action overwrites an earlier one, so at most one is returned per frame.
        if (!is_none(a)) result = a;
        first = false;
      }
      if (snapshot.history->next_cursor) {
        ui.space(8);
        // Disabled while a load runs, so a second page request cannot start alongside it.
        toolkit::Ui::Disabled off(ui, snapshot.history_loading);
        if (components::button(ui, "Older payments", false).clicked) result = action::LoadMorePurchases{};
      }
      ImGui::PopStyleVar();
      ImGui::EndChild();
    } else {
      // The empty state sits about a third of the way down, but at least 12 points below.
      ui.space(std::max(h / 3, 12.0f));
      // Centres the 44-point mark.
      ui.indent_next((ui.available_width() - 44) * 0.5f);
      icons::mark(ui, icons::kReceipt);
      ui.space(12);
      ui.text("No verified payments yet", TextStyle{Family::Proportional, 14, palette::text, Align::Center, Role::Text});
      ui.text("Your purchases will appear here after confirmation.",
              TextStyle{Family::Proportional, 12, palette::muted, Align::Center, Role::Text});
      ui.space(16);
      if (components::button(ui, "See plans", false).clicked) result = action::SeePlans{};
    }
    styles::pin_bottom(ui, 38);
    ui.text("Payments appear after network verification.",
            TextStyle{Family::Proportional, 11, palette::muted, Align::Center, Role::Text});
    ui.text("Preparing a quote doesn't make a purchase.",
            TextStyle{Family::Proportional, 11, palette::muted, Align::Center, Role::Text});
  });
  // Holds whichever action was set last while drawing, or none when nothing was chosen.
  return result;
}

}  // namespace screens::purchases
