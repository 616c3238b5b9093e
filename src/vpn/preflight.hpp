// The preflight handshake: before the helper is asked to bring a tunnel up,
// prove that the exit node answers a WireGuard handshake made with the
// profile's keys, and measure the round trip.
#pragma once

#include <chrono>
#include <expected>

#include "vpn/config.hpp"
#include "vpn/embedded/datapath.hpp"
#include "vpn/error.hpp"

namespace vpn::preflight {

inline constexpr auto kProbeTimeout = std::chrono::milliseconds(1500);
inline constexpr int kProbeAttempts = 3;

// Sends up to three handshake initiations, each answered within
// kProbeTimeout or given up, and returns the time from the first send to the
// authenticated handshake response. A cookie reply (the exit node is under
// load) is no success: the next initiation follows at once, with the cookie.
// Blocks for at most about 4.5 seconds: run it on a blocking thread.
std::expected<std::chrono::nanoseconds, VpnError> probe(const TunnelConfig& config);

using embedded::key_bytes;

}  // namespace vpn::preflight
