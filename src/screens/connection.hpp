// The connection screen: status header, power button and a body per VPN
// state; the blocked screen shown while internet protection keeps the network
// closed; and the texts that explain a used-up allowance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "screens/action.hpp"
#include "screens/signed_in.hpp"
#include "screens/toolkit.hpp"
#include "vpn/error.hpp"

namespace screens::connection {

// The main page (page 0). May set `page` to 2 (details) or 3 (usage).
Action show(toolkit::Ui& ui, const SignedInView& view, bool compact, int& page);

// Replaces every screen while protection is pending and the VPN is not running.
Action blocked(toolkit::Ui& ui, const vpn::VpnState& state, bool can_reconnect);

// Title and sentence for a used-up allowance; `resets_at` and `now` are Unix seconds.
std::pair<std::string, std::string> quota_notice(bool daily, bool monthly, std::optional<vpn::Direction> direction,
                                                 std::optional<std::uint64_t> resets_at, std::uint64_t now);

}  // namespace screens::connection
