// Drawing of the provider buttons, rows and the selector (declared in
// provider_selector.hpp). Long names and subtitles are shortened with "…" to
// the space they have; the accessibility list keeps the whole text.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "screens/components.hpp"
#include "screens/icons.hpp"
#include "screens/provider_selector.hpp"
#include "screens/styles.hpp"
#include "screens/text_fit.hpp"
#include "screens/toolkit.hpp"

namespace screens::provider_selector {
namespace {

namespace palette = styles::palette;
using toolkit::Family;
using toolkit::Response;
using toolkit::Role;
using toolkit::Ui;

constexpr float kButtonHeight = 52;
constexpr float kRowHeight = 48;
constexpr float kRowWithSubtitle = 64;
constexpr float kIconBox = 20;
constexpr float kSideIcon = 16;
constexpr float kListGap = 4;  // between the field and its list
constexpr float kDisabledAlpha = 0.5f;

ImRect box_at(ImVec2 centre, float half) {
  return ImRect(centre.x - half, centre.y - half, centre.x + half, centre.y + half);
}

// Hashes exactly the label's bytes, so no terminating NUL is needed; the result depends on the
// current ID stack.
ImGuiID id_for(std::string_view label) { return ImGui::GetID(label.data(), label.data() + label.size()); }

// Only list rows with a subtitle get the taller 64-point row; the combo field always shows one
// line.
float row_height(const ProviderDisplay& p, RowForm form) {
  return form == RowForm::List && p.subtitle ? kRowWithSubtitle : kRowHeight;
}

struct RowLook {
  RowForm form;
  bool selected;  // the list's selected row
  bool open;      // the field while its list is open
};

// Paints one row over a response already placed by ui.control, in this order: background and
// outline, the icon 24 points in, the elided name (plus subtitle in list form), the side icon, a
// disabled fade and the focus ring.
void paint_row(Ui& ui, const Response& r, const ProviderDisplay& p, const RowLook& look) {
  ImDrawList* d = ImGui::GetWindowDrawList();
  toolkit::Region region;
  const ImRect& rect = r.rect;
  const float radius = ui.px(styles::kRadius);
  const bool lit = look.selected || r.hovered;
  // The accent outline shows on the field while its list is open, on the list's selected row, and
  // on any row with visible keyboard focus; an open field also gets a 1.5-point line.
  const bool outlined = look.selected || look.open || ui.focus_visible(r);
  d->AddRectFilled(rect.Min, rect.Max, lit ? palette::raised_hover : palette::raised, radius);
  d->AddRect(rect.Min, rect.Max, outlined ? palette::accent : palette::border, radius, 0,
             ui.px(look.open ? 1.5f : 1.0f));
  const float mid = rect.GetCenter().y;
  icons::paint(d, box_at(ImVec2(rect.Min.x + ui.px(24), mid), ui.px(kIconBox) * 0.5f), p.icon, palette::text,
               ui.scale());

  const bool with_subtitle = look.form == RowForm::List && p.subtitle.has_value();
  const float text_x = rect.Min.x + ui.px(48);
  // Text runs from 48 points in to 32 before the right edge, leaving the side icon clear. max with
  // 0 keeps a very narrow row from giving a negative width.
  const float text_max = std::max(0.0f, rect.Max.x - ui.px(32) - text_x);
  const std::string name = text_fit::elide(ui, p.name, Family::Proportional, styles::kBody, text_max);
  // With a subtitle, the name moves up 8 points and the subtitle sits 12 below the centre, so the
  // pair stays centred.
  const float name_mid = mid - (with_subtitle ? ui.px(8) : 0);
  const float name_y = std::round(name_mid - ui.px(styles::kBody) * 0.5f);
  // The clip stops both lines at the side-icon area even if the elided text overshoots slightly.
  d->PushClipRect(rect.Min, ImVec2(rect.Max.x - ui.px(32), rect.Max.y), true);
  ui.paint_text(d, ImVec2(text_x, name_y), name, Family::Proportional, styles::kBody, palette::text);
  if (with_subtitle) {
    const std::string sub = text_fit::elide(ui, *p.subtitle, Family::Proportional, styles::kSmall, text_max);
    ui.paint_text(d, ImVec2(text_x, std::round(mid + ui.px(12) - ui.px(styles::kSmall) * 0.5f)), sub,
                  Family::Proportional, styles::kSmall, palette::muted);
  }
  d->PopClipRect();

  const ImRect side = box_at(ImVec2(rect.Max.x - ui.px(24), mid), ui.px(kSideIcon) * 0.5f);
  if (look.form == RowForm::Combo) {
    icons::paint(d, side, icons::kChevronDown, palette::muted, ui.scale());
  } else if (look.selected) {
    icons::paint(d, side, icons::kCheck, palette::accent, ui.scale());
  }
  if (!r.enabled) region.fade(kDisabledAlpha);
  components::focus(ui, r);

  // The shown texts, for whoever reads the screen (the row's own entry
  // carries its label).
  const float name_w = std::min(text_max, ui.text_width(name, Family::Proportional, styles::kBody));
  // Only the combo field reports the name as separate text, because its own entry carries the
  // field label; a list row's label is already the name.
  if (look.form == RowForm::Combo) {
    ui.node(Role::Text, p.name, ImRect(text_x, name_y, text_x + name_w, name_y + ui.px(styles::kBody)));
  }
}

Response row(Ui& ui, const ProviderDisplay& p, const RowLook& look, Role role, std::string_view label,
             std::optional<bool> checked) {
  // Every row is full width and uses the same id "provider_row", so callers must push a distinct
  // id, as selector does for each index.
  const ImRect rect = ui.allocate(ImVec2(ui.available_width(), row_height(p, look.form)));
  const Response r = ui.control(id_for("provider_row"), rect, role, label, checked);
  paint_row(ui, r, p, look);
  return r;
}

}  // namespace

Response provider_button(Ui& ui, const ProviderDisplay& provider, bool primary) {
  return text_fit::button(ui, "Continue with " + provider.name, primary, kButtonHeight, provider.icon);
}

Response provider_row(Ui& ui, const ProviderDisplay& provider, RowForm form, bool selected) {
  // Only list rows carry a checked state for accessibility; the combo form passes none.
  return row(ui, provider, RowLook{form, selected, false}, form == RowForm::Combo ? Role::ComboBox : Role::ListItem,
             provider.name, form == RowForm::List ? std::optional<bool>(selected) : std::nullopt);
}

void selector(Ui& ui, std::span<const ProviderDisplay> providers, std::size_t& selected, std::string_view label) {
  if (providers.empty()) return;
  // Clamping here keeps providers[selected] valid even if the list shrank since the last frame.
  selected = clamp_selected(selected, providers.size());
  ImGui::PushID("provider_selector");
  const ImGuiID open_id = ImGui::GetID("open");
  // The open flag persists between frames under open_id. While the UI is disabled it reads as
  // closed, and it is stored back as closed at the end.
  bool open = ui.enabled() && ui.temp<bool>(open_id).value_or(false);

  const Response field = row(ui, providers[selected], RowLook{RowForm::Combo, false, open}, Role::ComboBox, label,
                             std::nullopt);
  if (field.clicked) open = !open;
  // before lets the list scroll to the new choice only on the frame in which the arrow keys moved
  // it.
  const std::size_t before = selected;
  if (field.has_focus) {
    if (ui.key_pressed(ImGuiKey_DownArrow)) selected = step_selected(selected, providers.size(), +1);
    if (ui.key_pressed(ImGuiKey_UpArrow)) selected = step_selected(selected, providers.size(), -1);
  }
  const bool moved = selected != before;
  if (open && (ui.key_pressed(ImGuiKey_Tab) || ui.key_pressed(ImGuiKey_Escape))) open = false;

  if (open) {
    // Below the field, scrolling when it is taller than the room there;
    // above it only when not even two rows fit below.
    const ImGuiStyle& style = ImGui::GetStyle();
    float content = 2 * ui.px(4);
    for (std::size_t i = 0; i < providers.size(); ++i) {
      content += ui.px(row_height(providers[i], RowForm::List)) + (i > 0 ? style.ItemSpacing.y : 0);
    }
    const float display = ImGui::GetIO().DisplaySize.y;
    const float gap = ui.px(kListGap);
    const float margin = ui.px(8);
    const float below = display - field.rect.Max.y - gap - margin;
    const float above = field.rect.Min.y - gap - margin;
    // The list opens below when two 64-point rows (or the whole list) fit there, or when below has
    // at least as much room as above. Example at scale 1: content 300, below 100, above 400; 100 <
    // min(300, 128) and 100 < 400, so it opens upward with height min(300, 400) = 300.
    const bool down = below >= std::min(content, ui.px(2 * kRowWithSubtitle)) || below >= above;
    // The list stays at least one row high even when neither side has room.
    const float height = std::max(ui.px(kRowHeight), std::min(content, down ? below : above));
    const float y = down ? field.rect.Max.y + gap : field.rect.Min.y - gap - height;
    ImGui::SetNextWindowPos(ImVec2(field.rect.Min.x, y));
    ImGui::SetNextWindowSize(ImVec2(field.rect.GetWidth(), height));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, palette::surface);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(ui.px(4), ui.px(4)));
    ImGui::Begin("##provider_list", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    // Raised every frame so the list draws over the window that holds the field.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    // Hover is sampled before the rows are drawn and counts even while a row is pressed; the
    // outside-click test below uses it.
    const bool list_hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    for (std::size_t i = 0; i < providers.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      if (provider_row(ui, providers[i], RowForm::List, i == selected).clicked) {
        selected = i;
        open = false;
      }
      if (moved && i == selected) ImGui::SetScrollHereY(0.5f);  // keep the arrows' choice in view
      ImGui::PopID();
    }
    ImGui::End();
    // A click anywhere else closes the list.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !list_hovered && !field.hovered) open = false;
  }
  // Written back every frame, so a close by click, key or selection holds on the next frame.
  ui.set_temp(open_id, open);
  ImGui::PopID();
}

}  // namespace screens::provider_selector
