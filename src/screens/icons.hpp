// Vector icons painted in code, the product logo, and the small blocks built
// from them.
#pragma once

#include <string_view>

#include "screens/toolkit.hpp"

namespace screens::icons {

// Icon numbers, as the screens name them.
enum : int {
  kMicrosoft = 0,
  kGoogle = 1,
  kGitHub = 2,
  kShield = 3,
  kPadlock = 4,
  kCheck = 5,
  kChevronDown = 6,
  kBrowser = 7,
  kAlert = 8,
  kPower = 9,
  kChevronLeft = 10,
  kCopy = 11,
  kArrowDown = 12,
  kArrowUp = 13,
  kUpDown = 14,
  kGlobe = 15,
  kReceipt = 16,
  kRefresh = 17,
  kChevronRight = 18,
  kIconCount = 19,
};

std::string_view icon_name(int icon);

// Draws icon number `icon` scaled to `rect` (pixels). Outline icons use a
// stroke of max(1.2 points, width / 13). Unknown numbers draw nothing.
void paint(ImDrawList* painter, const ImRect& rect, int icon, ImU32 colour, float pixels_per_point = 1);

// The product logo over the whole rect, no tint (texture "tarnwick-logo").
void logo(toolkit::Ui& ui, const ImRect& rect);
// A 44 x 44 raised tile with the logo inset by 4.
void logo_mark(toolkit::Ui& ui);
// A 44 x 44 raised tile with an icon inset by 8, in accent.
void mark(toolkit::Ui& ui, int icon);
// One centred line: a 16-point padlock, 8 points, then 12-point muted text.
void hint(toolkit::Ui& ui, std::string_view text);

}  // namespace screens::icons
