// The filtering engine behind internet protection: one set of rules that
// blocks every outbound packet except loopback, the encrypted traffic to the
// VPN server, DHCP, DNS to the profile's resolvers through the tunnel and
// anything leaving through the tunnel. The rules outlive the process that
// installed them, until `remove` (or a reboot).
//
// One backend per platform: nftables on Linux (nftables.cpp).
#pragma once

#include <expected>

#include "vpn/error.hpp"
#include "vpn/protection/mod.hpp"

namespace vpn::protection {

// Replaces the rule set with the one for `policy` in one transaction: either
// the whole new set or the previous state is in force afterwards.
std::expected<void, VpnError> install(const Policy& policy);
// Deletes the rule set; nothing installed counts as success.
std::expected<void, VpnError> remove();

}  // namespace vpn::protection
