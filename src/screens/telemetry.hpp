// The window's view of the running session: how long the tunnel has been up,
// how fast traffic flows and, after a disconnect, how long the last session
// lasted and how much it carried. Fed once a frame on the GUI thread: first
// `follow` with the current VPN state, then, when `needs_sample`, `sample`
// with the helper's counters; the screens read the fields afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "vpn/error.hpp"
#include "vpn/tunnel.hpp"

namespace screens {

class Telemetry {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;
  using Duration = Clock::duration;

  struct Rates {
    double download = 0;  // bytes per second received through the tunnel
    double upload = 0;    // bytes per second sent
    bool operator==(const Rates&) const = default;
  };
  struct LastSession {
    Duration duration{};
    std::optional<std::uint64_t> bytes;  // received + sent at the last sample, saturating
    bool operator==(const LastSession&) const = default;
  };

  // Starts the timer on the first `Connected`; any other state ends the session.
  void follow(const vpn::VpnState& state, Instant now);
  // True while connected and at least a whole second after the last sample.
  bool needs_sample(Instant now) const;
  // Stores the counters (absent: they could not be read) and computes the rates.
  void sample(std::optional<vpn::TunnelStats> counters, Instant now);
  // Time since the session started; absent when not connected.
  std::optional<Duration> elapsed(Instant now) const;
  // Forgets everything, the last session too: a new account never sees the previous one's.
  void reset() { *this = Telemetry{}; }

  const std::optional<Rates>& rates() const { return rates_; }
  const std::optional<LastSession>& last_session() const { return last_session_; }
  const std::optional<vpn::TunnelStats>& counters() const { return counters_; }
  const std::optional<Instant>& connected_since() const { return connected_since_; }
  const std::optional<Instant>& last_sample() const { return last_sample_; }

 private:
  std::optional<Rates> rates_;
  std::optional<LastSession> last_session_;
  std::optional<vpn::TunnelStats> counters_;
  std::optional<Instant> connected_since_;
  std::optional<Instant> last_sample_;
};

}  // namespace screens
