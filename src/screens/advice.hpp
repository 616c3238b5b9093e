// The advice line shown under a VPN error, without the toolkit (the sanitizer
// build tests it). Also declared in screens/error.hpp, where the screens find it.
#pragma once

#include <optional>
#include <string>

#include "vpn/error.hpp"

namespace screens::error {

// One line of advice for a VPN error kind, or nothing for kinds without one.
std::optional<std::string> vpn_advice(const vpn::VpnError& error);

}  // namespace screens::error
