/*
 * Builds and checks WireGuard handshake messages on top of the crypto primitives. Identity::make
 * derives, once per key pair, the starting chaining key, both initial transcript hashes, the mac1
 * keys and the cookie keys. prepare_initiation and prepare_response do Diffie-Hellman work ahead
 * of time. The write and read functions then carry a chaining key and a transcript hash through
 * each message's fields in the same order on both sides, so any divergence surfaces as a failed
 * AEAD tag. Initiator carries our state from write_initiation to read_response, both response
 * paths end in the same two-output KDF, and macs and cookie replies are applied to a body already
 * written.
 */
#include "vpn/wireguard/handshake.hpp"

#include <cstring>
#include <string_view>

namespace vpn::wireguard::handshake {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// Views a constant's characters as bytes without any terminator, so hashes cover exactly s.size()
// bytes.
Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// ck := KDF1(ck, input)
void mix_key(Hash& chain, Bytes input) {
  std::array<Hash, 1> out;
  crypto::kdf(chain, input, out);
  chain = out[0];
  // chain keeps its own copy; the temporary is wiped so no second copy stays on the stack.
  crypto::wipe(out[0]);
}

// (ck, k) := KDF2(ck, input)
void mix_key2(Hash& chain, Key32& key, Bytes input) {
  std::array<Hash, 2> out;
  crypto::kdf(chain, input, out);
  chain = out[0];
  key = out[1];
  for (auto& o : out) crypto::wipe(o);
}

// The transcript hash doubles as AEAD associated data, so both sides must mix identical bytes in
// identical order.
void mix_hash(Hash& h, Bytes input) { h = crypto::hash({h, input}); }

// Intermediate secrets of one message, wiped on every way out.
struct Scratch {
  Hash chain{};
  Key32 key{};
  // Optional because dh() returns none on a low-order point; it is wiped only when it holds a
  // value.
  std::optional<Key32> dh;
  std::array<Hash, 3> t{};
  ~Scratch() {
    crypto::wipe(chain);
    crypto::wipe(key);
    if (dh) crypto::wipe(*dh);
    for (auto& x : t) crypto::wipe(x);
  }
};

}  // namespace

// Little-endian, like the message fields: bytes 01 00 00 00 give 1.
std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

std::uint64_t load64(const std::uint8_t* p) {
  return std::uint64_t{load32(p)} | std::uint64_t{load32(p + 4)} << 32;
}

void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Negative times clamp to zero. For 1.5 s, seconds = 2^62 + 10 + 1 and nanos = 500000000. Unlike
// the message fields, both are stored big-endian, so a later time compares greater byte by byte.
Timestamp tai64n(std::chrono::nanoseconds unix_time) {
  const auto count = unix_time.count() < 0 ? 0 : static_cast<std::uint64_t>(unix_time.count());
  const std::uint64_t seconds = (std::uint64_t{1} << 62) + 10 + count / 1'000'000'000;
  const auto nanos = static_cast<std::uint32_t>(count % 1'000'000'000);
  Timestamp t;
  for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(seconds >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return t;
}

// Only the raw secrets are wiped here; static_key's library key is released by X25519Key itself.
Identity::~Identity() {
  crypto::wipe(static_static);
  crypto::wipe(psk);
}

PreparedInitiation::~PreparedInitiation() {
  crypto::wipe(hash);
  crypto::wipe(chain);
  crypto::wipe(key);
}

PreparedResponse::~PreparedResponse() { crypto::wipe(ephemeral_static); }

Initiator::~Initiator() {
  crypto::wipe(hash);
  crypto::wipe(chain);
}

Initiation::~Initiation() {
  crypto::wipe(hash);
  crypto::wipe(chain);
}

SessionKeys::~SessionKeys() {
  crypto::wipe(send);
  crypto::wipe(receive);
}

// Returns none when the private key cannot be loaded or the static-static DH is all zero.
// hash_to_peer and hash_to_self differ only in which public key is mixed in: always the
// responder's, since the transcript starts with it.
std::optional<Identity> Identity::make(const Key32& private_key, const Key32& peer_public,
                                       const std::optional<Key32>& psk) {
  Identity id;
  auto key = crypto::X25519Key::from_private(private_key);
  if (!key) return std::nullopt;
  id.static_key = *key;
  id.public_key = key->public_key();
  id.peer_public = peer_public;
  auto ss = key->dh(peer_public);
  if (!ss) return std::nullopt;
  id.static_static = *ss;
  crypto::wipe(*ss);
  if (psk) id.psk = *psk;
  id.chain0 = crypto::hash({text(kConstruction)});
  const Hash h = crypto::hash({id.chain0, text(kIdentifier)});
  id.hash_to_peer = crypto::hash({h, peer_public});
  id.hash_to_self = crypto::hash({h, id.public_key});
  id.mac1_to_peer = crypto::hash({text(kLabelMac1), peer_public});
  id.mac1_to_self = crypto::hash({text(kLabelMac1), id.public_key});
  id.cookie_from_peer = crypto::hash({text(kLabelCookie), peer_public});
  id.cookie_to_peer = crypto::hash({text(kLabelCookie), id.public_key});
  return id;
}

// Runs the initiation up to the static-static mix. The ephemeral public key enters chain and hash,
// DH(e, peer static) yields the key that seals our public key (32 + 16 = 48 bytes), and DH(static,
// static) yields p.key for the timestamp. Each derived key seals one thing, so counter 0 repeats
// no nonce under a key.
std::optional<PreparedInitiation> prepare_initiation(const Identity& id) {
  auto e = crypto::X25519Key::generate();
  if (!e) return std::nullopt;
  PreparedInitiation p;
  p.ephemeral = *e;
  Scratch s;
  p.chain = id.chain0;
  p.hash = id.hash_to_peer;
  mix_key(p.chain, e->public_key());
  mix_hash(p.hash, e->public_key());
  s.dh = e->dh(id.peer_public);
  if (!s.dh) return std::nullopt;
  mix_key2(p.chain, s.key, *s.dh);
  if (!crypto::aead_seal(s.key, 0, id.public_key, p.hash, p.encrypted_static)) return std::nullopt;
  mix_hash(p.hash, p.encrypted_static);
  mix_key2(p.chain, p.key, id.static_static);
  return p;
}

// Only DH(ephemeral, initiator static) is done here; the DH with the initiator's ephemeral needs
// the initiation and waits for write_response.
std::optional<PreparedResponse> prepare_response(const Identity& id) {
  auto e = crypto::X25519Key::generate();
  if (!e) return std::nullopt;
  auto dh = e->dh(id.peer_public);
  if (!dh) return std::nullopt;
  PreparedResponse p;
  p.ephemeral = *e;
  p.ephemeral_static = *dh;
  crypto::wipe(*dh);
  return p;
}

// Layout: type(4) sender(4) ephemeral(32) static(32+16) timestamp(12+16) mac1 mac2
bool write_initiation(const PreparedInitiation& prepared, std::uint32_t local_index, const Timestamp& timestamp,
                      std::span<std::uint8_t, kInitiationSize> out, Initiator& state) {
  // A default-constructed prepared part holds no key.
  if (!prepared.ephemeral) return false;
  // Hash is copied so the prepared part stays const; chain passes through unchanged because the
  // timestamp step mixes only the hash.
  Hash h = prepared.hash;
  store32(out.data(), kTypeInitiation);
  store32(out.data() + 4, local_index);
  std::memcpy(out.data() + 8, prepared.ephemeral.public_key().data(), 32);
  std::memcpy(out.data() + 40, prepared.encrypted_static.data(), 48);
  // Bytes 88 to 115: a 12-byte timestamp plus its 16-byte tag, ending where mac1 starts at 116.
  auto encrypted_time = out.subspan<88, 28>();
  if (!crypto::aead_seal(prepared.key, 0, timestamp, h, encrypted_time)) return false;
  mix_hash(h, encrypted_time);

  state.local_index = local_index;
  state.ephemeral = prepared.ephemeral;
  state.hash = h;
  state.chain = prepared.chain;
  crypto::wipe(h);
  return true;
}

// Replays the initiator's steps with the roles swapped: DH(our static, their ephemeral) equals
// their DH(e, our static). A low-order ephemeral gives InvalidMessage, a bad tag gives
// InvalidAeadTag, and a valid static key that is not the configured peer's gives WrongKey.
// Timestamp freshness is left to the caller.
std::expected<Initiation, Error> read_initiation(const Identity& id,
                                                 std::span<const std::uint8_t, kInitiationSize> msg) {
  Initiation init;
  Scratch s;
  init.sender = load32(msg.data() + 4);
  std::memcpy(init.ephemeral.data(), msg.data() + 8, 32);
  init.chain = id.chain0;
  init.hash = id.hash_to_self;

  mix_key(init.chain, init.ephemeral);
  mix_hash(init.hash, init.ephemeral);
  s.dh = id.static_key.dh(init.ephemeral);
  if (!s.dh) return std::unexpected(Error::InvalidMessage);
  mix_key2(init.chain, s.key, *s.dh);
  Key32 peer_static{};
  auto encrypted_static = msg.subspan<40, 48>();
  if (!crypto::aead_open(s.key, 0, encrypted_static, init.hash, peer_static)) {
    return std::unexpected(Error::InvalidAeadTag);
  }
  mix_hash(init.hash, encrypted_static);
  // Compared only after the tag has proved the static key was sealed for us.
  if (!crypto::equal(peer_static, id.peer_public)) return std::unexpected(Error::WrongKey);

  mix_key2(init.chain, s.key, id.static_static);
  auto encrypted_time = msg.subspan<88, 28>();
  if (!crypto::aead_open(s.key, 0, encrypted_time, init.hash, init.timestamp)) {
    return std::unexpected(Error::InvalidAeadTag);
  }
  mix_hash(init.hash, encrypted_time);
  return init;
}

// Layout: type(4) sender(4) receiver(4) ephemeral(32) empty(0+16) mac1 mac2
bool write_response(const Identity& id, const PreparedResponse& prepared, const Initiation& init,
                    std::uint32_t local_index, std::span<std::uint8_t, kResponseSize> out, SessionKeys& keys) {
  const crypto::X25519Key& e = prepared.ephemeral;
  if (!e) return false;
  Scratch s;
  s.chain = init.chain;
  Hash h = init.hash;

  store32(out.data(), kTypeResponse);
  store32(out.data() + 4, local_index);
  store32(out.data() + 8, init.sender);
  std::memcpy(out.data() + 12, e.public_key().data(), 32);

  mix_key(s.chain, e.public_key());
  mix_hash(h, e.public_key());
  // DH(e, initiator ephemeral), then the prepared DH(e, initiator static), matching the two mixes
  // in read_response.
  s.dh = e.dh(init.ephemeral);
  if (!s.dh) return false;
  mix_key(s.chain, *s.dh);
  mix_key(s.chain, prepared.ephemeral_static);

  // KDF with the psk: t0 becomes the chain, t1 is mixed into the hash, and t2 seals the empty
  // payload; Scratch wipes all three.
  crypto::kdf(s.chain, id.psk, s.t);
  s.chain = s.t[0];
  mix_hash(h, s.t[1]);
  s.key = s.t[2];
  // Bytes 44 to 59: the 16-byte tag of an empty plaintext, ending where mac1 starts at 60.
  auto empty = out.subspan<44, 16>();
  if (!crypto::aead_seal(s.key, 0, {}, h, empty)) return false;
  mix_hash(h, empty);

  std::array<Hash, 2> transport;
  // KDF2 of the final chain with empty input. The first output is the initiator's send key and the
  // second the responder's, so the two sides swap them.
  crypto::kdf(s.chain, {}, transport);
  keys.local_index = local_index;
  keys.remote_index = init.sender;
  keys.receive = transport[0];  // the initiator's sending key
  keys.send = transport[1];
  for (auto& x : transport) crypto::wipe(x);
  return true;
}

std::expected<SessionKeys, Error> read_response(const Identity& id, const Initiator& state,
                                                std::span<const std::uint8_t, kResponseSize> msg) {
  Scratch s;
  s.chain = state.chain;
  Hash h = state.hash;
  Key32 responder_ephemeral;
  std::memcpy(responder_ephemeral.data(), msg.data() + 12, 32);

  // Mirrors write_response: our ephemeral with theirs, then our static with their ephemeral.
  mix_key(s.chain, responder_ephemeral);
  mix_hash(h, responder_ephemeral);
  s.dh = state.ephemeral.dh(responder_ephemeral);
  if (!s.dh) return std::unexpected(Error::InvalidMessage);
  mix_key(s.chain, *s.dh);
  s.dh = id.static_key.dh(responder_ephemeral);
  if (!s.dh) return std::unexpected(Error::InvalidMessage);
  mix_key(s.chain, *s.dh);

  crypto::kdf(s.chain, id.psk, s.t);
  s.chain = s.t[0];
  mix_hash(h, s.t[1]);
  s.key = s.t[2];
  // Zero-length output: open only verifies the tag.
  std::array<std::uint8_t, 0> nothing{};
  if (!crypto::aead_open(s.key, 0, msg.subspan<44, 16>(), h, nothing)) {
    return std::unexpected(Error::InvalidAeadTag);
  }

  std::array<Hash, 2> transport;
  crypto::kdf(s.chain, {}, transport);
  SessionKeys keys;
  keys.local_index = state.local_index;
  // The responder's own index, at bytes 4 to 7, is where our data messages will be addressed.
  keys.remote_index = load32(msg.data() + 4);
  keys.send = transport[0];
  keys.receive = transport[1];
  for (auto& x : transport) crypto::wipe(x);
  return keys;
}

// mac1 covers everything before the last 32 bytes; mac2 covers that plus mac1, keyed by the
// cookie, or else stays zero. For an initiation of 116 + 32 = 148 bytes, mac1 sits at 116 and mac2
// at 132.
Mac write_macs(std::span<std::uint8_t> msg, const Hash& mac1_key, const Mac* cookie) {
  // msg must hold at least the 32 mac bytes; unlike the validators, this function does not check.
  const std::size_t at = msg.size() - 32;
  const Mac mac1 = crypto::mac(mac1_key, {msg.first(at)});
  std::memcpy(msg.data() + at, mac1.data(), 16);
  Mac mac2{};
  if (cookie) mac2 = crypto::mac(*cookie, {msg.first(at + 16)});
  std::memcpy(msg.data() + at + 16, mac2.data(), 16);
  return mac1;
}

bool mac1_valid(Bytes msg, const Hash& mac1_key) {
  if (msg.size() < 32) return false;
  const std::size_t at = msg.size() - 32;
  const Mac expected = crypto::mac(mac1_key, {msg.first(at)});
  return crypto::equal(expected, msg.subspan(at, 16));
}

bool mac2_valid(Bytes msg, const Mac& cookie) {
  if (msg.size() < 32) return false;
  // at is size - 16 here, so the expected mac covers mac1 as well, as write_macs computes it.
  const std::size_t at = msg.size() - 16;
  const Mac expected = crypto::mac(cookie, {msg.first(at)});
  return crypto::equal(expected, msg.subspan(at, 16));
}

Mac make_cookie(const Key32& secret, Bytes source) { return crypto::mac(secret, {source}); }

// Layout: type(4) receiver(4) nonce(24) cookie(16+16)
bool write_cookie_reply(std::uint32_t receiver, const Mac& cookie, const Hash& key, Bytes msg,
                        std::span<std::uint8_t, kCookieReplySize> out) {
  // The reply's associated data is the received message's mac1, so only the sender of that exact
  // message can open it.
  if (msg.size() < 32) return false;
  store32(out.data(), kTypeCookieReply);
  store32(out.data() + 4, receiver);
  auto nonce = out.subspan<8, 24>();
  // Each reply gets a fresh 24-byte nonce, sent in the clear at bytes 8 to 31.
  if (!crypto::random_bytes(nonce)) return false;
  const Bytes mac1 = msg.subspan(msg.size() - 32, 16);
  return crypto::xaead_seal(key, nonce, cookie, mac1, out.subspan<32, 32>());
}

std::optional<Mac> read_cookie_reply(std::span<const std::uint8_t, kCookieReplySize> msg,
                                     const Hash& key, const Mac& mac1) {
  Mac cookie{};
  // Fails unless mac1 is the one the reply was bound to, since it is the associated data.
  if (!crypto::xaead_open(key, msg.subspan<8, 24>(), msg.subspan<32, 32>(), mac1, cookie)) {
    return std::nullopt;
  }
  return cookie;
}

}  // namespace vpn::wireguard::handshake
