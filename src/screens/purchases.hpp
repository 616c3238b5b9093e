// The purchases page: the account's verified payments one page at a time,
// newest first, as receipts that open and close. The first receipt of a page
// starts open; each receipt's state lives in the toolkit's temporary memory.
#pragma once

#include <string_view>

#include "billing/snapshot.hpp"
#include "screens/action.hpp"
#include "screens/toolkit.hpp"

namespace screens::purchases {

Action show(toolkit::Ui& ui, const billing::Snapshot& snapshot);

// One row: the label at the left, the value right-aligned, both 11.5 points.
toolkit::Response detail(toolkit::Ui& ui, std::string_view label, std::string_view value);

}  // namespace screens::purchases
