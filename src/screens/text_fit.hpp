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

// A full-width button `height` points high: primary (accent fill) or
// secondary (the widget looks), an optional icon in a 20-point box centred 24
// points from the left edge, the label in "Inter Semibold" 14 centred and
// elided, faded when disabled, and the focus ring. Every screen's buttons
// are this one (components::button is the 48-point form).
toolkit::Response button(toolkit::Ui& ui, std::string_view label, bool primary, float height,
                         std::optional<int> icon = std::nullopt);

}  // namespace screens::text_fit
