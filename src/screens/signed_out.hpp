// The sign-in screen (provider buttons or selector, the WireGuard notice) and
// the welcome screen shown once after a successful sign-in.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "api/auth/shared.hpp"
#include "api/providers/shared.hpp"
#include "screens/action.hpp"
#include "screens/toolkit.hpp"
#include "vpn/error.hpp"

namespace screens::signed_out {

// `selected` is clamped to the list and changed by the selector. Returns
// `SignIn` with a provider id, `GetWireGuard` or `None`. `enabled` is false
// while a sign-in task runs (the whole screen is drawn disabled).
Action show(toolkit::Ui& ui, const std::vector<api::providers::AuthProvider>& providers, std::size_t& selected,
            bool enabled, const std::optional<vpn::VpnError>& tool_status);

// "You're signed in"; `DismissWelcome` or `None`.
Action welcome(toolkit::Ui& ui, const api::auth::UserIdentity& identity);

}  // namespace screens::signed_out
