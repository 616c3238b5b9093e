// The one dark theme of every screen: palette, widget looks, spacing, text
// styles and fonts, and the layout helpers the screens are built from.
// Measurements are logical points.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "screens/native.hpp"
#include "screens/toolkit.hpp"

namespace screens::styles {

// The application window: title, size, minimum size and icon.
toolkit::WindowOptions main_window();

namespace palette {
inline constexpr ImU32 background = IM_COL32(11, 13, 18, 255);
inline constexpr ImU32 surface = IM_COL32(18, 21, 28, 255);
inline constexpr ImU32 raised = IM_COL32(23, 27, 36, 255);
inline constexpr ImU32 raised_hover = IM_COL32(31, 36, 51, 255);
inline constexpr ImU32 border = IM_COL32(34, 39, 52, 255);
inline constexpr ImU32 text = IM_COL32(236, 238, 243, 255);
inline constexpr ImU32 muted = IM_COL32(142, 149, 165, 255);
inline constexpr ImU32 accent = IM_COL32(165, 180, 252, 255);
inline constexpr ImU32 accent_hover = IM_COL32(199, 210, 254, 255);
inline constexpr ImU32 accent_pressed = IM_COL32(150, 166, 236, 255);
inline constexpr ImU32 danger = IM_COL32(252, 165, 165, 255);
// Premultiplied (63, 41, 41, 64): danger at a quarter strength.
inline constexpr ImU32 danger_border = IM_COL32(251, 163, 163, 64);
inline constexpr ImU32 success = IM_COL32(110, 231, 183, 255);
inline constexpr ImU32 warning = IM_COL32(245, 185, 113, 255);
}  // namespace palette

inline constexpr float kRadius = 12;
inline constexpr float kMaxColumn = 372;
inline constexpr float kHeading = 26;
inline constexpr float kBody = 14;
inline constexpr float kButton = 14;
inline constexpr float kSmall = 12;
inline constexpr float kMinWindowHeight = 580;
// Space between a screen's text block (an `intro`, a message) and the
// controls under it, on top of the item spacing.
inline constexpr float kComponentGap = 24;

// Applies the theme and installs the fonts: Inter (weight 400) then the
// system fallback for the proportional family; "Inter Semibold" (600) then
// that list; JetBrains Mono then the proportional list for monospace.
void install(toolkit::Ui& ui);

// ---- text ----
ImRect heading(toolkit::Ui& ui, std::string_view text, toolkit::Align align = toolkit::Align::Left);
ImRect body(toolkit::Ui& ui, std::string_view text, toolkit::Align align = toolkit::Align::Left);
ImRect secondary(toolkit::Ui& ui, std::string_view text, toolkit::Align align = toolkit::Align::Left);
ImFont* semibold(toolkit::Ui& ui, float size);

// ---- layout ----
// The column width for an available width: min(available - 48, 372).
float column_width(float available_width);
// A vertically centred column, re-centred on the frame its height changes.
void screen(toolkit::Ui& ui, const std::function<void()>& content);
// The same column anchored at the top.
void top_screen(toolkit::Ui& ui, const std::function<void()>& content);
// Logo tile, title and explanation, centred. The screen adds
// `kComponentGap` before the controls that follow.
void intro(toolkit::Ui& ui, std::string_view title, std::string_view text);
// Moves the cursor so a block of `height` ends 24 points above the bottom.
void pin_bottom(toolkit::Ui& ui, float height);

struct Fitted {
  ImVec2 inner_size;                   // points
  std::optional<ImVec2> outer_position;  // points; absent: leave it
};
// A window taller than its monitor (less 72 points for task bars) is shrunk,
// never below 580 points, and centred vertically in what is left.
std::optional<Fitted> fit_to_screen(ImVec2 monitor_size, const ImRect& inner, std::optional<ImRect> outer);

}  // namespace screens::styles
