// Fixed keys and a settable clock for the engine's fuzz targets.
#pragma once

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "vpn/wireguard/peer.hpp"

namespace wgfuzz {

using namespace std::chrono_literals;
using vpn::wireguard::Key;
using vpn::wireguard::Peer;
using vpn::wireguard::Result;

// Test clock whose readings are just the two public fields: nothing advances them, so a target
// changes time only by assigning `mono` or `wall`.
class Clock final : public vpn::wireguard::Clock {
 public:
  std::chrono::nanoseconds now() const override { return mono; }
  std::chrono::nanoseconds unix_time() const override { return wall; }
  std::chrono::nanoseconds mono = 1000s;
  std::chrono::nanoseconds wall = 1'700'000'000s;
};

inline Key key(std::uint8_t seed) {
  Key k;
  // Each byte is seed*37 + i*3 + 5 truncated to 8 bits, so every seed yields the same key on every
  // run; seed 1 gives 42, 45, 48, and so on.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 37 + i * 3 + 5);
  return k;
}

// Seeds 1, 2 and 3 give the three keys that every target shares.
inline const Key kInitiator = key(1);
inline const Key kResponder = key(2);
inline const Key kPreshared = key(3);

// The peer's public key is derived from the other side's private key, and the preshared key and 25
// s keepalive are the same on both sides. A failed create aborts the process, so no fuzz input
// runs against a missing peer.
inline Peer make(const Key& own, const Key& other, const Clock& clock,
                 std::shared_ptr<vpn::wireguard::RateLimiter> limiter = nullptr) {
  vpn::wireguard::PeerConfig c;
  c.private_key = own;
  c.peer_public_key = Peer::public_key(other);
  c.preshared_key = kPreshared;
  c.persistent_keepalive = 25;
  c.rate_limiter = std::move(limiter);
  auto p = Peer::create(c, &clock);
  if (!p) std::abort();
  return std::move(*p);
}

// Whatever a call returns must lie inside the buffer it was given.
inline void check(const Result& r, std::span<const std::uint8_t> dst) {
  // Done and Err results must carry no bytes.
  if (r.kind == Result::Kind::Done || r.kind == Result::Kind::Err) {
    if (!r.data.empty()) std::abort();
    return;
  }
  // Any other result must point at non-empty bytes lying wholly inside `dst`, and a tunnel-bound
  // result must also name a source address.
  if (r.data.empty()) std::abort();
  if (r.data.data() < dst.data() || r.data.data() + r.data.size() > dst.data() + dst.size()) std::abort();
  if (r.to_tunnel() && r.source_address().empty()) std::abort();
}

// Reads length-prefixed pieces of the fuzz input.
struct Reader {
  std::span<const std::uint8_t> in;
  bool more() const { return !in.empty(); }
  std::uint8_t byte() {
    // Exhausted input reads as zero bytes, so reads never fail.
    if (in.empty()) return 0;
    std::uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  }
  std::span<const std::uint8_t> chunk() {
    // The length is a little-endian 16-bit prefix clamped to what is left: bytes 0x05 0x01 ask for
    // 261, and with 10 bytes left the chunk takes all 10 and empties the input.
    std::size_t n = byte();
    n |= std::size_t{byte()} << 8;
    n = std::min(n, in.size());
    auto out = in.first(n);
    in = in.subspan(n);
    return out;
  }
};

}  // namespace wgfuzz
