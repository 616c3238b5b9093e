/*
 * Validates OpenID Connect ID tokens and builds token sets from them, together with the code
 * exchange and refresh flows that feed them. read_jwt splits a compact JWS into its decoded
 * header, claims and signature, plus the exact signing input. token_set_from_response checks the
 * signature against the provider's key set first. It then checks issuer, audience, expiry, nonce,
 * at_hash and subject, in that order, and only then builds the identity from the claims.
 * Signatures are checked through OpenSSL's EVP digest-verify interface, with padding chosen from
 * the alg name. exchange_code demands a matching nonce, while refresh compares nonces only when
 * both sides have one.
 */
#include "api/auth/oidc.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <boost/url/parse.hpp>

#include "api/auth/refresh.hpp"
#include "infra/log.hpp"
#include "infra/pkce.hpp"
#include "infra/redact.hpp"

namespace api::auth::oidc {
namespace {

constexpr infra::log::Target kLog{"tollgate::api::auth::oidc"};
using error::AuthError;
using json = nlohmann::json;

// Every structural or cryptographic ID-token failure goes through here, so the detail is
// summarized before it is stored in the error.
std::unexpected<AuthError> invalid(std::string_view detail) {
  return std::unexpected(AuthError::id_token_invalid(infra::redact::summarize(detail)));
}
// Used for failures that carry only an error kind and no detail text, such as issuer or audience
// mismatch.
std::unexpected<AuthError> kind(AuthError::Kind k) { return std::unexpected(AuthError(k)); }

// `what` only names the part in the error text. Base64url failure, non-JSON and non-object JSON
// each produce their own message.
std::expected<json, std::string> decode_object(std::string_view part, const char* what) {
  auto bytes = infra::crypto::base64url_decode(part);
  if (!bytes) return std::unexpected(std::string("the ") + what + " is not base64url");
  try {
    json doc = json::parse(bytes->begin(), bytes->end());
    if (!doc.is_object()) return std::unexpected(std::string("the ") + what + " is not a JSON object");
    return doc;
  } catch (const std::exception&) {
    return std::unexpected(std::string("the ") + what + " is not JSON");
  }
}

// The digest of an algorithm, or nullptr for EdDSA (which hashes itself).
const EVP_MD* digest_of(std::string_view alg) {
  if (alg == "RS256" || alg == "PS256") return EVP_sha256();
  if (alg == "RS384" || alg == "PS384") return EVP_sha384();
  if (alg == "RS512" || alg == "PS512") return EVP_sha512();
  return nullptr;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool verify_with(const providers::Jwk& key, const Jwt& jwt) {
  // The deleter frees the context on every return path. pctx belongs to ctx, so it is never freed
  // separately.
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  const EVP_MD* md = digest_of(jwt.alg);
  // Fails when the key does not suit the digest, for example an RSA key handed a null digest for
  // an EdDSA token.
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.key.get()) != 1) return false;
  // For PSS, the salt length equals the digest length and MGF1 uses the same digest as the
  // signature, as the PS256/384/512 names require.
  if (jwt.alg.starts_with("PS")) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1) {
      return false;
    }
  } else if (jwt.alg.starts_with("RS")) {
    // RS names use PKCS#1 v1.5 padding. EdDSA gets no padding setup at all.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(jwt.signing_input.data());
  // One-shot EVP_DigestVerify is required for Ed25519 and works for RSA too. Only a return of 1
  // counts as valid; 0 and negative results are both failures.
  return EVP_DigestVerify(ctx.get(), jwt.signature.data(), jwt.signature.size(), data, jwt.signing_input.size()) == 1;
}

std::expected<void, std::string> verify_signature(const Jwt& jwt, const providers::JsonWebKeySet& keys) {
  // The allow-list is checked before any key lookup, so tokens with "none" or HMAC algorithms
  // never reach OpenSSL.
  if (!is_allowed_algorithm(jwt.alg)) return std::unexpected("the signing algorithm `" + jwt.alg + "` is not accepted");
  std::optional<std::string_view> kid;
  if (jwt.kid) kid = *jwt.kid;
  // Keys are selected by kid (only when the header carries one) and by alg. Each returned key is
  // tried in turn, and the first one to verify wins.
  const auto candidates = keys.candidates(kid, jwt.alg);
  if (candidates.empty()) return std::unexpected(std::string("no key of the provider's key set fits the token"));
  for (const providers::Jwk* key : candidates) {
    if (verify_with(*key, jwt)) return {};
  }
  return std::unexpected(std::string("the signature does not verify"));
}

// A claim that is present but not a string is treated the same as a missing one.
std::optional<std::string> string_claim(const json& claims, const char* name) {
  const auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// aud may be a single string or an array. It matches when any string element equals the client id
// exactly; non-string elements are ignored and any other type fails.
bool audience_contains(const json& claims, std::string_view client_id) {
  const auto it = claims.find("aud");
  if (it == claims.end()) return false;
  if (it->is_string()) return it->get_ref<const std::string&>() == client_id;
  if (!it->is_array()) return false;
  return std::any_of(it->begin(), it->end(),
                     [&](const json& a) { return a.is_string() && a.get_ref<const std::string&>() == client_id; });
}

// The tenant is the first path segment of the issuer, so an issuer whose path is /abc/v2.0 yields
// "abc". A missing path, a bare "/", an empty first segment or an unparseable issuer yields
// nothing.
std::optional<std::string> tenant_of(std::string_view issuer) {
  const auto url = boost::urls::parse_absolute_uri(issuer);
  if (!url) return std::nullopt;
  const auto segments = url->segments();
  if (segments.empty()) return std::nullopt;
  std::string first = *segments.begin();
  if (first.empty()) return std::nullopt;
  return first;
}

// The at_hash check: left half of the access token's digest under the ID
// token's hash function (SHA-512 for Ed25519).
std::expected<void, AuthError> check_at_hash(const Jwt& jwt, std::string_view access_token) {
  // An absent at_hash passes, because the check applies only when the provider sent one.
  const auto it = jwt.claims.find("at_hash");
  if (it == jwt.claims.end()) return {};
  if (!it->is_string()) return invalid("the at_hash claim is not a string");
  // EdDSA has no digest of its own in digest_of, so SHA-512 is chosen explicitly for it.
  const EVP_MD* md = jwt.alg == "EdDSA" ? EVP_sha512() : digest_of(jwt.alg);
  if (md == nullptr) return invalid("no hash function for the signing algorithm");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(access_token.data(), access_token.size(), digest, &length, md, nullptr) != 1) {
    return invalid("could not hash the access token");
  }
  // With RS256, SHA-256 gives 32 bytes and the first 16 are base64url-encoded. With EdDSA or
  // RS512, 64 bytes are produced and 32 are kept.
  const std::string expected = infra::crypto::base64url_encode(std::span<const std::uint8_t>(digest, length / 2));
  if (!infra::pkce::digest_equal(expected, it->get_ref<const std::string&>())) {
    return invalid("access token hash mismatch");
  }
  return {};
}

}  // namespace

bool is_allowed_algorithm(std::string_view alg) {
  return std::find(kAllowedAlgorithms.begin(), kAllowedAlgorithms.end(), alg) != kAllowedAlgorithms.end();
}

// Both clocks are read together: the monotonic one anchors the expiry instants stored in the token
// set, and unix seconds are compared against exp.
Now Now::current() {
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  return Now{Clock::now(), std::chrono::duration_cast<std::chrono::seconds>(wall).count()};
}

// The text must contain exactly two dots. Zero dots, one dot or more than two dots all fail with
// the same message.
std::expected<Jwt, std::string> read_jwt(std::string_view compact) {
  const std::size_t first = compact.find('.');
  if (first == std::string_view::npos) return std::unexpected(std::string("the ID token is not a compact JWS"));
  const std::size_t second = compact.find('.', first + 1);
  if (second == std::string_view::npos || compact.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(std::string("the ID token is not a compact JWS"));
  }
  Jwt jwt;
  auto header = decode_object(compact.substr(0, first), "token header");
  if (!header) return std::unexpected(header.error());
  auto claims = decode_object(compact.substr(first + 1, second - first - 1), "token payload");
  if (!claims) return std::unexpected(claims.error());
  // The signature part is decoded but not checked here; an empty signature decodes fine and only
  // fails later in verification.
  auto signature = infra::crypto::base64url_decode(compact.substr(second + 1));
  if (!signature) return std::unexpected(std::string("the token signature is not base64url"));
  jwt.header = std::move(*header);
  jwt.claims = std::move(*claims);
  jwt.signature = std::move(*signature);
  // signing_input keeps the header and payload as received, because the signature covers those
  // exact bytes, not a re-serialization of the parsed JSON.
  jwt.signing_input = std::string(compact.substr(0, second));
  const auto alg = jwt.header.find("alg");
  if (alg == jwt.header.end() || !alg->is_string()) return std::unexpected(std::string("the token header has no alg"));
  jwt.alg = alg->get<std::string>();
  if (const auto kid = jwt.header.find("kid"); kid != jwt.header.end()) {
    if (!kid->is_string()) return std::unexpected(std::string("the token header's kid is not a string"));
    jwt.kid = kid->get<std::string>();
  }
  // A crit member fails the token whatever extensions it names, and whatever its type.
  if (const auto crit = jwt.header.find("crit"); crit != jwt.header.end()) {
    return std::unexpected(std::string("the token header names critical extensions"));
  }
  return jwt;
}

std::expected<TokenSet, AuthError> token_set_from_response(const providers::AuthProvider& provider,
                                                           const providers::ProviderMetadata& metadata,
                                                           const TokenResponse& response, NonceMode mode,
                                                           const std::optional<std::string>& expected_nonce, Now now) {
  if (!response.id_token) return invalid("provider returned no ID token");
  auto jwt = read_jwt(*response.id_token);
  if (!jwt) return invalid(jwt.error());
  // The signature is verified before any claim is read, so issuer, audience and the others come
  // only from a verified token.
  if (auto signed_ok = verify_signature(*jwt, metadata.jwks); !signed_ok) {
    return invalid("signature verification failed: " + signed_ok.error());
  }
  const auto issuer = string_claim(jwt->claims, "iss");
  if (!issuer) return invalid("the ID token has no iss claim");
  // With the quirk off, any string iss is accepted and only a debug line records the relaxation.
  if (provider.quirks.require_issuer_match) {
    // This is an exact string comparison, so a trailing slash on one side and not the other fails.
    if (*issuer != metadata.issuer) return kind(AuthError::Kind::IssuerMismatch);
  } else {
    kLog.debug("issuer match relaxed by provider quirk", {{"provider", provider.id}});
  }
  if (!audience_contains(jwt->claims, provider.client_id)) return kind(AuthError::Kind::AudienceMismatch);
  const auto exp = jwt->claims.find("exp");
  if (exp == jwt->claims.end() || !exp->is_number()) return invalid("the ID token has no exp claim");
  // exp is read as a double, so integer and fractional values both work. The token counts as
  // expired when exp is at or before now, with no leeway.
  const double exp_seconds = exp->get<double>();
  if (!(exp_seconds > static_cast<double>(now.unix_seconds))) return kind(AuthError::Kind::TokenExpired);

  const auto nonce = string_claim(jwt->claims, "nonce");
  // Strict fails when either nonce is missing or they differ. Lenient fails only when both are
  // present and differ.
  if (mode == NonceMode::Strict) {
    if (!expected_nonce || !nonce || !infra::pkce::digest_equal(*nonce, *expected_nonce)) {
      return kind(AuthError::Kind::NonceMismatch);
    }
  } else if (expected_nonce && nonce && !infra::pkce::digest_equal(*nonce, *expected_nonce)) {
    return kind(AuthError::Kind::NonceMismatch);
  }
  if (auto hashed = check_at_hash(*jwt, response.access_token); !hashed) return std::unexpected(hashed.error());

  const auto subject = string_claim(jwt->claims, "sub");
  // An empty sub is rejected just like a missing one, because it is what identifies the user.
  if (!subject || subject->empty()) return invalid("the ID token has no sub claim");

  UserIdentity identity;
  identity.provider_id = provider.id;
  identity.issuer = *issuer;
  identity.subject = *subject;
  identity.display_name = string_claim(jwt->claims, "name");
  identity.email = string_claim(jwt->claims, "email");
  // The tenant is set only when this quirk is on, and stays empty when the issuer has no usable
  // first path segment.
  if (provider.quirks.tenant_from_issuer) identity.tenant_id = tenant_of(*issuer);

  // Time left on the ID token, floored at zero and capped at 100 years (3,153,600,000 seconds) so
  // the cast and the duration add stay in range. An exp 30 s ahead of now gives 30.
  const double left = std::max(0.0, exp_seconds - static_cast<double>(now.unix_seconds));
  const auto left_seconds = static_cast<std::int64_t>(std::min(left, 100.0 * 365 * 86400));

  kLog.info("auth.identity_validated", {{"provider", provider.id}});
  TokenSet set;
  set.access_token = response.access_token;
  set.identity = std::move(identity);
  set.refresh_token = response.refresh_token;
  set.id_token = response.id_token;
  // expires_at comes from the answer's expires_in, and id_token_expires_at from exp. Both are
  // measured from the same monotonic instant.
  set.expires_at = expiry_after(response.expires_in, now.monotonic);
  set.id_token_expires_at = now.monotonic + std::chrono::seconds(left_seconds);
  return set;
}

infra::rt::Task<std::expected<TokenSet, AuthError>> exchange_code(const TokenClient& tokens,
                                                                  const providers::AuthProvider& provider,
                                                                  const providers::ProviderMetadata& metadata,
                                                                  std::string code,
                                                                  const LoginTransaction& transaction) {
  // An empty endpoint fails before any request is sent.
  if (tokens.token_endpoint.empty()) {
    co_return std::unexpected(AuthError::code_exchange_failed("the provider has no token endpoint"));
  }
  std::vector<std::pair<std::string, std::string>> form{{"grant_type", "authorization_code"},
                                                        {"code", std::move(code)},
                                                        {"redirect_uri", transaction.redirect_uri},
                                                        {"code_verifier", transaction.pkce_verifier}};
  auto answer = co_await tokens.request(std::move(form));
  if (!answer) {
    co_return std::unexpected(AuthError::code_exchange_failed(infra::redact::summarize(answer.error().message)));
  }
  kLog.info("auth.token_exchange_completed", {{"provider", provider.id}});
  // The login transaction's nonce is the one sent in the authorization request. Strict mode makes
  // a missing or different nonce in the token fail.
  co_return token_set_from_response(provider, metadata, *answer, NonceMode::Strict, transaction.nonce);
}

infra::rt::Task<std::expected<TokenSet, AuthError>> refresh(const TokenClient& tokens,
                                                            const providers::AuthProvider& provider,
                                                            const providers::ProviderMetadata& metadata,
                                                            std::string refresh_token, std::optional<std::string> nonce,
                                                            std::optional<std::string>* issued_refresh_token) {
  if (tokens.token_endpoint.empty()) {
    co_return std::unexpected(AuthError::refresh_failed("the provider has no token endpoint"));
  }
  std::vector<std::pair<std::string, std::string>> form{{"grant_type", "refresh_token"},
                                                        {"refresh_token", std::move(refresh_token)}};
  // Token endpoint errors on refresh go through refresh::token_error rather than the code-exchange
  // error.
  auto answer = co_await tokens.request(std::move(form));
  if (!answer) co_return std::unexpected(refresh::token_error(answer.error()));
  // Filled before the ID token is checked, so the caller receives a newly issued refresh token
  // even when validation then fails.
  if (issued_refresh_token != nullptr) *issued_refresh_token = answer->refresh_token;
  kLog.info("auth.refresh_completed", {{"provider", provider.id}});
  // Lenient, because a refreshed ID token may omit the nonce. A nonce that is present must still
  // match the one passed in.
  co_return token_set_from_response(provider, metadata, *answer, NonceMode::Lenient, nonce);
}

}  // namespace api::auth::oidc
