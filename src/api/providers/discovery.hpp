// OpenID Connect discovery: the provider's metadata and signing keys, fetched
// over https, vetted, and cached per provider for an hour.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url_view.hpp>
#include <openssl/types.h>

#include "api/providers/shared.hpp"
#include "error/auth_error.hpp"
#include "infra/runtime.hpp"

namespace infra::http {
class Client;
}

namespace api::providers {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// ID tokens are signed with exactly these algorithms: RS256/384/512 and
// PS256/384/512 (RSA keys) and EdDSA (Ed25519 keys). No other algorithm, nor
// any other kind of key, is ever offered for verification.

// One usable public key of a JSON Web Key Set.
struct Jwk {
  enum class Kind : std::uint8_t { Rsa, Ed25519 };

  Kind kind;
  std::string kid;                 // empty when the key has none
  std::optional<std::string> alg;  // as published
  std::optional<std::string> use;  // as published ("sig", "enc", ...)
  PkeyPtr key;                     // the public key, ready for EVP_DigestVerify

  // Whether this key may verify a JWS with this "alg": the algorithm is one
  // of those above and fits the key type, `use` is absent or "sig", and
  // `alg` is absent or equal.
  bool fits(std::string_view jws_alg) const;
};

struct JsonWebKeySet {
  std::vector<Jwk> keys;  // published order; unusable keys were skipped
  std::size_t skipped = 0;

  // Keys that may verify a JWS with this header: when `kid` is given only
  // keys with that kid, otherwise every key; always filtered by `fits`.
  std::vector<const Jwk*> candidates(std::optional<std::string_view> kid, std::string_view jws_alg) const;
};

// Parses a JWK Set document. Keys that are not RSA (2048 to 8192 bits) or
// Ed25519 (EC keys among them), or whose parameters are malformed, are skipped
// (counted in `skipped`); a document that is not a JSON object with a "keys"
// array is an error. Private members ("d", ...) are never read.
std::expected<JsonWebKeySet, std::string> parse_jwks(std::string_view text);

// What the provider publishes, with its signing keys. Only the URLs kept here
// are vetted (https, allowlisted) before the metadata is cached.
struct ProviderMetadata {
  std::string issuer;  // as published
  std::string authorization_endpoint;
  std::string jwks_uri;
  std::optional<std::string> token_endpoint;
  std::optional<std::string> userinfo_endpoint;
  std::optional<std::string> end_session_endpoint;
  std::vector<std::string> response_types_supported;
  std::vector<std::string> subject_types_supported;
  std::vector<std::string> id_token_signing_alg_values_supported;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;
  std::vector<std::string> claims_supported;
  std::vector<std::string> code_challenge_methods_supported;
  std::vector<std::string> grant_types_supported;
  JsonWebKeySet jwks;
};

// Cached metadata is immutable and shared: holders keep it alive.
using MetadataPtr = std::shared_ptr<const ProviderMetadata>;

// Parses a discovery document (unknown members ignored; `issuer`,
// `authorization_endpoint` and `jwks_uri` required; every endpoint must be an
// absolute URL). The error is the parser's message.
std::expected<ProviderMetadata, std::string> parse_metadata(std::string_view text);

// The published issuer matches the configured one, where a published path
// segment "{...}" (braces possibly written %7B / %7D) stands for any value.
bool issuer_matches_template(boost::urls::url_view configured, boost::urls::url_view published);

// Vets every URL of the metadata: https and allowlisted (`InvalidProvider`),
// then a token endpoint must exist (`DiscoveryFailed`).
std::expected<void, error::AuthError> validate_discovered(const ProviderMetadata& metadata,
                                                          std::span<const std::string> issuer_allowlist);

// Discovery responses larger than this are refused.
inline constexpr std::size_t kMaxDiscoveryBody = 1 << 20;
inline constexpr std::chrono::seconds kDiscoveryLifetime{3600};

// The process-wide metadata cache, shared by sign-in and refresh. Its lock is
// held only for a lookup, an insert or a removal, never across network I/O:
// two concurrent discoveries for one provider both fetch and the later wins.
class Discovery {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  Discovery();
  explicit Discovery(NowFn now);  // for tests

  // The one cache of the process.
  static const std::shared_ptr<Discovery>& process_wide();

  // The entry when it exists and is fresh (fewer than 3600 whole seconds old).
  MetadataPtr cached(std::string_view provider_id) const;
  // Drops the entry, so the next discovery downloads fresh keys.
  void invalidate(std::string_view provider_id);

  // The provider's metadata from the cache, or discovered and stored:
  // standard discovery (the published issuer must equal the configured one)
  // or, when the provider's `require_issuer_match` quirk is off, templated
  // discovery. No URL of the document is contacted before it passed
  // `validate_discovered`.
  // The arguments must outlive the returned task (await it where it is made).
  infra::rt::Task<std::expected<MetadataPtr, error::AuthError>> metadata_for(
      const AuthProvider& provider, std::span<const std::string> issuer_allowlist, infra::http::Client& http);

  // Stores metadata under the provider id as of now, replacing any entry.
  void store(const std::string& provider_id, MetadataPtr metadata);

 private:
  struct CacheEntry {
    MetadataPtr metadata;
    Clock::time_point stored_at;
  };

  NowFn now_;
  mutable std::mutex mutex_;
  std::map<std::string, CacheEntry, std::less<>> entries_;
};

}  // namespace api::providers
