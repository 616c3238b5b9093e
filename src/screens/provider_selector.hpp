// What the sign-in screen shows for each provider, and how it draws them:
// the provider buttons ("Continue with {name}"), the provider rows and the
// selector field with its pop-up list.
//
// The display rules and the selection arithmetic are free of the toolkit
// (provider_selector.cpp, also built and tested without the window); the
// drawing lives in provider_selector_draw.cpp and needs screens/toolkit.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/providers/shared.hpp"

namespace screens::toolkit {
class Ui;
struct Response;
}  // namespace screens::toolkit

namespace screens::provider_selector {

struct ProviderDisplay {
  std::string name;                     // the provider's display name
  std::optional<std::string> subtitle;  // its description, else the kind's subtitle
  int icon = 3;                         // icon number (screens/icons.hpp)

  bool operator==(const ProviderDisplay&) const = default;
};

// The icon and subtitle for a kind key ("google", "github", "company",
// "microsoft"); any other key: the shield and no subtitle.
struct Kind {
  int icon;
  std::optional<std::string_view> subtitle;
};
Kind kind_for(std::string_view key);

// The kind key is the provider's `icon` when set, else its `id`.
ProviderDisplay display_for(const api::providers::AuthProvider& provider);

// The selected index within a list of `count` (the last one when it is
// beyond the list; 0 for an empty list).
std::size_t clamp_selected(std::size_t selected, std::size_t count);
// `selected` moved by `step` with wrap-around (modulo `count`).
std::size_t step_selected(std::size_t selected, std::size_t count, int step);

// ---- drawing (window build only) ----------------------------------------------

// Full width, 52 high, "Continue with {name}" with the provider's icon 24
// points from the left edge; primary or secondary look.
toolkit::Response provider_button(toolkit::Ui& ui, const ProviderDisplay& provider, bool primary);

enum class RowForm { Combo, List };
// A provider row: 48 high in combo form (chevron at the right), in the list
// 64 with a subtitle and 48 without (a check at the right when selected).
toolkit::Response provider_row(toolkit::Ui& ui, const ProviderDisplay& provider, RowForm form, bool selected);

// The selector field labelled `label` showing the selected provider, and the
// pop-up list it opens. Down and Up move the selection while the field has
// the keyboard focus; Tab or Escape closes the list. `selected` must already
// be within the list.
void selector(toolkit::Ui& ui, std::span<const ProviderDisplay> providers, std::size_t& selected,
              std::string_view label);

}  // namespace screens::provider_selector
