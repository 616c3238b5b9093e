// The signed-in pages around the connection screen: the account page with
// its preferences and navigation rows, the tunnel details page and the data
// allowance page. Each draws into the column `signed_in::show` gives it and
// may change the page number.
#pragma once

#include <string_view>

#include "screens/action.hpp"
#include "screens/signed_in.hpp"
#include "screens/toolkit.hpp"

namespace screens::account {

// A full-width row 44 high with a label and a trailing icon; a click target.
toolkit::Response nav_row(toolkit::Ui& ui, std::string_view label, int icon);

// Page 1: the account card, the plan card when billing applies, the
// preferences, the navigation rows, and Sign out at the bottom.
Action show(toolkit::Ui& ui, const SignedInView& view, int& page);
// Page 2; `view.details` must be present.
Action details(toolkit::Ui& ui, const SignedInView& view, int& page);
// Page 3; `view.usage` must be present.
Action allowance(toolkit::Ui& ui, const SignedInView& view, int& page);

}  // namespace screens::account
