// The progress screen of a sign-in: restoring, starting, waiting for the
// browser, the browser that could not be opened, exchanging the code.
#pragma once

#include <string_view>

#include "api/auth/shared.hpp"
#include "screens/action.hpp"
#include "screens/toolkit.hpp"

namespace screens::authenticating {

// `CopySignInLink`, `ReopenBrowser`, `CancelSignIn` (also Escape) or `None`.
Action show(toolkit::Ui& ui, const api::auth::AuthState& state, std::string_view provider_name, bool link_copied);

}  // namespace screens::authenticating
