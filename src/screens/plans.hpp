// The plans screen: the four tiers in a swipeable carousel of cards, a term
// selector, a navigation row and a note, plus the small "Checking your plan…"
// screen shown while the first plan status is on its way. What the cards and
// the note say is decided in billing_texts; this module lays out, draws,
// animates and reports input. All animation state lives in the toolkit's
// per-id temporary memory.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "billing/snapshot.hpp"
#include "screens/action.hpp"
#include "screens/billing_texts.hpp"
#include "screens/toolkit.hpp"

namespace screens::plans {

// Draws the plans screen; may change the selected tier id and term (months).
Action show(toolkit::Ui& ui, const billing::Snapshot& snapshot, std::string& selected_tier, int& selected_term);

// A centred spinner and "Checking your plan…".
void checking(toolkit::Ui& ui);

// ---- the widgets ----------------------------------------------------------------

// Three segments (monthly, 12 and 24 months) with a sliding selection pill.
void segment_terms(toolkit::Ui& ui, int& months, float height, bool enabled);

// An ease-out cubic toward `target` over `duration` seconds, kept under `id`;
// `restart` starts it again from `from`.
float eased(toolkit::Ui& ui, ImGuiID id, float target, float duration, bool restart, float from);

// The cards side by side, the one at `index` in the middle. Drags, clicks on
// side cards and the arrow keys move `index`; the middle card's button
// returns its action.
Action carousel(toolkit::Ui& ui, const std::array<Card, 4>& cards, int& index, float card_height, bool compact,
                bool enabled);

struct CardLayout {
  bool compact = false;
  float scale = 1;  // pixels per point
};
void paint_card(toolkit::Ui& ui, ImDrawList* painter, const Card& card, const ImRect& rect, const CardLayout& layout,
                float closeness, float daily_scale, bool hovered, bool pressed);
// The button rectangle of a card drawn in `rect`.
ImRect card_button(const ImRect& rect, const CardLayout& layout);

// Arrows and dots under the carousel.
void navigation(toolkit::Ui& ui, int& index, float height, bool enabled);
bool arrow(toolkit::Ui& ui, ImGuiID id, const ImRect& rect, bool left, bool enabled, std::string_view label);

// The note under the carousel; a click on its link returns the link's action.
Action note_line(toolkit::Ui& ui, const Note& note);

}  // namespace screens::plans
