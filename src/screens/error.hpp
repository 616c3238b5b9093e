// Error screens of sign-in. For now the one shown when providers.json could
// not be loaded.
#pragma once

#include "screens/action.hpp"
#include "screens/toolkit.hpp"

namespace screens::error {

// "Authentication unavailable" with a primary "Retry" (`RetryProviders`).
Action unavailable(toolkit::Ui& ui);

}  // namespace screens::error
