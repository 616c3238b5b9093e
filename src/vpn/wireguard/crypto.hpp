// The primitives of WireGuard's Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s, on
// OpenSSL 3: BLAKE2s hashing and keyed MACs, HMAC-BLAKE2s and the HKDF chain,
// ChaCha20-Poly1305 with 64-bit counter nonces, XChaCha20-Poly1305 for cookie
// replies (HChaCha20 is ours: OpenSSL has none), X25519 and the CSPRNG.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

struct evp_cipher_ctx_st;
struct evp_pkey_st;

namespace vpn::wireguard::crypto {

using Bytes = std::span<const std::uint8_t>;
using Hash = std::array<std::uint8_t, 32>;
using Key32 = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kTagSize = 16;

// Overwrites memory so the compiler cannot drop it.
void wipe(void* data, std::size_t size);
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) {
  wipe(a.data(), N);
}

// Constant time; false when the sizes differ.
bool equal(Bytes a, Bytes b);
bool is_zero(Bytes a);

// True when every algorithm the engine needs is available and gives a known
// answer; checked once per process. Without it nothing may be trusted: a
// missing BLAKE2s would quietly turn every key into zeros.
bool available();

// False only when the system generator fails.
bool random_bytes(std::span<std::uint8_t> out);

// BLAKE2s-256 of the concatenation of `parts`.
Hash hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (key up to 32 bytes).
Mac mac(Bytes key, std::initializer_list<Bytes> parts);
// HMAC over BLAKE2s-256 (64-byte blocks).
Hash hmac(Bytes key, std::initializer_list<Bytes> parts);
// HKDF as WireGuard uses it: t0 = HMAC(key, input), t1 = HMAC(t0, 0x1),
// ti = HMAC(t0, t(i-1) || i); fills 1 to 3 outputs.
void kdf(Bytes key, Bytes input, std::span<Hash> outputs);

// ChaCha20-Poly1305 (RFC 8439) with the nonce 0^32 || little-endian counter.
// seal writes plain.size() + 16 bytes; open needs cipher.size() >= 16 and
// writes cipher.size() - 16 bytes. False on a bad tag (or library failure).
bool aead_seal(const Key32& key, std::uint64_t counter, Bytes plain, Bytes aad,
               std::span<std::uint8_t> out);
bool aead_open(const Key32& key, std::uint64_t counter, Bytes cipher, Bytes aad,
               std::span<std::uint8_t> out);

// HChaCha20 (draft-irtf-cfrg-xchacha): a subkey from a key and 16 nonce bytes.
Key32 hchacha20(const Key32& key, std::span<const std::uint8_t, 16> nonce);
// XChaCha20-Poly1305 with a 24-byte nonce; same sizes as above.
bool xaead_seal(const Key32& key, std::span<const std::uint8_t, 24> nonce, Bytes plain, Bytes aad,
                std::span<std::uint8_t> out);
bool xaead_open(const Key32& key, std::span<const std::uint8_t, 24> nonce, Bytes cipher, Bytes aad,
                std::span<std::uint8_t> out);

// X25519 (RFC 7748). The private key is clamped by the function.
Key32 x25519_public(const Key32& private_key);
// An X25519 private key held in the library's form with its public key, so
// that each Diffie-Hellman with it costs one scalar multiplication (building
// the library's key from raw bytes computes the public key every time).
// Copies share the key; the library wipes it when the last copy goes.
class X25519Key {
 public:
  X25519Key() = default;
  ~X25519Key();
  X25519Key(const X25519Key& other);
  X25519Key& operator=(const X25519Key& other);

  // None when the library fails or the public key comes out all zero.
  static std::optional<X25519Key> from_private(const Key32& private_key);
  // A fresh key from the system generator.
  static std::optional<X25519Key> generate();

  explicit operator bool() const { return key_ != nullptr; }
  const Key32& public_key() const { return public_; }
  // None when the result is all zero (a low-order point) or the library fails.
  std::optional<Key32> dh(const Key32& peer_public) const;

 private:
  evp_pkey_st* key_ = nullptr;
  Key32 public_{};
};

// One transport direction's cipher: the key is set once and the context is
// reused for every packet, so the per-packet cost is the cipher alone.
class PacketCipher {
 public:
  PacketCipher() = default;
  ~PacketCipher();
  PacketCipher(const PacketCipher&) = delete;
  PacketCipher& operator=(const PacketCipher&) = delete;

  bool init(const Key32& key, bool encrypt);

  // Encrypts plain followed by `padding` zero bytes (at most 16) into out,
  // which needs plain.size() + padding + 16 bytes.
  bool seal(std::uint64_t counter, Bytes plain, std::size_t padding, std::span<std::uint8_t> out);
  // Decrypts cipher (tag last) into out (cipher.size() - 16 bytes); false on
  // a bad tag, in which case out holds garbage.
  bool open(std::uint64_t counter, Bytes cipher, std::span<std::uint8_t> out);

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
};

}  // namespace vpn::wireguard::crypto
