/*
 * Wraps OpenSSL for the handshake and packet primitives: BLAKE2s hashing, keyed MAC and HMAC, a
 * chained KDF, ChaCha20-Poly1305 with counter nonces, its extended-nonce form through a local
 * HChaCha20, and X25519 keys. Algorithms are fetched once into function statics, and available()
 * checks them once with fixed inputs. Hash and MAC failures give all-zero outputs instead of
 * errors, while seal, open and key operations report failure through bool or optional.
 * PacketCipher keeps one keyed context and changes only the nonce per packet, so init must succeed
 * before seal or open.
 */
#include "vpn/wireguard/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <bit>
#include <cstring>
#include <limits>

namespace vpn::wireguard::crypto {
namespace {

// Algorithms are fetched once per process; the objects are immutable and
// shared by every thread.
const EVP_MD* blake2s256() {
  // The fetch may return null when the provider lacks the algorithm; the pointer is kept for the
  // process's lifetime and never freed.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

EVP_MAC* blake2s_mac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return m;
}

const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// The context allocation can fail and leave p null, so every user checks p before the first call.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

struct PKey {
  EVP_PKEY* p = nullptr;
  ~PKey() { EVP_PKEY_free(p); }
};

// The tag through the parameter interface: the EVP_CTRL_AEAD_* wrappers
// translate to the same call at several times the cost, which shows per packet.
bool read_tag(EVP_CIPHER_CTX* ctx, std::uint8_t* tag) {
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                         OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(ctx, params) == 1;
}

// Sets the expected tag for decryption; the final decrypt call succeeds only when the computed tag
// matches it.
bool write_tag(EVP_CIPHER_CTX* ctx, std::uint8_t* tag) {
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                         OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

// OpenSSL's update calls take int lengths, so larger inputs are refused before any cast.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

// Four zero bytes followed by the counter in little-endian order. Example: counter 1 gives 00 00
// 00 00 01 00 00 00 00 00 00 00.
void counter_nonce(std::uint64_t counter, std::uint8_t (&nonce)[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

bool seal_with(const Key32& key, const std::uint8_t* nonce, Bytes plain, Bytes aad,
               std::span<std::uint8_t> out) {
  // out must hold the ciphertext plus the tag; the ciphertext goes first and the tag lands at
  // offset plain.size().
  if (out.size() < plain.size() + kTagSize || !fits_int(plain.size()) || !fits_int(aad.size())) {
    return false;
  }
  CipherCtx ctx;
  int n = 0;
  if (!ctx.p || EVP_EncryptInit_ex(ctx.p, chacha20_poly1305(), nullptr, key.data(), nonce) != 1) {
    return false;
  }
  // Additional data goes in with a null output buffer, which makes it authenticated but not
  // encrypted; it must precede the plaintext.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.p, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  int written = 0;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.p, out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1) {
      return false;
    }
    written = n;
  }
  // Final normally emits no bytes for this stream cipher, but its output still goes after what was
  // written so nothing is overwritten.
  if (EVP_EncryptFinal_ex(ctx.p, out.data() + written, &n) != 1) return false;
  return read_tag(ctx.p, out.data() + plain.size());
}

bool open_with(const Key32& key, const std::uint8_t* nonce, Bytes cipher, Bytes aad,
               std::span<std::uint8_t> out) {
  // The last kTagSize bytes of cipher are the tag, so anything shorter is refused, and out needs
  // room only for the rest.
  if (cipher.size() < kTagSize || out.size() < cipher.size() - kTagSize || !fits_int(cipher.size()) ||
      !fits_int(aad.size())) {
    return false;
  }
  const std::size_t len = cipher.size() - kTagSize;
  CipherCtx ctx;
  int n = 0;
  if (!ctx.p || EVP_DecryptInit_ex(ctx.p, chacha20_poly1305(), nullptr, key.data(), nonce) != 1) {
    return false;
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.p, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  int written = 0;
  if (len > 0) {
    // Plaintext is written to out before the tag is checked, so callers must discard out whenever
    // this returns false.
    if (EVP_DecryptUpdate(ctx.p, out.data(), &n, cipher.data(), static_cast<int>(len)) != 1) {
      return false;
    }
    written = n;
  }
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, cipher.data() + len, kTagSize);
  if (!write_tag(ctx.p, tag)) return false;
  return EVP_DecryptFinal_ex(ctx.p, out.data() + written, &n) == 1;
}

// Little-endian word load and store, as the ChaCha state uses.
std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The ChaCha quarter round with rotations of 16, 12, 8 and 7 bits.
void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b; d ^= a; d = std::rotl(d, 16);
  c += d; b ^= c; b = std::rotl(b, 12);
  a += b; d ^= a; d = std::rotl(d, 8);
  c += d; b ^= c; b = std::rotl(b, 7);
}

// The derived key and the 8 remaining nonce bytes as a ChaCha20-Poly1305 nonce.
struct XNonce {
  // The subkey comes from HChaCha20 over the first 16 nonce bytes, and the nonce is four zero
  // bytes followed by the last 8.
  Key32 subkey;
  std::uint8_t nonce[12];
  XNonce(const Key32& key, std::span<const std::uint8_t, 24> n)
      : subkey(hchacha20(key, n.first<16>())) {
    std::memset(nonce, 0, 4);
    std::memcpy(nonce + 4, n.data() + 16, 8);
  }
  // The derived subkey is wiped when the temporary goes out of scope at the end of each extended
  // seal or open.
  ~XNonce() { wipe(subkey); }
};

}  // namespace

void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

bool available() {
  // The lambda runs once per process, so the result stays cached even if the provider changes
  // later.
  static const bool ok = [] {
    if (!blake2s256() || !blake2s_mac() || !chacha20_poly1305()) return false;
    // BLAKE2s-256("abc") from RFC 7693, and X25519 of the base point's
    // multiple 1 must not be zero.
    static constexpr std::uint8_t kAbc[] = {0x50, 0x8c, 0x5e, 0x8c, 0x32, 0x7c, 0x14, 0xe2, 0xe1, 0xa7, 0x2b,
                                            0xa3, 0x4e, 0xeb, 0x45, 0x2f, 0x37, 0x45, 0x8b, 0x20, 0x9e, 0xd6,
                                            0x3a, 0x29, 0x4d, 0x99, 0x9b, 0x4c, 0x86, 0x67, 0x59, 0x82};
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    // The digest of a fixed input must match the stored bytes exactly, which catches a fetched but
    // wrong algorithm.
    if (!equal(hash({abc}), kAbc)) return false;
    Key32 k{};
    k[0] = 9;
    // Both outputs return all zeros on failure, so a zero result here means the primitive did not
    // work.
    if (is_zero(mac(k, {abc})) || is_zero(x25519_public(k))) return false;
    std::uint8_t sealed[kTagSize];
    // Sealing empty plaintext with empty AAD writes only the tag, which exercises the cipher fetch
    // and the tag read.
    return aead_seal(k, 0, {}, {}, sealed);
  }();
  return ok;
}

bool equal(Bytes a, Bytes b) {
  // The byte comparison takes the same time wherever bytes differ; only the sizes are compared
  // directly.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_zero(Bytes a) {
  // ORs every byte in, so the loop time does not depend on where a nonzero byte sits.
  std::uint8_t acc = 0;
  for (std::uint8_t b : a) acc |= b;
  return acc == 0;
}

bool random_bytes(std::span<std::uint8_t> out) {
  // Requests above INT_MAX bytes fail instead of being truncated.
  return fits_int(out.size()) && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

Hash hash(std::initializer_list<Bytes> parts) {
  Hash out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex2(ctx, blake2s256(), nullptr) == 1;
  for (Bytes part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  // A missing BLAKE2s leaves an all-zero digest; nothing then authenticates.
  if (!ok) out.fill(0);
  return out;
}

Mac mac(Bytes key, std::initializer_list<Bytes> parts) {
  Mac out{};
  // The requested output size is passed as a parameter, so the keyed BLAKE2s yields exactly Mac's
  // size.
  std::size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2s_mac());
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  for (Bytes part : parts) ok = ok && EVP_MAC_update(ctx, part.data(), part.size()) == 1;
  std::size_t len = 0;
  ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) out.fill(0);
  return out;
}

Hash hmac(Bytes key, std::initializer_list<Bytes> parts) {
  // HMAC over BLAKE2s with its 64-byte block: a longer key is first hashed, and a shorter one is
  // zero-padded to the block.
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> pad{};
  Hash short_key{};
  if (key.size() > kBlock) {
    short_key = hash({key});
    key = short_key;
  }
  std::memcpy(pad.data(), key.data(), key.size());
  for (auto& b : pad) b ^= 0x36;

  Hash inner{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex2(ctx, blake2s256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, pad.data(), pad.size()) == 1;
  for (Bytes part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, inner.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);

  // Turns the inner pad into the outer pad in place, since XOR with 0x36 and then 0x36 ^ 0x5c
  // leaves the key XOR 0x5c.
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  Hash out = hash({pad, inner});
  // The outer hash zeroes its own result on failure, and a failure in the inner pass zeroes the
  // final result here.
  if (!ok) out.fill(0);
  wipe(pad);
  wipe(inner);
  // Every intermediate holding key material is wiped, including short_key, which is still zero
  // when the key was short.
  wipe(short_key);
  return out;
}

void kdf(Bytes key, Bytes input, std::span<Hash> outputs) {
  // t0 is the extracted key, and each output is the HMAC, keyed by t0, of the previous output
  // followed by a one-byte counter. Example: the first output hashes nothing and 1, the second the
  // first output and 2.
  Hash t0 = hmac(key, {input});
  std::uint8_t counter = 1;
  Bytes previous;
  for (Hash& out : outputs) {
    out = hmac(t0, {previous, Bytes(&counter, 1)});
    previous = out;
    ++counter;
  }
  wipe(t0);
}

bool aead_seal(const Key32& key, std::uint64_t counter, Bytes plain, Bytes aad,
               std::span<std::uint8_t> out) {
  std::uint8_t nonce[12];
  counter_nonce(counter, nonce);
  return seal_with(key, nonce, plain, aad, out);
}

bool aead_open(const Key32& key, std::uint64_t counter, Bytes cipher, Bytes aad,
               std::span<std::uint8_t> out) {
  std::uint8_t nonce[12];
  counter_nonce(counter, nonce);
  return open_with(key, nonce, cipher, aad, out);
}

Key32 hchacha20(const Key32& key, std::span<const std::uint8_t, 16> nonce) {
  // The first four words are fixed constants, followed by eight key words and four nonce words.
  std::uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = load32(nonce.data() + 4 * i);
  // Ten passes of one column round and one diagonal round make twenty rounds in all.
  for (int round = 0; round < 10; ++round) {
    quarter_round(s[0], s[4], s[8], s[12]);
    quarter_round(s[1], s[5], s[9], s[13]);
    quarter_round(s[2], s[6], s[10], s[14]);
    quarter_round(s[3], s[7], s[11], s[15]);
    quarter_round(s[0], s[5], s[10], s[15]);
    quarter_round(s[1], s[6], s[11], s[12]);
    quarter_round(s[2], s[7], s[8], s[13]);
    quarter_round(s[3], s[4], s[9], s[14]);
  }
  Key32 out;
  // Words 0 to 3 and 12 to 15 are taken without adding the input state back, and that addition is
  // what sets HChaCha20 apart from a ChaCha20 block.
  for (int i = 0; i < 4; ++i) store32(out.data() + 4 * i, s[i]);
  for (int i = 0; i < 4; ++i) store32(out.data() + 16 + 4 * i, s[12 + i]);
  wipe(s, sizeof s);
  return out;
}

bool xaead_seal(const Key32& key, std::span<const std::uint8_t, 24> nonce, Bytes plain, Bytes aad,
                std::span<std::uint8_t> out) {
  XNonce x(key, nonce);
  return seal_with(x.subkey, x.nonce, plain, aad, out);
}

bool xaead_open(const Key32& key, std::span<const std::uint8_t, 24> nonce, Bytes cipher, Bytes aad,
                std::span<std::uint8_t> out) {
  XNonce x(key, nonce);
  return open_with(x.subkey, x.nonce, cipher, aad, out);
}

Key32 x25519_public(const Key32& private_key) {
  Key32 out{};
  // Both a failed key import and a failed public key read yield all zeros.
  PKey key{EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size())};
  std::size_t len = out.size();
  if (!key.p || EVP_PKEY_get_raw_public_key(key.p, out.data(), &len) != 1 || len != out.size()) {
    out.fill(0);
  }
  return out;
}

X25519Key::~X25519Key() { EVP_PKEY_free(key_); }

// Copies share one EVP_PKEY through its reference count, and each destructor drops one reference.
X25519Key::X25519Key(const X25519Key& other) : key_(other.key_), public_(other.public_) {
  if (key_) EVP_PKEY_up_ref(key_);
}

X25519Key& X25519Key::operator=(const X25519Key& other) {
  if (this != &other) {
    // The new key's reference is taken before the old one is freed, so assigning from a copy that
    // shares the same key never frees it mid-way.
    if (other.key_) EVP_PKEY_up_ref(other.key_);
    EVP_PKEY_free(key_);
    key_ = other.key_;
    public_ = other.public_;
  }
  return *this;
}

std::optional<X25519Key> X25519Key::from_private(const Key32& private_key) {
  X25519Key out;
  out.key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size());
  std::size_t len = out.public_.size();
  if (!out.key_ || EVP_PKEY_get_raw_public_key(out.key_, out.public_.data(), &len) != 1 ||
      len != out.public_.size() || is_zero(out.public_)) {
    return std::nullopt;
  }
  return out;
}

std::optional<X25519Key> X25519Key::generate() {
  Key32 secret{};
  std::optional<X25519Key> out;
  // The secret is wiped whether or not generation or import succeeded.
  if (random_bytes(secret)) out = from_private(secret);
  wipe(secret);
  return out;
}

std::optional<Key32> X25519Key::dh(const Key32& peer_public) const {
  if (!key_) return std::nullopt;
  PKey theirs{EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size())};
  if (!theirs.p) return std::nullopt;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
  Key32 out{};
  std::size_t len = out.size();
  // Peer validation is off (0); the all-zero check below rejects a shared secret that came out as
  // zeros.
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer_ex(ctx, theirs.p, 0) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  std::optional<Key32> result;
  if (ok && !is_zero(out)) result = out;
  wipe(out);
  return result;
}

PacketCipher::~PacketCipher() { EVP_CIPHER_CTX_free(ctx_); }

bool PacketCipher::init(const Key32& key, bool encrypt) {
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return false;
  std::uint8_t nonce[12] = {};
  // The key and direction are set once here with a zero nonce; seal and open later replace only
  // the nonce.
  return EVP_CipherInit_ex(ctx_, chacha20_poly1305(), nullptr, key.data(), nonce, encrypt ? 1 : 0) == 1;
}

bool PacketCipher::seal(std::uint64_t counter, Bytes plain, std::size_t padding,
                        std::span<std::uint8_t> out) {
  static constexpr std::uint8_t kZeros[16] = {};
  const std::size_t len = plain.size() + padding;
  // At most 16 padding bytes, taken from a zero buffer; out needs plain plus padding plus the tag.
  // Example: 30 bytes of plaintext with 2 of padding need 48 bytes.
  if (!ctx_ || padding > sizeof kZeros || out.size() < len + kTagSize || !fits_int(len)) return false;
  std::uint8_t nonce[12];
  counter_nonce(counter, nonce);
  // Null cipher and key keep the context's key, and -1 keeps its direction, so only the nonce
  // changes per packet.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1) != 1) return false;
  int n = 0;
  int written = 0;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx_, out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1) {
      return false;
    }
    written += n;
  }
  if (padding > 0) {
    // The padding is encrypted after the plaintext, so the tag covers it and the receiver gets the
    // zeros back after decryption.
    if (EVP_EncryptUpdate(ctx_, out.data() + written, &n, kZeros, static_cast<int>(padding)) != 1) {
      return false;
    }
    written += n;
  }
  if (EVP_EncryptFinal_ex(ctx_, out.data() + written, &n) != 1) return false;
  return read_tag(ctx_, out.data() + len);
}

bool PacketCipher::open(std::uint64_t counter, Bytes cipher, std::span<std::uint8_t> out) {
  if (!ctx_ || cipher.size() < kTagSize || !fits_int(cipher.size())) return false;
  const std::size_t len = cipher.size() - kTagSize;
  if (out.size() < len) return false;
  std::uint8_t nonce[12];
  counter_nonce(counter, nonce);
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1) != 1) return false;
  int n = 0;
  int written = 0;
  // No AAD is used for packets, and as in open_with the plaintext reaches out before the tag is
  // verified.
  if (len > 0) {
    if (EVP_DecryptUpdate(ctx_, out.data(), &n, cipher.data(), static_cast<int>(len)) != 1) return false;
    written = n;
  }
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, cipher.data() + len, kTagSize);
  if (!write_tag(ctx_, tag)) return false;
  return EVP_DecryptFinal_ex(ctx_, out.data() + written, &n) == 1;
}

}  // namespace vpn::wireguard::crypto
