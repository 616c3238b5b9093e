/*
 * Implements the shared widgets on top of the toolkit's Ui. Each widget allocates its rectangle
 * from the layout, registers a control or a text node under an id derived from its label, and
 * paints directly on the window draw list. It draws the keyboard focus ring last. Widgets that can
 * be disabled open a toolkit::Region before painting and fade it when the control is not enabled.
 * `button` is delegated to text_fit, and `loading_button` wraps it in a disabled scope with a
 * spinner on top.
 */
#include "screens/components.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "screens/icons.hpp"
#include "screens/styles.hpp"
#include "screens/text_fit.hpp"

namespace screens::components {
namespace {

namespace palette = styles::palette;
using toolkit::Family;
using toolkit::Role;
using toolkit::Ui;

// This is the alpha applied to a disabled widget's painted region.
constexpr float kDisabledAlpha = 0.5f;

// The id hashes the label, so two widgets with the same label in one ID scope collide unless the
// caller pushes a distinct id.
ImGuiID id_for(std::string_view label) { return ImGui::GetID(label.data(), label.data() + label.size()); }

void centred_label(Ui& ui, const ImRect& rect, std::string_view label, Family family, float size, ImU32 colour) {
  const float w = ui.text_width(label, family, size);
  // Centres the text both ways and rounds to whole pixels.
  const ImVec2 pos(std::round(rect.GetCenter().x - w * 0.5f), std::round(rect.GetCenter().y - ui.px(size) * 0.5f));
  ui.paint_text(ImGui::GetWindowDrawList(), pos, label, family, size, colour);
}

Response full_width_control(Ui& ui, std::string_view label, float height, Role role) {
  // The control spans the full remaining width of the current layout.
  const ImRect rect = ui.allocate(ImVec2(ui.available_width(), height));
  return ui.control(id_for(label), rect, role, label);
}

}  // namespace

Response button(Ui& ui, std::string_view label, bool primary) { return text_fit::button(ui, label, primary, 48); }

Response danger_button(Ui& ui, std::string_view label) {
  const Response r = full_width_control(ui, label, 48, Role::Button);
  ImDrawList* p = ImGui::GetWindowDrawList();
  // The region opens before any painting, so a fade covers the fill, the border and the label
  // together.
  toolkit::Region region;
  const float radius = ui.px(styles::kRadius);
  p->AddRectFilled(r.rect.Min, r.rect.Max, palette::surface, radius);
  p->AddRect(r.rect.Min, r.rect.Max, palette::danger_border, radius, 0, ui.px(1));
  centred_label(ui, r.rect, label, Family::Proportional, styles::kButton, palette::danger);
  if (!r.enabled) region.fade(kDisabledAlpha);
  focus(ui, r);
  return r;
}

Response loading_button(Ui& ui, std::string_view label) {
  Response r;
  {
    // The disabled scope covers only the button. The spinner is placed afterwards from the
    // returned rectangle, 24 points in from its left edge and 20 points across.
    Ui::Disabled disabled(ui, true);
    r = button(ui, label, false);
  }
  const float half = ui.px(10);
  const ImVec2 centre(r.rect.Min.x + ui.px(24), r.rect.GetCenter().y);
  toolkit::spinner(ui, ImRect(centre.x - half, centre.y - half, centre.x + half, centre.y + half), palette::accent);
  return r;
}

Response switch_(Ui& ui, std::string_view label, bool& value) {
  const ImRect row = ui.allocate(ImVec2(ui.available_width(), 44));
  Response r = ui.control(id_for(label), row, Role::Switch, label, value);
  // The value flips before painting, so the track colour and the knob target show the new state on
  // the same frame.
  if (r.clicked) value = !value;
  ImDrawList* p = ImGui::GetWindowDrawList();
  toolkit::Region region;
  const float mid = row.GetCenter().y;
  ui.paint_text(p, ImVec2(row.Min.x, std::round(mid - ui.px(13) * 0.5f)), label, Family::Proportional, 13,
                palette::text);
  const ImRect track(row.Max.x - ui.px(40), mid - ui.px(12), row.Max.x, mid + ui.px(12));
  p->AddRectFilled(track.Min, track.Max, value ? palette::accent : palette::raised_hover, ui.px(12));
  // The knob eases between 0 and 1 over 0.1, moving its centre between points 12 in from each end
  // of the 40-point track, which is a 16-point travel.
  const float t = ui.animate(r.id, value ? 1.0f : 0.0f, 0.1f);
  const float left = track.Min.x + ui.px(12);
  const float right = track.Max.x - ui.px(12);
  p->AddCircleFilled(ImVec2(left + (right - left) * t, mid), ui.px(9), value ? palette::background : palette::muted,
                     24);
  if (!r.enabled) region.fade(kDisabledAlpha);
  focus(ui, r);
  return r;
}

Response badge(Ui& ui, std::string_view text, ImU32 colour) {
  // Dividing by the scale turns the measured width back into points for `allocate`. The extra 36
  // points hold the dot at 13, the text starting at 24, and 12 points of padding on the right.
  const float text_w = ui.text_width(text, Family::Proportional, styles::kSmall) / ui.scale();
  const ImRect rect = ui.allocate(ImVec2(text_w + 36, 26));
  ImDrawList* p = ImGui::GetWindowDrawList();
  p->AddRectFilled(rect.Min, rect.Max, toolkit::scaled(colour, 0.12f), rect.GetHeight() * 0.5f);
  const float mid = rect.GetCenter().y;
  p->AddCircleFilled(ImVec2(rect.Min.x + ui.px(13), mid), ui.px(3), colour, 12);
  ui.paint_text(p, ImVec2(rect.Min.x + ui.px(24), std::round(mid - ui.px(styles::kSmall) * 0.5f)), text,
                Family::Proportional, styles::kSmall, colour);
  ui.node(Role::Text, text, rect);
  // The badge is not a control, so its response is built by hand with the rectangle, enabled state
  // and hover, and it can never report a click.
  Response r;
  r.rect = rect;
  r.enabled = ui.enabled();
  r.hovered = ImGui::IsMouseHoveringRect(rect.Min, rect.Max);
  return r;
}

Response power_button(Ui& ui, std::string_view label, ImU32 colour, bool lit, bool busy, float size) {
  const ImRect rect = ui.allocate(ImVec2(size, size));
  Response r = ui.control(id_for(label), rect, Role::Button, label);
  ImDrawList* p = ImGui::GetWindowDrawList();
  toolkit::Region region;
  const ImVec2 c = rect.GetCenter();
  const float s = rect.GetWidth();
  // The face is built in layers: a faint halo at 0.5 of the width, a ring at 0.46, then the face
  // and its outline at 0.39.
  p->AddCircleFilled(c, s * 0.5f, toolkit::scaled(colour, 0.06f), 64);
  p->AddCircle(c, s * 0.46f, toolkit::scaled(colour, 0.3f), 64, ui.px(1));
  const ImU32 face = lit ? (r.hovered ? palette::accent_hover : colour)
                         : (r.hovered ? palette::raised_hover : palette::surface);
  p->AddCircleFilled(c, s * 0.39f, face, 64);
  p->AddCircle(c, s * 0.39f, colour, 64, ui.px(1.5f));
  if (busy) {
    constexpr float kLength = 1.8f;
    // The arc's start turns 2.2 radians per second, wrapped to one full turn. The 40 ms repaint
    // request keeps it moving while nothing else redraws.
    const float start = static_cast<float>(std::fmod(ui.time() * 2.2, 2 * std::numbers::pi));
    p->PathArcTo(c, s * 0.49f, start, start + kLength, 31);
    p->PathStroke(colour, 0, ui.px(2));
    ui.request_repaint_after(std::chrono::milliseconds(40));
  }
  const ImU32 ink = lit ? palette::background : colour;
  // The icon box is 36 points for large buttons (150 or more) and 28 otherwise. The icon sits 12
  // points above the centre and the label 24 points below it.
  const float box = ui.px(size >= 150 ? 36 : 28);
  const ImVec2 icon_centre(c.x, c.y - ui.px(12));
  icons::paint(p, ImRect(icon_centre.x - box * 0.5f, icon_centre.y - box * 0.5f, icon_centre.x + box * 0.5f,
                         icon_centre.y + box * 0.5f),
               icons::kPower, ink, ui.scale());
  const float w = ui.text_width(label, Family::Semibold, styles::kBody);
  ui.paint_text(p, ImVec2(std::round(c.x - w * 0.5f), std::round(c.y + ui.px(24) - ui.px(styles::kBody) * 0.5f)),
                label, Family::Semibold, styles::kBody, ink);
  if (!r.enabled) region.fade(kDisabledAlpha);
  focus(ui, r);
  return r;
}

void focus(Ui& ui, const Response& r) {
  // Draws nothing unless the toolkit says focus should be visible; the ring sits 2 points outside
  // the response's rectangle.
  if (!ui.focus_visible(r)) return;
  const float grow = ui.px(2);
  ImGui::GetWindowDrawList()->AddRect(ImVec2(r.rect.Min.x - grow, r.rect.Min.y - grow),
                                      ImVec2(r.rect.Max.x + grow, r.rect.Max.y + grow), palette::accent,
                                      ui.px(styles::kRadius), 0, ui.px(2));
}

}  // namespace screens::components
