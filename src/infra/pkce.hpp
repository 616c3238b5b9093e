// Random tokens and PKCE (S256) values for a browser login.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace infra::pkce {

// `count` bytes from the secure generator, base64url without padding
// (16 bytes give 22 characters); nullopt when the generator fails.
std::optional<std::string> random_token(std::size_t count);

struct Pkce {
  std::string verifier;   // 32 random bytes, base64url (43 characters); secret
  std::string challenge;  // base64url(SHA-256(verifier)), method S256
};

// A fresh verifier and its challenge; nullopt when the generator fails.
std::optional<Pkce> generate();

// The S256 challenge of a verifier.
std::string challenge_for(std::string_view verifier);

// Equal texts, compared through their SHA-256 digests so the time taken does
// not depend on where they differ.
bool digest_equal(std::string_view a, std::string_view b);

}  // namespace infra::pkce
