// Drawing pieces the signed-in pages share: cards, label-and-value rows,
// thin bars, one-line texts that are cut with "…" rather than overflow, and
// scroll areas. Sizes are logical points.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "screens/connection_text.hpp"
#include "screens/toolkit.hpp"

namespace screens::parts {

// The palette colour of a tone.
ImU32 colour(Tone tone);

// A card: surface fill, 1.0 border, radius 14, `margin` inside. `width`
// defaults to the available width. Returns the card's rectangle (pixels).
struct CardStyle {
  float margin = 12;
  std::optional<float> margin_y;  // top and bottom, when they differ from the sides
  std::optional<float> width;
  ImU32 border = IM_COL32(34, 39, 52, 255);
  ImU32 fill = IM_COL32(18, 21, 28, 255);

  static CardStyle with_margin(float m) {
    CardStyle s;
    s.margin = m;
    return s;
  }
  CardStyle vertical(float m) const {
    CardStyle s = *this;
    s.margin_y = m;
    return s;
  }
  CardStyle wide(float w) const {
    CardStyle s = *this;
    s.width = w;
    return s;
  }
  CardStyle bordered(ImU32 colour) const {
    CardStyle s = *this;
    s.border = colour;
    return s;
  }
};
ImRect card(toolkit::Ui& ui, const CardStyle& style, const std::function<void()>& content);
// The border of a card tinted by an error colour: each channel × 0.4, alpha 102.
ImU32 tinted_border(ImU32 tint);

// One line of text in the available width, cut with "…" when too long; the
// whole text is then the tooltip (always, with `always_tooltip`). Returns its rectangle.
ImRect line(toolkit::Ui& ui, std::string_view text, float points, ImU32 colour,
            toolkit::Family family = toolkit::Family::Proportional, toolkit::Align align = toolkit::Align::Left,
            bool always_tooltip = false);
// Wrapped text in the available width.
ImRect wrapped(toolkit::Ui& ui, std::string_view text, float points, ImU32 colour,
               toolkit::Family family = toolkit::Family::Proportional);

// A row at least `min_height` high: the label on the left, the value
// right-aligned, both vertically centred. A value too long for the space
// left is cut and then shows itself whole on hover unless `hover` is given.
struct RowStyle {
  float label_points = 14;
  ImU32 label_colour = IM_COL32(142, 149, 165, 255);
  float value_points = 14;
  ImU32 value_colour = IM_COL32(236, 238, 243, 255);
  toolkit::Family value_family = toolkit::Family::Proportional;
};
ImRect row(toolkit::Ui& ui, float min_height, std::string_view label, std::string_view value,
           std::optional<std::string_view> hover, const RowStyle& style);

// A bar `height` high across `width` points (default: the available width),
// filled to `fraction` in `fill` over a raised track.
void bar(toolkit::Ui& ui, float fraction, ImU32 fill, float height = 3, std::optional<float> width = std::nullopt);

// A vertical scroll area of the available width and at most `max_height`
// points, as tall as its content was last frame.
void scroll_area(toolkit::Ui& ui, std::string_view salt, float max_height, const std::function<void()>& content);

// A thin horizontal line across the available width.
void separator(toolkit::Ui& ui);

}  // namespace screens::parts
