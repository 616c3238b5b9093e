// A userspace WireGuard engine for one peer: the Noise_IKpsk2 handshake in both
// roles, cookies, transport data with a replay window, key rotation and the
// protocol's timers. It does no I/O: the caller moves datagrams and packets, the
// engine turns them into other datagrams and packets inside caller buffers.
//
// A Peer is not thread-safe; callers that share one hold a lock around each call.
// Time comes only from the Clock given at creation.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace vpn::wireguard {

using Key = std::array<std::uint8_t, 32>;

// Where time comes from. `now` is monotonic and drives every timer; `unix_time`
// is the wall clock (since 1970-01-01 UTC) used only for handshake timestamps.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::nanoseconds now() const = 0;
  virtual std::chrono::nanoseconds unix_time() const = 0;
};

// std::chrono::steady_clock and std::chrono::system_clock.
const Clock& system_clock();

// Handshake flood protection, shared by every peer of one device. While it
// reports load, a responder answers handshake messages that carry no valid
// mac2 with a cookie reply instead of doing the expensive Diffie-Hellman work.
class RateLimiter {
 public:
  // Load starts when more than `handshakes_per_second` handshake messages
  // arrive within one second.
  explicit RateLimiter(std::uint32_t handshakes_per_second = 20);
  virtual ~RateLimiter() = default;
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Counts one handshake message (its mac1 already checked) arriving at `now`
  // on the monotonic clock; true when the device is under load. Thread-safe.
  virtual bool under_load(std::chrono::nanoseconds now);

 private:
  std::mutex mutex_;
  std::uint32_t limit_;
  std::chrono::nanoseconds window_start_{};
  std::uint32_t count_ = 0;
};

struct PeerConfig {
  Key private_key{};
  Key peer_public_key{};
  std::optional<Key> preshared_key;
  // Seconds; unset or 0 disables the persistent keepalive.
  std::optional<std::uint16_t> persistent_keepalive;
  // Goes into the upper 24 bits of our session indices, so one device can tell
  // its peers apart by the receiver index of an incoming message.
  std::uint32_t index = 0;
  std::shared_ptr<RateLimiter> rate_limiter;  // none: never under load
  // The tunnel's MTU. Padding to 16 bytes stops here, so a full-size packet
  // still fits the path the MTU was chosen for. 0: always pad.
  std::uint16_t mtu = 0;
};

// Why a call produced nothing useful. The set is closed; to_string gives a
// short lower-case text for debug events.
enum class Error : std::uint8_t {
  InvalidKey,                 // create: a key that yields no usable Diffie-Hellman result
  InvalidMessage,             // unknown type, wrong length, reserved bytes set
  InvalidMac,                 // mac1 (or a required mac2) does not verify
  InvalidCounter,             // replayed, too old, or beyond the message limit
  InvalidAeadTag,             // authentication failed: forged, corrupted, or wrong key
  InvalidTimestamp,           // an initiation not newer than the last one accepted
  InvalidPacket,              // decrypted payload is not a well-formed IPv4/IPv6 packet
  NoCurrentSession,           // nothing to encrypt with (the packet was dropped)
  WrongIndex,                 // receiver index names no session of ours
  WrongKey,                   // initiation from a static key other than the peer's
  UnexpectedPacket,           // a response or cookie reply with no handshake pending
  ConnectionExpired,          // gave up handshaking, or every key is past its lifetime
  DestinationBufferTooSmall,  // dst cannot hold the result
  UnderLoad,                  // handshake dropped by flood protection
  QueueFull,                  // no session yet and the pending queue is full (dropped)
  CryptoUnavailable,          // create: OpenSSL lacks an algorithm the protocol needs
};

std::string_view to_string(Error error);

// Sizes on the wire.
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kDataHeaderSize = 16;  // type, reserved, receiver, counter
inline constexpr std::size_t kAeadTagSize = 16;
// The largest datagram an IP packet of `packet_size` bytes becomes (padding
// included; less when the MTU caps the padding).
constexpr std::size_t encapsulated_size(std::size_t packet_size) {
  return kDataHeaderSize + ((packet_size + 15) & ~std::size_t{15}) + kAeadTagSize;
}

struct Result {
  enum class Kind : std::uint8_t { Done, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6, Err };

  Kind kind = Kind::Done;
  // WriteTo*: the bytes to send or hand to the tunnel, inside the caller's dst.
  std::span<std::uint8_t> data;
  Error error{};  // only meaningful for Kind::Err

  // Tunnel packets: the packet's source address (4 bytes for IPv4, 16 for
  // IPv6), inside `data`, for the caller's allowed-address check. Empty otherwise.
  std::span<const std::uint8_t> source_address() const;

  bool is_error() const { return kind == Kind::Err; }
  bool to_network() const { return kind == Kind::WriteToNetwork; }
  bool to_tunnel() const { return kind == Kind::WriteToTunnelV4 || kind == Kind::WriteToTunnelV6; }

  static Result done() { return {}; }
  static Result fail(Error e) { return {Kind::Err, {}, e}; }
  static Result network(std::span<std::uint8_t> d) { return {Kind::WriteToNetwork, d, {}}; }
};

class Peer {
 public:
  static std::expected<Peer, Error> create(PeerConfig config, const Clock* clock = nullptr);

  Peer(Peer&&) noexcept;
  Peer& operator=(Peer&&) noexcept;
  ~Peer();  // wipes every key

  // A handshake initiation (kInitiationSize bytes) into dst. Without `force`
  // it is Done while an earlier initiation is younger than the retry time-out.
  Result format_handshake_initiation(std::span<std::uint8_t> dst, bool force);

  // One IP packet from the tunnel into a data message. With no usable session
  // the packet is queued and a handshake initiation is returned instead (or
  // Done while one is already under way). dst needs encapsulated_size(n) bytes
  // (at least kInitiationSize); a packet that does not fit is refused, never
  // queued. Queued packets that do not fit a later call's dst are dropped.
  Result encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst);

  // One datagram from the network: a handshake reply to send, a packet for the
  // tunnel, Done (keepalives and handshake messages needing no reply), or an
  // error. After a WriteToNetwork result or a packet for the tunnel (data may
  // confirm a session we answered), call again with an empty datagram, into
  // another buffer, until it returns something else, to send the packets
  // queued while there was no session. A rejected datagram never changes
  // session state.
  Result decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst);

  // Drives retransmission, rekeying, keepalives and expiry; call every ~250 ms.
  // Returns at most one datagram per call; dst needs kInitiationSize bytes or
  // room for the oldest queued packet.
  Result update_timers(std::span<std::uint8_t> dst);

  struct Stats {
    std::optional<std::chrono::nanoseconds> time_since_last_handshake;
    std::uint64_t tx_bytes = 0;  // every datagram produced
    std::uint64_t rx_bytes = 0;  // every datagram accepted (authenticated)
  };
  Stats stats() const;

  // X25519 public key of a private key (clamped as usual).
  static Key public_key(const Key& private_key);

 private:
  struct State;
  explicit Peer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vpn::wireguard
