/*
 * Provides the crypto helpers. SHA-256, X25519 key derivation, random bytes and cleansing go
 * straight to OpenSSL, while base64 is done by hand. One encoder serves both alphabets, which
 * differ only in their last two symbols, and whether padding is written is a flag. Each decoder
 * strips and checks its own padding rules. Both then share a strict decoder that accumulates bits
 * and rejects any character outside the alphabet as well as nonzero leftover bits.
 */
#include "infra/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace infra::crypto {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> data, std::string_view alphabet, bool pad) {
  std::string out;
  // Reserves the padded length of 4 symbols per started group of 3 bytes; for example, 5 bytes
  // reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, which are split into four 6-bit indices.
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  // Example: one trailing byte 0x4D splits into 010011 and 010000, giving 'T' and 'Q', followed by
  // "==" when padding.
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

int symbol(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes unpadded symbols; `text` holds no "=".
std::optional<Bytes> decode_symbols(std::string_view text, bool url) {
  // A remainder of 1 symbol carries only 6 bits, too few for a byte; remainders of 2 and 3 symbols
  // give 1 and 2 bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int s = symbol(c, url);
    if (s < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(s);
    bits += 6;
    // A byte is emitted as soon as 8 bits are pending, so at most 13 bits are ever pending. Older
    // bits shifted out of acc do not matter, since only the low bits are read.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero so that each byte string has one text.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data, kStd, true); }

std::optional<Bytes> base64_decode(std::string_view text) {
  // Standard base64 requires padding, so the length check comes before stripping. At most two '='
  // are removed, so a third one stays in the body and fails as a non-alphabet symbol.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decode_symbols(text.substr(0, text.size() - padding), false);
}

std::string base64url_encode(std::span<const std::uint8_t> data, bool pad) { return encode(data, kUrl, pad); }

std::optional<Bytes> base64url_decode(std::string_view text) {
  // Unpadded URL-safe text may have any length. Once '=' appears, the whole text must be a
  // multiple of 4, so "QQ=" is refused while "QQ==" and "QQ" both decode.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
  std::string_view body = text.substr(0, text.size() - padding);
  // Padding, when given, must be exactly what the length needs.
  if (padding > 0 && (body.size() % 4) + padding != 4) return std::nullopt;
  return decode_symbols(body, true);
}

std::optional<X25519Key> x25519_public_key(std::span<const std::uint8_t, 32> private_key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()),
      &EVP_PKEY_free);
  if (!key) return std::nullopt;
  X25519Key out{};
  // len goes in as the buffer size and comes back as the number of bytes written; any value other
  // than 32 counts as failure.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

bool random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int length, so buffers larger than INT_MAX bytes are filled in chunks.
    std::size_t chunk = std::min<std::size_t>(out.size() - done, std::numeric_limits<int>::max());
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) return false;
    done += chunk;
  }
  return true;
}

std::optional<Bytes> random_bytes(std::size_t count) {
  // A count of zero gives an empty vector and succeeds without calling OpenSSL.
  Bytes out(count);
  if (!random_bytes(std::span(out))) return std::nullopt;
  return out;
}

void cleanse(std::span<std::uint8_t> data) {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

std::string hex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // The high nibble comes first, so 0x0f becomes "0f".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace infra::crypto
