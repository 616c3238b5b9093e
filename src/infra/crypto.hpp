// Small cryptographic helpers over OpenSSL: SHA-256, base64 in both
// alphabets, X25519 public keys and random bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace infra::crypto {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using X25519Key = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// Standard alphabet (A-Z a-z 0-9 + /) with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> data);
// Strict: standard alphabet, length a multiple of 4, padding only at the end,
// and the unused low bits of the last symbol zero (one text per byte string).
// nullopt for anything else, including white space.
std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _), without padding unless asked for.
std::string base64url_encode(std::span<const std::uint8_t> data, bool pad = false);
// URL-safe alphabet; padding optional but, when present, correct. The unused
// low bits must be zero.
std::optional<Bytes> base64url_decode(std::string_view text);

// The X25519 public key for a private key (clamped as the curve requires), or
// nullopt when the library fails.
std::optional<X25519Key> x25519_public_key(std::span<const std::uint8_t, 32> private_key);

// Fills `out` from the operating system's secure generator; false on failure.
bool random_bytes(std::span<std::uint8_t> out);
// `count` random bytes, or nullopt on failure.
std::optional<Bytes> random_bytes(std::size_t count);

// Overwrites secret bytes in a way the optimiser keeps.
void cleanse(std::span<std::uint8_t> data);

// Lower-case hexadecimal.
std::string hex(std::span<const std::uint8_t> data);

}  // namespace infra::crypto
