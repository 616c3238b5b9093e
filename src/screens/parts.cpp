/*
 * Draws the screen's building blocks on top of the toolkit's Ui: tone colours, cards, single text
 * lines, label and value rows, progress bars, scroll areas and separators. Each part reserves
 * space through ui.allocate or ImGui's layout, paints straight into the current window's draw list
 * and registers an accessibility node. Sizes come in points and become pixels through ui.px and
 * ui.scale. Text that is too wide is shortened with text_fit::elide, and the full text is then
 * offered as a tooltip. A scroll area remembers its content height between passes and asks the Ui
 * to discard the pass when that height changes.
 */
#include "screens/parts.hpp"

#include <algorithm>
#include <cmath>

#include "screens/styles.hpp"
#include "screens/text_fit.hpp"

namespace screens::parts {
namespace {

namespace palette = styles::palette;
using toolkit::Family;
using toolkit::Role;
using toolkit::Ui;

// In points; ui.px turns it into pixels when drawn.
constexpr float kCardRadius = 14;
constexpr float kRowGap = 8;  // between a row's label and its value

}  // namespace

ImU32 colour(Tone tone) {
  switch (tone) {
    case Tone::Text: return palette::text;
    case Tone::Muted: return palette::muted;
    case Tone::Accent: return palette::accent;
    case Tone::Success: return palette::success;
    case Tone::Warning: return palette::warning;
    case Tone::Danger: return palette::danger;
  }
  // Reached only for a value outside the enumerators.
  return palette::text;
}

// Keeps 40 % of each colour channel and sets a fixed alpha of 102, which is 40 % of 255; a red
// channel of 200 gives lround(80.0) = 80.
ImU32 tinted_border(ImU32 tint) {
  const auto channel = [tint](int shift) {
    return static_cast<int>(std::lround(((tint >> shift) & 0xFF) * 0.4));
  };
  return IM_COL32(channel(IM_COL32_R_SHIFT), channel(IM_COL32_G_SHIFT), channel(IM_COL32_B_SHIFT), 102);
}

ImRect card(Ui& ui, const CardStyle& style, const std::function<void()>& content) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImDrawList* painter = w->DrawList;
  const float avail = ImGui::GetContentRegionAvail().x;
  // The requested width is clamped to the space left and never goes negative; with 400 px
  // available and a width of 500 points at scale 1, the card is 400 px wide.
  const float width = std::max(0.0f, style.width ? std::min(ui.px(*style.width), avail) : avail);
  const float margin = ui.px(style.margin);
  const float margin_y = style.margin_y.value_or(style.margin);
  const ImVec2 start = ImGui::GetCursorScreenPos();

  // The content is drawn first, on the upper layer; the card goes under it
  // once its height is known.
  ImDrawListSplitter layers;
  // Content goes on channel 1 and the card on channel 0, so the merge puts the card under the
  // content.
  layers.Split(painter, 2);
  layers.SetCurrentChannel(painter, 1);
  ImGui::BeginGroup();
  const ImRect saved_work = w->WorkRect;
  const ImRect saved_content = w->ContentRegionRect;
  // Narrowing these rectangles makes the content lay out and wrap within the card's width; both
  // are restored right after.
  w->WorkRect.Max.x = start.x + width;
  w->ContentRegionRect.Max.x = start.x + width;
  ui.space(margin_y);
  // Inner width in points: card width minus both margins, over the scale; 400 px with a 16 px
  // margin at scale 2 gives (400 - 32) / 2 = 184.
  ui.column(std::max(0.0f, width - 2 * margin) / ui.scale(), content);
  w->WorkRect = saved_work;
  w->ContentRegionRect = saved_content;
  // The bottom margin replaces the item spacing after the content.
  w->DC.CursorPos.y = w->DC.CursorMaxPos.y + ui.px(margin_y);
  w->DC.CursorMaxPos.y = w->DC.CursorPos.y;
  // The group is at least as wide as the card, even when the content is narrower.
  w->DC.CursorMaxPos.x = std::max(w->DC.CursorMaxPos.x, start.x + width);
  ImGui::EndGroup();
  const ImRect rect(start, ImVec2(start.x + width, ImGui::GetItemRectMax().y));
  layers.SetCurrentChannel(painter, 0);
  painter->AddRectFilled(rect.Min, rect.Max, style.fill, ui.px(kCardRadius));
  painter->AddRect(rect.Min, rect.Max, style.border, ui.px(kCardRadius), 0, ui.px(1));
  layers.Merge(painter);
  return rect;
}

ImRect line(Ui& ui, std::string_view text, float points, ImU32 colour, Family family, toolkit::Align align,
            bool always_tooltip) {
  const float avail = ImGui::GetContentRegionAvail().x;
  const ImRect rect = ui.allocate(ImVec2(avail / ui.scale(), points));
  const std::string shown = text_fit::elide(ui, text, family, points, avail);
  const float w = ui.text_width(shown, family, points);
  float x = rect.Min.x;
  // Centring 200 px of text in 300 px moves it 50 px right.
  if (align == toolkit::Align::Center) x += (avail - w) * 0.5f;
  if (align == toolkit::Align::Right) x += avail - w;
  // The text is painted at a whole pixel; the accessibility rectangle keeps the unrounded x.
  ui.paint_text(ImGui::GetWindowDrawList(), ImVec2(std::round(x), rect.Min.y), shown, family, points, colour);
  const ImRect text_rect(ImVec2(x, rect.Min.y), ImVec2(x + w, rect.Max.y));
  ui.node(Role::Text, text, text_rect);
  // A shorter shown string means it was elided. The tooltip id comes from the text itself.
  if (always_tooltip || shown.size() != text.size()) ui.tooltip_for(ImGui::GetID(text.data(), text.data() + text.size()), rect, text);
  return text_rect;
}

ImRect wrapped(Ui& ui, std::string_view text, float points, ImU32 colour, Family family) {
  return ui.text(text, toolkit::TextStyle{family, points, colour, toolkit::Align::Left, Role::Text});
}

ImRect row(Ui& ui, float min_height, std::string_view label, std::string_view value,
           std::optional<std::string_view> hover, const RowStyle& style) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // The row is as tall as its tallest text, or min_height if that is larger.
  const float height = std::max({min_height, style.label_points, style.value_points});
  const ImRect rect = ui.allocate(ImVec2(avail / ui.scale(), height));
  const float gap = ui.px(kRowGap);
  const float label_w = ui.text_width(label, Family::Proportional, style.label_points);
  const float value_w = ui.text_width(value, style.value_family, style.value_points);
  // The value keeps what it needs while the label keeps at least 40 %.
  const float label_space = std::min(label_w, std::max(avail * 0.4f, avail - value_w - gap));
  const float value_space = std::max(0.0f, avail - label_space - gap);
  const std::string label_shown = text_fit::elide(ui, label, Family::Proportional, style.label_points, label_space);
  const std::string value_shown = text_fit::elide(ui, value, style.value_family, style.value_points, value_space);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float mid = rect.GetCenter().y;

  const float ly = std::round(mid - ui.px(style.label_points) * 0.5f);
  ui.paint_text(painter, ImVec2(rect.Min.x, ly), label_shown, Family::Proportional, style.label_points,
                style.label_colour);
  ui.node(Role::Text, label, ImRect(rect.Min.x, ly, rect.Min.x + std::min(label_w, label_space),
                                    ly + ui.px(style.label_points)));

  const float vw = ui.text_width(value_shown, style.value_family, style.value_points);
  const float vy = std::round(mid - ui.px(style.value_points) * 0.5f);
  // The value is right-aligned and snapped to a whole pixel.
  const ImRect value_rect(std::round(rect.Max.x - vw), vy, rect.Max.x, vy + ui.px(style.value_points));
  ui.paint_text(painter, value_rect.Min, value_shown, style.value_family, style.value_points, style.value_colour);
  ui.node(Role::Text, value, value_rect);
  // An explicit hover text wins; otherwise the full value shows only when it was elided.
  const std::string_view tip = hover ? *hover : (value_shown.size() != value.size() ? value : std::string_view{});
  if (!tip.empty()) {
    // Scoping by label keeps tooltip ids apart for rows that share the "value" name.
    ImGui::PushID(label.data(), label.data() + label.size());
    ui.tooltip_for(ImGui::GetID("value"), value_rect, tip);
    ImGui::PopID();
  }
  return rect;
}

void bar(Ui& ui, float fraction, ImU32 fill, float height, std::optional<float> width) {
  const float w = width.value_or(ui.available_width());
  const ImRect rect = ui.allocate(ImVec2(w, height));
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float radius = rect.GetHeight() * 0.5f;
  painter->AddRectFilled(rect.Min, rect.Max, palette::raised_hover, radius);
  // NaN counts as empty, and the fraction is clamped to 0–1; 0.456 is announced as "46%".
  const float f = std::clamp(std::isnan(fraction) ? 0.0f : fraction, 0.0f, 1.0f);
  // An empty bar draws only the track.
  if (f > 0) painter->AddRectFilled(rect.Min, ImVec2(rect.Min.x + rect.GetWidth() * f, rect.Max.y), fill, radius);
  ui.node(Role::ProgressBar, std::to_string(static_cast<int>(std::lround(f * 100))) + "%", rect);
}

void scroll_area(Ui& ui, std::string_view salt, float max_height, const std::function<void()>& content) {
  const ImGuiID id = ImGui::GetID(salt.data(), salt.data() + salt.size());
  const std::optional<float> previous = ui.temp<float>(id);
  // The first pass uses max_height; later passes use the content height measured before, capped at
  // max_height.
  const float height = std::max(0.0f, previous ? std::min(*previous, max_height) : max_height);
  ImGui::BeginChild(id, ImVec2(0, ui.px(height)), false, ImGuiWindowFlags_NoBackground);
  ImGui::BeginGroup();
  content();
  ImGui::EndGroup();
  const float measured = ImGui::GetItemRectSize().y / ui.scale();
  ImGui::EndChild();
  // A change of 0.5 points or less is ignored, so rounding noise does not trigger another discard.
  if (!previous || std::abs(measured - *previous) > 0.5f) {
    ui.set_temp(id, measured);
    ui.request_discard("scroll area content height changed");
  }
}

void separator(Ui& ui) {
  // One point high; the line is drawn along the top edge of that space.
  const ImRect rect = ui.allocate(ImVec2(ui.available_width(), 1));
  ImGui::GetWindowDrawList()->AddLine(ImVec2(rect.Min.x, rect.Min.y), ImVec2(rect.Max.x, rect.Min.y),
                                      palette::border, ui.px(1));
}

}  // namespace screens::parts
