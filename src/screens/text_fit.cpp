/*
 * Shortens text to a pixel width with a trailing ellipsis and paints the full-width buttons that
 * use it. `button` reserves the row and registers the control under its full label; `paint_button`
 * then draws the fill and border, the optional icon and the elided label inside a Region. Anything
 * drawn after that Region opens can be faded as a whole when the button is disabled.
 */
#include "screens/text_fit.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "screens/components.hpp"
#include "screens/icons.hpp"
#include "screens/styles.hpp"

namespace screens::text_fit {
namespace {

namespace palette = styles::palette;
using toolkit::Family;
using toolkit::Response;
using toolkit::Ui;

constexpr std::string_view kEllipsis = "…";
constexpr float kDisabledAlpha = 0.5f;

}  // namespace

std::string elide(Ui& ui, std::string_view text, Family family, float points, float max_pixels) {
  // Text that already fits comes back whole, with no ellipsis.
  if (ui.text_width(text, family, points) <= max_pixels) return std::string(text);
  // Candidate cuts: every character boundary (UTF-8 lead bytes).
  std::vector<std::size_t> cuts;
  // Starting at 1 keeps at least one character before any cut, and continuation bytes (10xxxxxx)
  // are skipped so a multi-byte character is never split; the full length is not a cut because the
  // whole text is already known not to fit.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) cuts.push_back(i);
  }
  const auto candidate = [&](std::size_t cut) {
    std::string_view head = text.substr(0, cut);
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    return std::string(head) + std::string(kEllipsis);
  };
  // The longest head that fits, found by halving (width grows with length).
  std::size_t lo = 0, hi = cuts.size();  // cuts[0, lo) fit
  // Cuts before index lo are known to fit and cuts from hi on are known not to. With three cuts
  // where only the first two fit: m=1 fits (lo=2), m=2 fails (hi=2), and the loop ends with lo=2,
  // so cuts[1] is used.
  while (lo < hi) {
    const std::size_t m = (lo + hi) / 2;
    if (ui.text_width(candidate(cuts[m]), family, points) <= max_pixels) {
      lo = m + 1;
    } else {
      hi = m;
    }
  }
  // lo stays 0 when even the first character plus the ellipsis is too wide; the lone ellipsis is
  // returned even if it is wider than max_pixels.
  return lo == 0 ? std::string(kEllipsis) : candidate(cuts[lo - 1]);
}

namespace {

void paint_button(Ui& ui, const Response& r, std::string_view label, bool primary, std::optional<int> icon) {
  ImDrawList* d = ImGui::GetWindowDrawList();
  toolkit::Region region;
  const float radius = ui.px(styles::kRadius);
  ImU32 ink = palette::text;
  if (primary) {
    // Pressed takes precedence over hovered.
    const ImU32 fill = r.pressed ? palette::accent_pressed : r.hovered ? palette::accent_hover : palette::accent;
    d->AddRectFilled(r.rect.Min, r.rect.Max, fill, radius);
    ink = palette::background;
  } else {
    ImU32 fill = palette::raised, border = palette::border;
    float width = 1.0f;
    // A disabled secondary button keeps its resting fill and border; the fade at the end dims it.
    if (r.enabled && r.pressed) {
      border = palette::accent;
      width = 1.5f;
    } else if (r.enabled && r.hovered) {
      fill = palette::raised_hover;
      border = palette::muted;
    }
    d->AddRectFilled(r.rect.Min, r.rect.Max, fill, radius);
    d->AddRect(r.rect.Min, r.rect.Max, border, radius, 0, ui.px(width));
  }
  const float mid = r.rect.GetCenter().y;
  if (icon) {
    const float half = ui.px(10);
    const ImVec2 c(r.rect.Min.x + ui.px(24), mid);
    // The Google mark keeps its own colours; it sits on the dark ink too.
    const ImU32 colour = primary || *icon == icons::kGoogle ? palette::background : palette::text;
    icons::paint(d, ImRect(c.x - half, c.y - half, c.x + half, c.y + half), *icon, colour, ui.scale());
  }
  // Centred in the button, clear of the icon on both sides.
  const float side = ui.px(icon ? 48 : 16);
  // max_pixels is in pixels, as is rect width; a 372-point button with an icon at scale 1 gives
  // the label 276 pixels.
  const std::string shown = elide(ui, label, Family::Semibold, styles::kButton, r.rect.GetWidth() - 2 * side);
  const float w = ui.text_width(shown, Family::Semibold, styles::kButton);
  // The text origin is rounded to whole pixels, and the vertical centre uses the font size as the
  // line height.
  ui.paint_text(d, ImVec2(std::round(r.rect.GetCenter().x - w * 0.5f), std::round(mid - ui.px(styles::kButton) * 0.5f)),
                shown, Family::Semibold, styles::kButton, ink);
  // Only vertices added since `region` was created are faded; the focus ring is drawn afterwards
  // and keeps full strength.
  if (!r.enabled) region.fade(kDisabledAlpha);
  components::focus(ui, r);
}

}  // namespace

Response button(Ui& ui, std::string_view label, bool primary, float height, std::optional<int> icon) {
  const ImRect rect = ui.allocate(ImVec2(ui.available_width(), height));
  // The ID is hashed from the label bytes (begin/end, since a string_view need not end in a null),
  // so two buttons with the same label in one ID scope share an ID.
  const Response r = ui.control(ImGui::GetID(label.data(), label.data() + label.size()), rect,
                                toolkit::Role::Button, label);
  paint_button(ui, r, label, primary, icon);
  return r;
}

}  // namespace screens::text_fit
