// Known-answer tests for the engine's primitives. Vectors come from RFC 7693
// (BLAKE2s), RFC 7748 (X25519) and draft-irtf-cfrg-xchacha (HChaCha20 and
// XChaCha20-Poly1305); where no published vector exists (keyed 16-byte BLAKE2s,
// HMAC-BLAKE2s, the HKDF chain, counter nonces) the expected values were
// computed with independent implementations (Python's hashlib/hmac, libsodium).
#include "vpn/wireguard/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/wireguard/handshake.hpp"
#include "vpn/wireguard/peer.hpp"

namespace vpn::wireguard::crypto {
namespace {

// Reads pairs of hex digits; a trailing odd digit is ignored. stoi throws on a non-hex pair.
std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Writes lowercase hex, high nibble first, for any container of bytes.
template <class T>
std::string to_hex(const T& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Fills consecutive byte values from `from`, wrapping modulo 256.
std::vector<std::uint8_t> range(std::uint8_t from, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(from + i);
  return v;
}

Key32 key_range(std::uint8_t from) {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(from + i);
  return k;
}

// Starts from all zeros, so a shorter hex string leaves the tail of the key zero.
Key32 key_hex(std::string_view s) {
  Key32 k{};
  auto v = hex(s);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

// One plaintext shared by the AEAD tests, sealed with both nonce forms.
constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// hash takes a list of parts, hashed as one message.
TEST(Blake2s, HashMatchesRfc7693) {
  EXPECT_EQ(to_hex(hash({text("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(to_hex(hash({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  // Parts are concatenated.
  EXPECT_EQ(hash({text("a"), text(""), text("bc")}), hash({text("abc")}));
}

// A 32-byte key over the label "mac1----" followed by 40 counting bytes, with a 16-byte output.
TEST(Blake2s, KeyedMacWithSixteenByteOutput) {
  auto msg = range(0, 40);
  std::vector<std::uint8_t> input(text("mac1----").begin(), text("mac1----").end());
  input.insert(input.end(), msg.begin(), msg.end());
  EXPECT_EQ(to_hex(mac(key_range(0), {input})), "cd2fe75778e0b9e0f8b89be6fac1df10");
  // mac2 is keyed with a 16-byte cookie.
  auto key16 = range(0, 16);
  EXPECT_EQ(to_hex(mac(key16, {range(0, 100)})), "56301549e674c3b72a0e1dafb7a2c620");
}

// hmac takes a key and a list of parts. kdf fills however many outputs its array holds.
TEST(Blake2s, HmacAndKdfChain) {
  EXPECT_EQ(to_hex(hmac(key_range(0), {text("WireGuard")})),
            "5415924543576b3f5ee867c94e1aab70586d33b32fae3fccd2c635b3e1d7198d");
  std::array<Hash, 3> out;
  kdf(key_range(0), text("input material"), out);
  EXPECT_EQ(to_hex(out[0]), "b298b0335f6cec5bcdb3dfcd7fcbd8875ccb69801d92c3afeef18b8d69dd5b3f");
  EXPECT_EQ(to_hex(out[1]), "5b4e6fed4916c74c5e63226c03932dcd0040b1d8f6916e48f0707254cc5e8a32");
  EXPECT_EQ(to_hex(out[2]), "13c87d925322bf50cf907f2e16c583c68165047a16d9b57f6c2973757a2b3eb1");
  // Fewer outputs are a prefix of the same chain; an empty input is allowed.
  std::array<Hash, 1> one;
  kdf(key_range(0), text("input material"), one);
  EXPECT_EQ(one[0], out[0]);
  kdf(key_range(0), {}, one);
  EXPECT_EQ(to_hex(one[0]), "7a38c34bf2b8738d7374ca77c44ecb309a11d2b2528304fa86052c365e722624");
}

// The 64-bit counter serves as the nonce. The sealed buffer holds the ciphertext followed by the
// tag.
TEST(ChaCha20Poly1305, CounterNonceSealAndOpen) {
  const Key32 key = key_range(0x80);
  const std::uint64_t counter = 0x0102030405060708;
  const auto aad = range(0, 32);
  std::vector<std::uint8_t> sealed(kSunscreen.size() + kTagSize);
  ASSERT_TRUE(aead_seal(key, counter, text(kSunscreen), aad, sealed));
  EXPECT_EQ(to_hex(sealed),
            "b8d08ad235a97bbc4dd551cc6b1911b3961e31851245f58e7f581dbe0627e811f7465bd39dd94d5546bf48ac1a2dd43c"
            "bda6f795d215ec93abb888192adfa41a10ee4bb956f2bbbe7294b33f513dbeeba962d9c2f8cc18c88a9171bebc9ffb11"
            "6a4383f49408e055ad9ca5fa75dccb65b94fb57a8ddecce54d4bf24381671048e89e");
  std::vector<std::uint8_t> opened(kSunscreen.size());
  ASSERT_TRUE(aead_open(key, counter, sealed, aad, opened));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);

  // Any change to ciphertext, tag, counter or associated data fails.
  auto flipped = sealed;
  flipped[3] ^= 1;
  EXPECT_FALSE(aead_open(key, counter, flipped, aad, opened));
  flipped = sealed;
  flipped.back() ^= 0x80;
  EXPECT_FALSE(aead_open(key, counter, flipped, aad, opened));
  EXPECT_FALSE(aead_open(key, counter + 1, sealed, aad, opened));
  EXPECT_FALSE(aead_open(key, counter, sealed, range(1, 32), opened));
  // A 15-byte prefix of the sealed buffer must fail rather than open.
  EXPECT_FALSE(aead_open(key, counter, std::span(sealed).first(15), aad, opened));
}

// init's flag chooses sealing (true) or opening (false). seal takes a count of zero bytes to
// append after the payload.
TEST(ChaCha20Poly1305, PacketCipherPadsAndIsReusable) {
  const Key32 key = key_range(0x80);
  PacketCipher seal, open;
  ASSERT_TRUE(seal.init(key, true));
  ASSERT_TRUE(open.init(key, false));
  // The sunscreen text padded with zeros to 128 bytes, no associated data.
  const std::size_t padding = 128 - kSunscreen.size();
  std::vector<std::uint8_t> out(128 + kTagSize);
  for (int round = 0; round < 3; ++round) {  // the context is reused per packet
    ASSERT_TRUE(seal.seal(0x0102030405060708, text(kSunscreen), padding, out));
    // The expected text starts like the counter-nonce test above, since the key and counter are
    // the same. The padding and the absent associated data change only the tail and the tag.
    EXPECT_EQ(to_hex(out),
              "b8d08ad235a97bbc4dd551cc6b1911b3961e31851245f58e7f581dbe0627e811f7465bd39dd94d5546bf48ac1a2dd43c"
              "bda6f795d215ec93abb888192adfa41a10ee4bb956f2bbbe7294b33f513dbeeba962d9c2f8cc18c88a9171bebc9ffb11"
              "6a4383f49408e055ad9ca5fa75dccb65b94f02ad9cfcd69738159f52a98a13ba64fd2391a32bd1abc50b7b118f5c71d4");
    std::vector<std::uint8_t> plain(128);
    ASSERT_TRUE(open.open(0x0102030405060708, out, plain));
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + kSunscreen.size()), kSunscreen);
    // The decrypted padding comes back as zeros.
    EXPECT_TRUE(is_zero(std::span(plain).subspan(kSunscreen.size())));
    // A wrong counter fails, and the context still works in the next round.
    EXPECT_FALSE(open.open(0x0102030405060709, out, plain));
  }
  // An empty (keepalive) payload is just a tag, and still authenticates.
  std::vector<std::uint8_t> tag(kTagSize);
  // An empty payload with no padding seals to exactly kTagSize bytes, and it opens into an empty
  // buffer.
  ASSERT_TRUE(seal.seal(7, {}, 0, tag));
  std::vector<std::uint8_t> none;
  EXPECT_TRUE(open.open(7, tag, none));
  EXPECT_FALSE(open.open(8, tag, none));
}

TEST(XChaCha20Poly1305, HChaCha20DraftVector) {
  const auto nonce = hex("000000090000004a0000000031415927");
  // hchacha20 derives a 32-byte value from a key and a 16-byte nonce.
  EXPECT_EQ(to_hex(hchacha20(key_range(0), std::span<const std::uint8_t, 16>(nonce.data(), 16))),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(XChaCha20Poly1305, AeadDraftVector) {
  const Key32 key = key_range(0x80);
  const auto nonce = range(0x40, 24);
  const auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  // The extended form takes a fixed 24-byte nonce instead of a counter.
  const std::span<const std::uint8_t, 24> n(nonce.data(), 24);
  std::vector<std::uint8_t> sealed(kSunscreen.size() + kTagSize);
  ASSERT_TRUE(xaead_seal(key, n, text(kSunscreen), aad, sealed));
  EXPECT_EQ(to_hex(sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
            "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
            "21f9664c97637da9768812f615c68b13b52ec0875924c1c7987947deafd8780acf49");
  std::vector<std::uint8_t> opened(kSunscreen.size());
  ASSERT_TRUE(xaead_open(key, n, sealed, aad, opened));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);
  sealed[0] ^= 1;
  EXPECT_FALSE(xaead_open(key, n, sealed, aad, opened));
}

TEST(X25519, Rfc7748Vectors) {
  const Key32 alice = key_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 bob = key_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Key32 alice_pub = x25519_public(alice);
  const Key32 bob_pub = x25519_public(bob);
  EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // from_private returns an empty result on failure, and so does dh. Both sides must arrive at the
  // same shared value.
  const auto alice_key = X25519Key::from_private(alice);
  const auto bob_key = X25519Key::from_private(bob);
  ASSERT_TRUE(alice_key && bob_key);
  EXPECT_EQ(alice_key->public_key(), alice_pub);
  auto shared_a = alice_key->dh(bob_pub);
  auto shared_b = bob_key->dh(alice_pub);
  ASSERT_TRUE(shared_a && shared_b);
  EXPECT_EQ(to_hex(*shared_a), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*shared_a, *shared_b);
  // Peer::public_key must agree with x25519_public.
  EXPECT_EQ(Peer::public_key(alice), alice_pub);
}

TEST(X25519, LowOrderPointsGiveNoSecret) {
  const Key32 alice = key_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key32 zero{};
  Key32 one{};
  one[0] = 1;
  const auto alice_key = X25519Key::from_private(alice);
  ASSERT_TRUE(alice_key);
  // dh yields no result for these two points rather than returning a shared value.
  EXPECT_FALSE(alice_key->dh(zero));
  EXPECT_FALSE(alice_key->dh(one));
}

TEST(Tai64n, LabelAndOrdering) {
  using namespace std::chrono_literals;
  // Twelve bytes: the seconds field comes first, then the nanoseconds, both big-endian, so the 5
  // ns appears as the last byte.
  const auto t = handshake::tai64n(1s + 5ns);
  EXPECT_EQ(to_hex(t), "400000000000000b00000005");
  // Byte order is numeric order, so timestamps compare with memcmp.
  const auto earlier = handshake::tai64n(1'700'000'000s + 999'999'999ns);
  const auto later = handshake::tai64n(1'700'000'001s);
  // The earlier stamp has the larger nanoseconds field but the smaller seconds field. It still
  // sorts first bytewise.
  EXPECT_LT(std::memcmp(earlier.data(), later.data(), 12), 0);
}

}  // namespace
}  // namespace vpn::wireguard::crypto
