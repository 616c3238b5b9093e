#include "vpn/wireguard/peer.hpp"

#include <utility>

namespace vpn::wireguard {

// Placeholder until the engine lands: every operation fails cleanly.
struct Peer::State {};

namespace {
class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  std::chrono::nanoseconds unix_time() const override {
    return std::chrono::system_clock::now().time_since_epoch();
  }
};
}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

RateLimiter::RateLimiter(std::uint32_t handshakes_per_second) : limit_(handshakes_per_second) {}

bool RateLimiter::under_load(std::chrono::nanoseconds now) {
  std::lock_guard lock(mutex_);
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    count_ = 0;
  }
  return ++count_ > limit_;
}

std::string_view to_string(Error) { return "not implemented"; }

std::span<const std::uint8_t> Result::source_address() const { return {}; }

Peer::Peer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Peer::Peer(Peer&&) noexcept = default;
Peer& Peer::operator=(Peer&&) noexcept = default;
Peer::~Peer() = default;

std::expected<Peer, Error> Peer::create(PeerConfig, const Clock*) {
  return std::unexpected(Error::InvalidKey);
}
Result Peer::format_handshake_initiation(std::span<std::uint8_t>, bool) {
  return Result::fail(Error::ConnectionExpired);
}
Result Peer::encapsulate(std::span<const std::uint8_t>, std::span<std::uint8_t>) {
  return Result::fail(Error::NoCurrentSession);
}
Result Peer::decapsulate(std::span<const std::uint8_t>, std::span<std::uint8_t>) {
  return Result::fail(Error::NoCurrentSession);
}
Result Peer::update_timers(std::span<std::uint8_t>) { return Result::done(); }
Peer::Stats Peer::stats() const { return {}; }
Key Peer::public_key(const Key&) { return {}; }

}  // namespace vpn::wireguard
