/*
 * Builds login values from the crypto helpers: random_token encodes fresh random bytes as
 * base64url, generate derives a verifier and its S256 challenge through challenge_for, and
 * digest_equal compares texts by their SHA-256 digests.
 */
#include "infra/pkce.hpp"

#include <openssl/crypto.h>

#include "infra/crypto.hpp"

namespace infra::pkce {

std::optional<std::string> random_token(std::size_t count) {
  auto bytes = crypto::random_bytes(count);
  if (!bytes) return std::nullopt;
  std::string out = crypto::base64url_encode(*bytes);
  // The raw bytes are wiped once encoded; only the encoded text remains.
  crypto::cleanse(*bytes);
  return out;
}

std::optional<Pkce> generate() {
  auto verifier = random_token(32);
  if (!verifier) return std::nullopt;
  std::string challenge = challenge_for(*verifier);
  return Pkce{std::move(*verifier), std::move(challenge)};
}

std::string challenge_for(std::string_view verifier) {
  const crypto::Sha256Digest digest = crypto::sha256(verifier);
  return crypto::base64url_encode(digest);
}

bool digest_equal(std::string_view a, std::string_view b) {
  const crypto::Sha256Digest da = crypto::sha256(a);
  const crypto::Sha256Digest db = crypto::sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace infra::pkce
