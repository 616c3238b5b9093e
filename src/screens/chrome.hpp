// The header bar of the signed-in pages (logo and avatar on the main page,
// Back and the page title elsewhere) and the small controls it shares with
// the pages: the avatar and the icon control.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/auth/shared.hpp"
#include "screens/action.hpp"
#include "screens/toolkit.hpp"

namespace screens::chrome {

struct HeaderView {
  const api::auth::UserIdentity* identity = nullptr;
  bool billing_applies = false;
  bool plans_gate = false;
  std::optional<std::string> plan_tier;  // the current holding's tier id, when known
};

// The "app_header" top panel, 88 points high. May change `page`.
Action show(toolkit::Ui& ui, const HeaderView& view, int& page);

// A size × size round click target with the identity's initial.
toolkit::Response avatar(toolkit::Ui& ui, const api::auth::UserIdentity& identity, float size);
// A size × size click target holding one icon, with a tooltip.
toolkit::Response icon_control(toolkit::Ui& ui, int icon, std::string_view tooltip, float size);

}  // namespace screens::chrome
