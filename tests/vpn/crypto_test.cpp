/*
 * Checks the crypto helpers against fixed expectations. SHA-256 and X25519 are compared with
 * published known answers. Base64 is tested in both alphabets, for exact round trips and for
 * refusing input that is not canonical. The random source and cleanse are checked for their basic
 * contract. The two helpers at the top convert between text and byte vectors, so table rows can be
 * written as string literals.
 */
#include "infra/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace c = infra::crypto;

namespace {
// Each char of the view becomes one byte, so escapes such as "\xfb\xff" keep their raw values.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const c::Bytes& b) { return {b.begin(), b.end()}; }
}  // namespace

TEST(Crypto, Sha256KnownAnswers) {
  EXPECT_EQ(c::hex(c::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(c::hex(c::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, Base64StandardRfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  // Each row is checked both ways: encoding must produce exactly the canonical text, and decoding
  // that text must give back the input.
  for (const auto& [plain, encoded] : rows) {
    EXPECT_EQ(c::base64_encode(bytes(plain)), encoded);
    auto back = c::base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(text(*back), plain);
  }
  // Not canonical or not standard: refused.
  for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "-_8=", "Z===", "====", "Zg==Zg=="}) {
    // Each of these makes decode return an empty result: missing or partial padding, non-zero
    // leftover bits in the last character ("Zh==", "Zm9="), white space, the URL-safe alphabet,
    // padding with nothing before it, and data after padding.
    EXPECT_FALSE(c::base64_decode(bad)) << bad;
  }
}

TEST(Crypto, Base64UrlSafe) {
  EXPECT_EQ(c::base64url_encode(bytes("\xfb\xff")), "-_8");
  // The second argument asks for padding. Without it, two input bytes end after three characters.
  EXPECT_EQ(c::base64url_encode(bytes("\xfb\xff"), true), "-_8=");
  EXPECT_EQ(text(c::base64url_decode("-_8").value()), "\xfb\xff");
  EXPECT_EQ(text(c::base64url_decode("-_8=").value()), "\xfb\xff");
  EXPECT_EQ(text(c::base64url_decode("Zg").value()), "f");
  // The URL decoder rejects these: the standard alphabet, extra or partial padding, a lone
  // character and non-zero leftover bits.
  for (std::string_view bad : {"+/8", "-_8==", "Zg=", "Z", "Zh"}) EXPECT_FALSE(c::base64url_decode(bad)) << bad;
}

TEST(Crypto, X25519Rfc7748Vector) {
  // RFC 7748 section 6.1, Alice's key pair.
  auto priv = c::base64_decode(c::base64_encode(std::vector<std::uint8_t>{
      0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
      0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a}));
  ASSERT_TRUE(priv);
  // The span needs a fixed extent of 32. The decoded vector supplies it, so the key also makes an
  // encode/decode round trip.
  auto pub = c::x25519_public_key(std::span<const std::uint8_t, 32>(priv->data(), 32));
  ASSERT_TRUE(pub);
  EXPECT_EQ(c::hex(*pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(Crypto, RandomBytesAndCleanse) {
  auto a = c::random_bytes(32);
  auto b = c::random_bytes(32);
  ASSERT_TRUE(a && b);
  // Two independent 32-byte draws are expected to differ.
  EXPECT_NE(*a, *b);
  c::cleanse(*a);
  // cleanse zeroes the buffer in place and keeps its length.
  EXPECT_EQ(*a, c::Bytes(32, 0));
  // A zero-length request still yields a value rather than an error.
  EXPECT_TRUE(c::random_bytes(0));
}
