// The custom widgets every screen shares. All sizes are logical points; each
// returns the toolkit's response for the widget and reports it for
// accessibility.
#pragma once

#include <string_view>

#include "screens/toolkit.hpp"

namespace screens::components {

using toolkit::Response;

// Full width, 48 high, "Inter Semibold" 14. Primary: accent fill; secondary:
// the widget looks.
Response button(toolkit::Ui& ui, std::string_view label, bool primary);
// Full width, 48 high, surface fill with a danger border and label.
Response danger_button(toolkit::Ui& ui, std::string_view label);
// A disabled secondary button with a spinner at its left.
Response loading_button(toolkit::Ui& ui, std::string_view label);
// A full-width row 44 high with the label at the left and a pill switch at
// the right; a click flips `value`. (`switch` is a C++ keyword.)
Response switch_(toolkit::Ui& ui, std::string_view label, bool& value);
// A pill with a dot and a 12-point label, tinted with `colour`.
Response badge(toolkit::Ui& ui, std::string_view text, ImU32 colour);
// The round connect button, `size` x `size`; `busy` adds a turning arc.
Response power_button(toolkit::Ui& ui, std::string_view label, ImU32 colour, bool lit, bool busy, float size);
// The keyboard focus ring around a response, when the keyboard is in use.
void focus(toolkit::Ui& ui, const Response& response);

}  // namespace screens::components
