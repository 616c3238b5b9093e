// Error screens of sign-in, and the advice line shown under a VPN error.
#pragma once

#include <optional>
#include <string>

#include "api/auth/shared.hpp"
#include "screens/action.hpp"
#include "screens/toolkit.hpp"
#include "vpn/error.hpp"

namespace screens::error {

// "Authentication unavailable" with a primary "Retry" (`RetryProviders`).
Action unavailable(toolkit::Ui& ui);

// The sign-in error screen for one failure kind; "Try again" (`SignIn`) only
// when the provider is known, "Back to sign-in" (`DismissError`).
Action show(toolkit::Ui& ui, api::auth::AuthFailure failure, const std::optional<std::string>& provider_id,
            const std::optional<std::string>& provider_name);

// One line of advice for a VPN error kind, or nothing for kinds without one.
std::optional<std::string> vpn_advice(const vpn::VpnError& error);

}  // namespace screens::error
