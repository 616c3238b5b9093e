/*
 * Paints the screens' icons from lines, arcs and filled shapes on the current window's draw list,
 * scaled into any rectangle, and builds the tiles and hint row that place them in the layout. Box
 * maps fractional coordinates into the target rectangle, so every shape in paint is written in
 * 0..1 units of the box. polyline, arc and arrow_head each add a path and stroke it at once,
 * leaving the path empty for the next shape. The tile and hint helpers allocate space, paint, and
 * then add a node with the Image or Text role carrying the icon's name or the hint text.
 */
#include "screens/icons.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <numbers>

#include "screens/assets.hpp"
#include "screens/styles.hpp"

namespace screens::icons {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
float rad(float degrees) { return degrees * kPi / 180.0f; }

// Coordinates as fractions of the icon's box.
struct Box {
  ImRect rect;
  // fx = 0.5, fy = 0.5 is the box centre, and values outside 0..1 land outside the box.
  ImVec2 at(float fx, float fy) const {
    return ImVec2(rect.Min.x + fx * rect.GetWidth(), rect.Min.y + fy * rect.GetHeight());
  }
  // Strokes and radii scale with the width only, so a box that is not square stretches shapes
  // vertically while line widths still follow the width.
  float w() const { return rect.GetWidth(); }
};

void polyline(ImDrawList* p, const Box& b, std::initializer_list<ImVec2> points, ImU32 col, float stroke,
              bool closed = false) {
  for (const ImVec2& f : points) p->PathLineTo(b.at(f.x, f.y));
  // PathStroke consumes the path, so every call starts a fresh shape; closed joins the last point
  // back to the first.
  p->PathStroke(col, closed ? ImDrawFlags_Closed : 0, stroke);
}

void arc(ImDrawList* p, ImVec2 centre, float radius, float from_deg, float to_deg, ImU32 col, float stroke,
         int segments) {
  // PathArcTo measures angles from +x with y pointing down, so negative degrees run upward on
  // screen.
  p->PathArcTo(centre, radius, rad(from_deg), rad(to_deg), segments);
  p->PathStroke(col, 0, stroke);
}

void arrow_head(ImDrawList* p, const Box& b, float x, float tip_y, bool up, ImU32 col, float stroke) {
  // The barbs sit 0.26 of the box behind the tip, on the side the shaft comes from: an up arrow
  // with its tip at 0.12 has barbs at 0.38.
  const float back = up ? tip_y + 0.26f : tip_y - 0.26f;
  polyline(p, b, {{x - 0.16f, back}, {x, tip_y}, {x + 0.16f, back}}, col, stroke);
}

}  // namespace

std::string_view icon_name(int icon) {
  static constexpr std::array<std::string_view, kIconCount> kNames{
      "Microsoft",    "Google", "GitHub", "shield",     "padlock", "check",   "chevron down",
      "browser",      "alert",  "power",  "chevron left", "copy",  "arrow down", "arrow up",
      "up and down arrows", "globe", "receipt", "refresh", "chevron right"};
  // Numbers outside 0..kIconCount-1 get the generic name instead of indexing the table.
  return icon >= 0 && icon < kIconCount ? kNames[static_cast<std::size_t>(icon)] : "icon";
}

void paint(ImDrawList* p, const ImRect& rect, int icon, ImU32 col, float pixels_per_point) {
  const Box b{rect};
  const float w = b.w();
  // Thin boxes keep a stroke floor of 1.2 points: a 26-pixel box at scale 2 gives 26/13 = 2, below
  // 2.4, so the stroke is 2.4 pixels.
  const float stroke = std::max(1.2f * pixels_per_point, w / 13.0f);
  const ImVec2 c = rect.GetCenter();
  switch (icon) {
    case kMicrosoft: {
      // Four squares of 0.46 each leave a 0.08 gap between them in both directions.
      const float s = 0.46f;
      p->AddRectFilled(b.at(0, 0), b.at(s, s), IM_COL32(242, 80, 34, 255));
      p->AddRectFilled(b.at(1 - s, 0), b.at(1, s), IM_COL32(127, 186, 0, 255));
      p->AddRectFilled(b.at(0, 1 - s), b.at(s, 1), IM_COL32(0, 164, 239, 255));
      p->AddRectFilled(b.at(1 - s, 1 - s), b.at(1, 1), IM_COL32(255, 185, 0, 255));
      break;
    }
    case kGoogle: {
      const float g = 0.18f * w;
      // The ring is g thick and centred at radius 0.5w - g/2, so its outer edge meets the box
      // edge. For w = 40 that gives g = 7.2 and r = 16.4. Four arcs share the ring, then a bar
      // runs from the centre to 0.95 of the width.
      const float r = 0.5f * w - g * 0.5f;
      arc(p, c, r, -45, -140, IM_COL32(234, 67, 53, 255), g, 16);
      arc(p, c, r, -140, -205, IM_COL32(251, 188, 5, 255), g, 12);
      arc(p, c, r, -205, -285, IM_COL32(52, 168, 83, 255), g, 14);
      arc(p, c, r, -285, -360, IM_COL32(66, 133, 244, 255), g, 14);
      p->AddLine(c, b.at(0.95f, 0.5f), IM_COL32(66, 133, 244, 255), g);
      break;
    }
    case kGitHub: {
      p->AddCircleFilled(c, 0.48f * w, col, 40);
      // Details are cut out by painting over the filled disc in the raised colour, so this icon
      // only reads correctly on that background.
      const ImU32 cut = styles::palette::raised;
      p->AddCircleFilled(b.at(0.5f, 0.48f), 0.3f * w, cut, 32);
      p->AddTriangleFilled(b.at(0.22f, 0.42f), b.at(0.25f, 0.13f), b.at(0.44f, 0.22f), cut);
      p->AddTriangleFilled(b.at(0.78f, 0.42f), b.at(0.75f, 0.13f), b.at(0.56f, 0.22f), cut);
      p->AddRectFilled(b.at(0.41f, 0.7f), b.at(0.59f, 0.95f), cut, 0.04f * w);
      break;
    }
    case kShield:
      polyline(p, b,
               {{0.5f, 0.06f}, {0.84f, 0.18f}, {0.84f, 0.48f}, {0.72f, 0.72f}, {0.5f, 0.94f}, {0.28f, 0.72f},
                {0.16f, 0.48f}, {0.16f, 0.18f}, {0.5f, 0.06f}},
               col, stroke);
      polyline(p, b, {{0.34f, 0.5f}, {0.46f, 0.62f}, {0.68f, 0.38f}}, col, stroke);
      break;
    case kPadlock: {
      p->AddRect(b.at(0.2f, 0.43f), b.at(0.8f, 0.91f), col, 0.08f * w, 0, stroke);
      const ImVec2 top = b.at(0.5f, 0.3f);
      const float r = 0.18f * w;
      p->PathLineTo(b.at(0.32f, 0.43f));
      // The arc from pi to 2pi starts at the left post (0.32) and passes over the top, since y
      // points down, reaching the right post (0.68). The two PathLineTo calls join it to the body.
      p->PathArcTo(top, r, kPi, 2 * kPi, 16);
      p->PathLineTo(b.at(0.68f, 0.43f));
      p->PathStroke(col, 0, stroke);
      p->AddCircleFilled(b.at(0.5f, 0.67f), 0.06f * w, col, 12);
      break;
    }
    case kCheck:
      polyline(p, b, {{0.18f, 0.51f}, {0.4f, 0.73f}, {0.83f, 0.27f}}, col, stroke);
      break;
    case kChevronDown:
      polyline(p, b, {{0.25f, 0.4f}, {0.5f, 0.65f}, {0.75f, 0.4f}}, col, stroke);
      break;
    case kBrowser:
      p->AddRect(b.at(0.08f, 0.15f), b.at(0.92f, 0.85f), col, 0.06f * w, 0, stroke);
      p->AddLine(b.at(0.08f, 0.34f), b.at(0.92f, 0.34f), col, stroke);
      break;
    case kAlert:
      p->AddCircle(c, 0.43f * w, col, 40, stroke);
      p->AddLine(b.at(0.5f, 0.25f), b.at(0.5f, 0.55f), col, stroke);
      p->AddCircleFilled(b.at(0.5f, 0.73f), 0.045f * w, col, 12);
      break;
    case kPower:
      p->AddLine(b.at(0.5f, 0.08f), b.at(0.5f, 0.49f), col, stroke);
      // The arc covers 290 degrees, from -55 to 235, leaving a 70-degree opening at the top where
      // the vertical line enters.
      arc(p, b.at(0.5f, 0.55f), 0.36f * w, -55, 235, col, stroke, 40);
      break;
    case kChevronLeft:
      polyline(p, b, {{0.64f, 0.18f}, {0.32f, 0.5f}, {0.64f, 0.82f}}, col, stroke);
      break;
    case kCopy:
      // The back sheet is an open outline that stops where the front square begins, so the two
      // never overlap.
      polyline(p, b, {{0.35f, 0.65f}, {0.08f, 0.65f}, {0.08f, 0.08f}, {0.65f, 0.08f}, {0.65f, 0.35f}}, col, stroke);
      p->AddRect(b.at(0.35f, 0.35f), b.at(0.92f, 0.92f), col, 0.06f * w, 0, stroke);
      break;
    case kArrowDown:
      p->AddLine(b.at(0.5f, 0.12f), b.at(0.5f, 0.88f), col, stroke);
      arrow_head(p, b, 0.5f, 0.88f, false, col, stroke);
      break;
    case kArrowUp:
      p->AddLine(b.at(0.5f, 0.88f), b.at(0.5f, 0.12f), col, stroke);
      arrow_head(p, b, 0.5f, 0.12f, true, col, stroke);
      break;
    case kUpDown:
      p->AddLine(b.at(0.32f, 0.85f), b.at(0.32f, 0.15f), col, stroke);
      arrow_head(p, b, 0.32f, 0.15f, true, col, stroke);
      p->AddLine(b.at(0.68f, 0.15f), b.at(0.68f, 0.85f), col, stroke);
      arrow_head(p, b, 0.68f, 0.85f, false, col, stroke);
      break;
    case kGlobe: {
      p->AddCircle(c, 0.42f * w, col, 40, stroke);
      p->AddLine(b.at(0.08f, 0.5f), b.at(0.92f, 0.5f), col, stroke);
      // The meridian: an ellipse through the poles.
      constexpr int kSegments = 32;
      for (int i = 0; i < kSegments; ++i) {
        const float a = 2 * kPi * static_cast<float>(i) / kSegments;
        // The vertical radius follows the rect's height rather than the width, so the meridian
        // always spans the circle's full height.
        p->PathLineTo(ImVec2(c.x + 0.18f * w * std::cos(a), c.y + 0.42f * rect.GetHeight() * std::sin(a)));
      }
      p->PathStroke(col, ImDrawFlags_Closed, stroke);
      break;
    }
    case kReceipt:
      polyline(p, b,
               {{0.2f, 0.08f}, {0.8f, 0.08f}, {0.8f, 0.92f}, {0.65f, 0.84f}, {0.5f, 0.92f}, {0.35f, 0.84f},
                {0.2f, 0.92f}, {0.2f, 0.08f}},
               col, stroke);
      p->AddLine(b.at(0.34f, 0.34f), b.at(0.66f, 0.34f), col, stroke);
      p->AddLine(b.at(0.34f, 0.54f), b.at(0.66f, 0.54f), col, stroke);
      break;
    case kRefresh: {
      const float r = 0.34f * w;
      const float from = -60, to = 240;
      arc(p, c, r, from, to, col, stroke, 30);
      // Head at the arc's start, pointing back along it (clockwise travel).
      const float a = rad(from);
      const ImVec2 tip(c.x + r * std::cos(a), c.y + r * std::sin(a));
      const ImVec2 along(std::sin(a), -std::cos(a));  // tangent towards decreasing angle
      const ImVec2 out(std::cos(a), std::sin(a));
      // For w = 40, len = 8: the point sits 4.8 ahead along the tangent and the base is 8 wide
      // across the ring.
      const float len = 0.2f * w;
      p->AddTriangleFilled(ImVec2(tip.x + along.x * len * 0.6f, tip.y + along.y * len * 0.6f),
                           ImVec2(tip.x - out.x * len * 0.5f, tip.y - out.y * len * 0.5f),
                           ImVec2(tip.x + out.x * len * 0.5f, tip.y + out.y * len * 0.5f), col);
      break;
    }
    case kChevronRight:
      polyline(p, b, {{0.4f, 0.2f}, {0.7f, 0.5f}, {0.4f, 0.8f}}, col, stroke);
      break;
    default:
      break;
  }
}

void logo(toolkit::Ui& ui, const ImRect& rect) {
  // When no texture comes back, the image is skipped, but logo_mark still draws its tile and node.
  if (const auto texture = ui.texture("tarnwick-logo", assets::logo_png())) {
    ImGui::GetWindowDrawList()->AddImage(*texture, rect.Min, rect.Max);
  }
}

void logo_mark(toolkit::Ui& ui) {
  const ImRect tile = ui.allocate(ImVec2(44, 44));
  // The tile is filled before the logo is added, so the image sits on top of it.
  ImGui::GetWindowDrawList()->AddRectFilled(tile.Min, tile.Max, styles::palette::raised, ui.px(styles::kRadius));
  const float inset = ui.px(4);
  logo(ui, ImRect(tile.Min.x + inset, tile.Min.y + inset, tile.Max.x - inset, tile.Max.y - inset));
  ui.node(toolkit::Role::Image, "Quorvelink logo", tile);
}

void mark(toolkit::Ui& ui, int icon) {
  const ImRect tile = ui.allocate(ImVec2(44, 44));
  ImDrawList* p = ImGui::GetWindowDrawList();
  p->AddRectFilled(tile.Min, tile.Max, styles::palette::raised, ui.px(styles::kRadius));
  // An 8-point inset on each side leaves the icon box 16 points smaller than the tile, and paint
  // derives the stroke from that box.
  const float inset = ui.px(8);
  paint(p, ImRect(tile.Min.x + inset, tile.Min.y + inset, tile.Max.x - inset, tile.Max.y - inset), icon,
        styles::palette::accent, ui.scale());
  ui.node(toolkit::Role::Image, icon_name(icon), tile);
}

void hint(toolkit::Ui& ui, std::string_view text) {
  const float text_w = ui.text_width(text, toolkit::Family::Proportional, styles::kSmall);
  const float icon = ui.px(16);
  const float gap = ui.px(8);
  const float total = text_w + icon + gap;
  // The row is at least 16 high, so the 16-point padlock fits even when the text is smaller.
  const ImRect row = ui.allocate(ImVec2(ui.available_width(), std::max(16.0f, styles::kSmall)));
  // Icon, gap and text are centred as one group and rounded to a whole pixel: a 300-wide row with
  // a 120-wide group starts at 90.
  const float x = std::round(row.Min.x + (row.GetWidth() - total) * 0.5f);
  const float mid = row.GetCenter().y;
  ImDrawList* p = ImGui::GetWindowDrawList();
  paint(p, ImRect(x, mid - icon * 0.5f, x + icon, mid + icon * 0.5f), kPadlock, styles::palette::muted, ui.scale());
  ui.paint_text(p, ImVec2(x + icon + gap, std::round(mid - ui.px(styles::kSmall) * 0.5f)), text,
                toolkit::Family::Proportional, styles::kSmall, styles::palette::muted);
  // The node covers only the centred group, not the full row.
  ui.node(toolkit::Role::Text, text, ImRect(x, row.Min.y, x + total, row.Max.y));
}

}  // namespace screens::icons
