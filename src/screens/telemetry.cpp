/*
 * Turns VPN states and the helper's traffic counters into a session clock, per-second rates and a
 * summary of the last session. `follow` opens a session on the first Connected state; any other
 * state closes an open session into a LastSession and clears the clock, the counters and the
 * rates. While connected, `sample` compares each counter reading with the previous one to get
 * rates.
 */
#include "screens/telemetry.hpp"

#include <limits>

namespace screens {

void Telemetry::follow(const vpn::VpnState& state, Instant now) {
  if (state.is<vpn::VpnState::Connected>()) {
    if (!connected_since_) {
      connected_since_ = now;
      last_session_.reset();
    }
    return;
  }
  if (connected_since_) {
    std::optional<std::uint64_t> bytes;
    if (counters_) {
      const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      // Saturating sum: when received is larger than max minus sent the true sum would wrap, so
      // the total is pinned at max; received = max - 5 with sent = 10 gives max.
      bytes = counters_->received > max - counters_->sent ? max : counters_->received + counters_->sent;
    }
    // The byte total is from the last sample, not from the moment of disconnect, and stays absent
    // if the last read failed or no sample was ever taken.
    last_session_ = LastSession{now - *connected_since_, bytes};
  }
  connected_since_.reset();
  last_sample_.reset();
  counters_.reset();
  rates_.reset();
}

bool Telemetry::needs_sample(Instant now) const {
  if (!connected_since_) return false;
  if (!last_sample_) return true;
  return now - *last_sample_ >= std::chrono::seconds(1);
}

void Telemetry::sample(std::optional<vpn::TunnelStats> counters, Instant now) {
  rates_.reset();
  // A rate needs two readings and a positive interval, so the first sample of a session, a failed
  // read on either side, or a clock that did not advance leaves the rates absent.
  if (last_sample_ && counters_ && counters && now > *last_sample_) {
    const double dt = std::chrono::duration<double>(now - *last_sample_).count();
    // Counts that went down mean the helper started counting again.
    if (counters->received >= counters_->received && counters->sent >= counters_->sent) {
      rates_ = Rates{static_cast<double>(counters->received - counters_->received) / dt,
                     static_cast<double>(counters->sent - counters_->sent) / dt};
    }
  }
  // An absent reading is stored too, so the sample after a failed read has no previous counters
  // and also yields no rate.
  counters_ = std::move(counters);
  last_sample_ = now;
}

std::optional<Telemetry::Duration> Telemetry::elapsed(Instant now) const {
  if (!connected_since_) return std::nullopt;
  return now - *connected_since_;
}

}  // namespace screens
