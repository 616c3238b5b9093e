// WireGuard's handshake messages: building and reading the initiation (type 1)
// and response (type 2) of Noise_IKpsk2, their mac1/mac2 fields, cookie replies
// (type 3) and TAI64N timestamps. No timers or session state here: Peer keeps
// those and calls these functions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vpn/wireguard/crypto.hpp"
#include "vpn/wireguard/peer.hpp"

namespace vpn::wireguard::handshake {

using crypto::Bytes;
using crypto::Hash;
using crypto::Key32;
using crypto::Mac;

inline constexpr std::uint32_t kTypeInitiation = 1;
inline constexpr std::uint32_t kTypeResponse = 2;
inline constexpr std::uint32_t kTypeCookieReply = 3;
inline constexpr std::uint32_t kTypeData = 4;

// Offsets of the mac fields: mac1 covers everything before it, mac2 everything
// before mac2 (mac1 included).
inline constexpr std::size_t kInitiationMac1 = 116;
inline constexpr std::size_t kResponseMac1 = 60;

using Timestamp = std::array<std::uint8_t, 12>;

// TAI64N of a wall-clock time: big-endian 2^62 + 10 + seconds, then nanoseconds.
Timestamp tai64n(std::chrono::nanoseconds unix_time);

std::uint32_t load32(const std::uint8_t* p);
std::uint64_t load64(const std::uint8_t* p);
void store32(std::uint8_t* p, std::uint32_t v);
void store64(std::uint8_t* p, std::uint64_t v);

// Everything derived once from the static keys.
struct Identity {
  crypto::X25519Key static_key;  // ours
  Key32 public_key{};
  Key32 peer_public{};
  Key32 static_static{};  // DH(our static, peer static)
  Key32 psk{};            // zero when none is configured
  Hash chain0{};          // HASH(CONSTRUCTION)
  Hash hash_to_peer{};    // initial handshake hash of messages we initiate
  Hash hash_to_self{};    // ... of messages the peer initiates
  Hash mac1_to_peer{};    // HASH(LABEL_MAC1 || peer public): mac1 key of what we send
  Hash mac1_to_self{};    // HASH(LABEL_MAC1 || our public): mac1 key of what we receive
  Hash cookie_from_peer{};  // XAEAD key of cookie replies the peer sends us
  Hash cookie_to_peer{};    // XAEAD key of cookie replies we send

  // None when the keys give an all-zero shared secret.
  static std::optional<Identity> make(const Key32& private_key, const Key32& peer_public,
                                      const std::optional<Key32>& psk);
  Identity() = default;
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity();
};

// The part of an initiation that depends on neither the index nor the
// timestamp: the ephemeral key, the encrypted static key and the chaining
// state after the static-static mix. Made ahead of time, so sending an
// initiation costs no Diffie-Hellman; used for one initiation only.
struct PreparedInitiation {
  crypto::X25519Key ephemeral;
  std::array<std::uint8_t, 48> encrypted_static{};
  Hash hash{};  // after the encrypted static key
  Hash chain{};
  Key32 key{};  // seals the timestamp
  PreparedInitiation() = default;
  PreparedInitiation(const PreparedInitiation&) = default;
  PreparedInitiation& operator=(const PreparedInitiation&) = default;
  ~PreparedInitiation();
};

// A responder's ephemeral key and its Diffie-Hellman with the peer's static
// key, which needs nothing from the initiation; used for one response only.
struct PreparedResponse {
  crypto::X25519Key ephemeral;
  Key32 ephemeral_static{};  // DH(ephemeral, peer static)
  PreparedResponse() = default;
  PreparedResponse(const PreparedResponse&) = default;
  PreparedResponse& operator=(const PreparedResponse&) = default;
  ~PreparedResponse();
};

// None only when the random generator or the library fails.
std::optional<PreparedInitiation> prepare_initiation(const Identity& id);
std::optional<PreparedResponse> prepare_response(const Identity& id);

// Our half of a handshake we initiated, kept until the response arrives.
struct Initiator {
  std::uint32_t local_index = 0;
  crypto::X25519Key ephemeral;
  Hash hash{};
  Hash chain{};
  Initiator() = default;
  Initiator(const Initiator&) = default;
  Initiator& operator=(const Initiator&) = default;
  ~Initiator();
};

// The peer's initiation, read and authenticated.
struct Initiation {
  std::uint32_t sender = 0;
  Key32 ephemeral{};
  Hash hash{};
  Hash chain{};
  Timestamp timestamp{};
  Initiation() = default;
  Initiation(const Initiation&) = default;
  Initiation& operator=(const Initiation&) = default;
  ~Initiation();
};

// The transport keys a completed handshake yields.
struct SessionKeys {
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  Key32 send{};
  Key32 receive{};
  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys();
};

// Writes an initiation except its macs (kInitiationSize bytes) from a
// prepared part. False only when the library fails.
bool write_initiation(const PreparedInitiation& prepared, std::uint32_t local_index, const Timestamp& timestamp,
                      std::span<std::uint8_t, kInitiationSize> out, Initiator& state);

// Reads an initiation (type, size and mac1 already checked).
std::expected<Initiation, Error> read_initiation(const Identity& id,
                                                 std::span<const std::uint8_t, kInitiationSize> msg);

// Writes the response to `init` except its macs with a prepared ephemeral
// key, and derives the keys.
bool write_response(const Identity& id, const PreparedResponse& prepared, const Initiation& init,
                    std::uint32_t local_index, std::span<std::uint8_t, kResponseSize> out, SessionKeys& keys);

// Reads a response to our `state` (type, size, receiver index and mac1 checked).
std::expected<SessionKeys, Error> read_response(const Identity& id, const Initiator& state,
                                                std::span<const std::uint8_t, kResponseSize> msg);

// mac1 (and mac2 when a cookie is given, zeros otherwise) of a handshake
// message whose macs are its last 32 bytes. Returns mac1.
Mac write_macs(std::span<std::uint8_t> msg, const Hash& mac1_key, const Mac* cookie);
bool mac1_valid(Bytes msg, const Hash& mac1_key);
bool mac2_valid(Bytes msg, const Mac& cookie);

// The cookie a responder under load expects in mac2: MAC(secret, source).
Mac make_cookie(const Key32& secret, Bytes source);
// A cookie reply to `msg` (a handshake message we received) sent to `receiver`.
bool write_cookie_reply(std::uint32_t receiver, const Mac& cookie, const Hash& key, Bytes msg,
                        std::span<std::uint8_t, kCookieReplySize> out);
// The cookie in a reply to the message whose mac1 was `mac1`.
std::optional<Mac> read_cookie_reply(std::span<const std::uint8_t, kCookieReplySize> msg,
                                     const Hash& key, const Mac& mac1);

}  // namespace vpn::wireguard::handshake
