// Texts shortened to the space they have, and the buttons of the sign-in
// screens whose labels carry names from the configuration: a label too wide
// for its button ends in "…" instead of running past the edges. The
// accessibility list always gets the whole label.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "screens/toolkit.hpp"

namespace screens::text_fit {

// `text` as it is when it fits `max_pixels`, else cut at a character
// boundary and ended with "…" (just "…" when nothing else fits).
std::string elide(toolkit::Ui& ui, std::string_view text, toolkit::Family family, float points, float max_pixels);

// Paints a full-size button look into `r.rect`: primary (accent fill) or
// secondary (the widget looks), an optional icon in a 20-point box centred 24
// points from the left edge, the label in "Inter Semibold" 14 centred and
// elided, faded when disabled, and the focus ring.
void paint_button(toolkit::Ui& ui, const toolkit::Response& r, std::string_view label, bool primary,
                  std::optional<int> icon = std::nullopt);

// A full-width button `height` points high built on `paint_button`.
toolkit::Response button(toolkit::Ui& ui, std::string_view label, bool primary, float height);

}  // namespace screens::text_fit
