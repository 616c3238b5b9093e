// The flows' pure parts: the authorization URL, token answers, the ID-token
// checks (with keys made here), userinfo identities, and error mapping.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "api/auth/logout.hpp"
#include "api/auth/oauth.hpp"
#include "api/auth/oidc.hpp"
#include "api/auth/provider.hpp"
#include "api/auth/refresh.hpp"
#include "infra/http.hpp"
#include "infra/pkce.hpp"
#include "providers/jwk_keys.hpp"
#include "support/run.hpp"

using namespace std::chrono_literals;
using namespace api::auth;
using api::providers::AuthProvider;
using api::providers::ProviderMetadata;
using error::AuthError;
using K = AuthError::Kind;
using nlohmann::json;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kIssuer = "https://op.example";

std::string b64(std::string_view s) {
  return infra::crypto::base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

struct Keys {
  testkeys::PkeyPtr rsa = testkeys::generate_rsa();
  testkeys::PkeyPtr ed = testkeys::generate_ed25519();
  testkeys::PkeyPtr ec = testkeys::generate_p256();
};
const Keys& keys() {
  static const Keys k;
  return k;
}

// Signs header.payload with the key for `alg` ("none" and HS256 made by hand).
std::string sign(const std::string& alg, const json& claims, std::optional<std::string> kid = std::nullopt) {
  // The header carries `kid` only when one is given, so tokens signed without it leave the
  // verifier to pick a key from the key set by other means.
  json header{{"alg", alg}, {"typ", "JWT"}};
  if (kid) header["kid"] = *kid;
  const std::string input = b64(header.dump()) + "." + b64(claims.dump());
  // An unsigned token still keeps the trailing dot, giving three segments with an empty signature.
  if (alg == "none") return input + ".";
  // `len` starts as the buffer's capacity, and EVP_DigestSign overwrites it with the actual
  // signature length; the HMAC branch sets it from `n` instead.
  std::vector<unsigned char> sig(1024);
  size_t len = sig.size();
  if (alg == "HS256") {
    unsigned int n = 0;
    // The HMAC key is the six bytes of "secret", so an HS256 token here is well formed but has no
    // matching entry in the published key set.
    HMAC(EVP_sha256(), "secret", 6, reinterpret_cast<const unsigned char*>(input.data()), input.size(), sig.data(), &n);
    len = n;
  } else {
    // "EdDSA" and "Ed25519" both use the Ed25519 key, "ES256" uses the P-256 key, and every other
    // label falls through to the RSA key.
    EVP_PKEY* key = alg == "EdDSA" || alg == "Ed25519" ? keys().ed.get() : alg == "ES256" ? keys().ec.get() : keys().rsa.get();
    // Ed25519 signs in one shot with no separate digest, so OpenSSL is given a null digest; for
    // the RSA labels the suffix picks SHA-384 or SHA-512 and anything else gets SHA-256.
    const EVP_MD* md = alg == "EdDSA" || alg == "Ed25519" ? nullptr
                       : alg.ends_with("384")            ? EVP_sha384()
                       : alg.ends_with("512")            ? EVP_sha512()
                                                         : EVP_sha256();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, md, nullptr, key);
    // The PS labels differ from RS only in padding: RSA-PSS with a salt as long as the digest.
    if (alg.starts_with("PS")) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
  }
  // The buffer is trimmed to the real signature length before encoding, so no zero bytes from the
  // oversized buffer reach the token.
  sig.resize(len);
  return input + "." + infra::crypto::base64url_encode(std::span<const std::uint8_t>(sig.data(), sig.size()));
}

std::string at_hash(std::string_view access, const EVP_MD* md) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(access.data(), access.size(), d, &n, md, nullptr);
  // Only the left half of the digest is encoded: SHA-256 gives 32 bytes, so 16 are kept, which
  // base64url-encodes to 22 characters.
  return infra::crypto::base64url_encode(std::span<const std::uint8_t>(d, n / 2));
}

ProviderMetadata metadata() {
  ProviderMetadata m;
  m.issuer = kIssuer;
  m.authorization_endpoint = kIssuer + "/auth";
  m.jwks_uri = kIssuer + "/jwks";
  m.token_endpoint = kIssuer + "/token";
  m.end_session_endpoint = kIssuer + "/session/end";
  // The key set publishes all three generated keys under the kids rsa-1, ed-1 and ec-1, so the
  // ES256 key is present even though the tests expect ES256 tokens to be refused.
  const std::string set = "{\"keys\": [" + testkeys::public_jwk(keys().rsa.get(), R"("kid": "rsa-1")") + ", " +
                          testkeys::public_jwk(keys().ed.get(), R"("kid": "ed-1")") + ", " +
                          testkeys::public_jwk(keys().ec.get(), R"("kid": "ec-1")") + "]}";
  m.jwks = *api::providers::parse_jwks(set);
  return m;
}

AuthProvider oidc_provider() {
  AuthProvider p;
  p.id = "corp";
  p.display_name = "Corp";
  p.issuer = kIssuer;
  p.client_id = "vpn-native";
  p.scopes = {"profile", "openid", "email"};
  p.extra_auth_params = {{"prompt", "consent"}, {"audience", "vpn"}};
  return p;
}

json good_claims() {
  return json{{"iss", kIssuer}, {"sub", "alice"}, {"aud", "vpn-native"}, {"exp", kNow + 600},
              {"iat", kNow},    {"nonce", "n-1"}, {"name", "Alice"},     {"email", "alice@example.test"},
              {"at_hash", at_hash("access-1", EVP_sha256())}};
}

// Every token is checked against a response holding access token "access-1" with 300 seconds to
// live, and against a clock that pairs the monotonic time `Instant{} + 1000s` with the wall time
// kNow.
std::expected<TokenSet, AuthError> verify(const std::string& id_token, const AuthProvider& provider = oidc_provider(),
                                          oidc::NonceMode mode = oidc::NonceMode::Strict,
                                          std::optional<std::string> nonce = "n-1") {
  TokenResponse response{"access-1", "Bearer", 300, "refresh-1", id_token};
  return oidc::token_set_from_response(provider, metadata(), response, mode, nonce,
                                       oidc::Now{Instant{} + 1000s, kNow});
}

}  // namespace

TEST(IdToken, AcceptsEachAllowedAlgorithm) {
  for (const char* alg : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"}) {
    json claims = good_claims();
    const std::string_view a = alg;
    // at_hash follows the signing algorithm's hash: SHA-512 for EdDSA and the 512 variants,
    // SHA-384 for the 384 ones, and SHA-256 otherwise, so each token carries the hash its own
    // algorithm implies.
    claims["at_hash"] = at_hash("access-1", a == "EdDSA" || a.ends_with("512") ? EVP_sha512()
                                            : a.ends_with("384")               ? EVP_sha384()
                                                                               : EVP_sha256());
    const auto set = verify(sign(alg, claims));
    ASSERT_TRUE(set.has_value()) << alg << ": " << set.error().to_string();
    EXPECT_EQ(set->identity.subject, "alice");
    EXPECT_EQ(set->identity.issuer, kIssuer);
    EXPECT_EQ(set->identity.display_name, "Alice");
    EXPECT_EQ(set->identity.email, "alice@example.test");
    EXPECT_EQ(set->refresh_token, "refresh-1");
    // The access token's expiry counts from the monotonic now: 1000s plus expires_in 300 gives
    // 1300s.
    EXPECT_EQ(set->expires_at, Instant{} + 1300s);
    // The ID token's wall-clock exp is mapped onto the monotonic clock: exp is kNow + 600, and
    // kNow sits at 1000s, so the expiry lands at 1600s.
    EXPECT_EQ(set->id_token_expires_at, Instant{} + 1600s);
  }
}

TEST(IdToken, RefusesEveryOtherAlgorithmAndBadSignatures) {
  const json claims = good_claims();
  // Both ES256 and Ed25519 are refused even though the key set holds matching keys, so acceptance
  // depends on the algorithm label and not only on whether a key exists.
  for (const char* alg : {"ES256", "HS256", "none", "Ed25519"}) {
    const auto set = verify(sign(alg, claims));
    ASSERT_FALSE(set.has_value()) << alg;
    EXPECT_EQ(set.error().kind(), K::IdTokenInvalid) << alg;
    EXPECT_TRUE(set.error().detail().starts_with("signature verification failed: ")) << set.error().detail();
  }
  // A valid RS256 signature relabelled as PS256, a payload changed after signing, an unknown kid.
  std::string token = sign("RS256", claims);
  // The substring from the first dot keeps the RS256 payload and signature but swaps in a header
  // that claims PS256, so the same RSA key must refuse the signature under the other padding.
  const std::string relabelled = b64(R"({"alg":"PS256"})") + token.substr(token.find('.'));
  EXPECT_EQ(verify(relabelled).error().kind(), K::IdTokenInvalid);
  json other = claims;
  other["sub"] = "mallory";
  // The header and the trailing signature segment from the last dot are kept, and only the payload
  // is replaced, so the signature no longer covers the claims.
  const std::string swapped = token.substr(0, token.find('.') + 1) + b64(other.dump()) + token.substr(token.rfind('.'));
  EXPECT_EQ(verify(swapped).error().detail(), "signature verification failed: the signature does not verify");
  // A kid that is absent from the key set is refused, while the same token with the published kid
  // rsa-1 verifies on the next line.
  EXPECT_EQ(verify(sign("RS256", claims, "rotated-away")).error().kind(), K::IdTokenInvalid);
  EXPECT_TRUE(verify(sign("RS256", claims, "rsa-1")).has_value());
}

TEST(IdToken, ClaimChecksMapToTheirErrors) {
  struct Row {
    const char* name;
    json change;
    K kind;
  };
  // In each row a null value means "remove this claim" and any other value overwrites it; "no sub"
  // sets an empty string rather than removing the claim.
  const Row rows[] = {
      {"issuer", {{"iss", "https://other.example"}}, K::IssuerMismatch},
      {"audience", {{"aud", "someone-else"}}, K::AudienceMismatch},
      {"audience list", {{"aud", json::array({"a", "b"})}}, K::AudienceMismatch},
      {"expired", {{"exp", kNow - 1}}, K::TokenExpired},
      {"expires now", {{"exp", kNow}}, K::TokenExpired},
      {"nonce", {{"nonce", "n-2"}}, K::NonceMismatch},
      {"no nonce", {{"nonce", nullptr}}, K::NonceMismatch},
      {"at_hash", {{"at_hash", "AAAA"}}, K::IdTokenInvalid},
      {"no exp", {{"exp", nullptr}}, K::IdTokenInvalid},
      {"no sub", {{"sub", ""}}, K::IdTokenInvalid},
  };
  // Each row starts from fresh good claims and changes just one thing, so the reported error kind
  // can be traced to that single claim.
  for (const Row& r : rows) {
    json claims = good_claims();
    for (const auto& [k, v] : r.change.items()) {
      if (v.is_null()) claims.erase(k); else claims[k] = v;
    }
    const auto set = verify(sign("RS256", claims));
    ASSERT_FALSE(set.has_value()) << r.name;
    EXPECT_EQ(set.error().kind(), r.kind) << r.name << ": " << set.error().to_string();
  }
  json claims = good_claims();
  claims["at_hash"] = "AAAA";
  EXPECT_EQ(verify(sign("RS256", claims)).error().detail(), "access token hash mismatch");
  claims.erase("at_hash");
  EXPECT_TRUE(verify(sign("RS256", claims)).has_value());  // at_hash is optional
  // An audience list is accepted when it contains the client id anywhere; the list ["a","b"] above
  // fails only because "vpn-native" is missing from it.
  claims["aud"] = json::array({"other", "vpn-native"});
  EXPECT_TRUE(verify(sign("RS256", claims)).has_value());
  // A response with no ID token is refused outright, even in lenient nonce mode with no expected
  // nonce.
  TokenResponse no_id{"access-1", "Bearer", {}, {}, {}};
  EXPECT_EQ(oidc::token_set_from_response(oidc_provider(), metadata(), no_id, oidc::NonceMode::Lenient, {}).error(),
            AuthError::id_token_invalid("provider returned no ID token"));
}

TEST(IdToken, NonceModesAndQuirks) {
  json claims = good_claims();
  const std::string token = sign("RS256", claims);
  // Strict mode needs an expected nonce: with none it reports a mismatch even though the token
  // carries one.
  EXPECT_EQ(verify(token, oidc_provider(), oidc::NonceMode::Strict, std::nullopt).error().kind(), K::NonceMismatch);
  // Lenient mode accepts when nothing is expected, or when the expected value matches. It refuses
  // a differing nonce, and it accepts a token with no nonce even when one was expected.
  EXPECT_TRUE(verify(token, oidc_provider(), oidc::NonceMode::Lenient, std::nullopt).has_value());
  EXPECT_TRUE(verify(token, oidc_provider(), oidc::NonceMode::Lenient, "n-1").has_value());
  EXPECT_EQ(verify(token, oidc_provider(), oidc::NonceMode::Lenient, "n-2").error().kind(), K::NonceMismatch);
  claims.erase("nonce");
  EXPECT_TRUE(verify(sign("RS256", claims), oidc_provider(), oidc::NonceMode::Lenient, "n-1").has_value());

  // With issuer matching turned off, a token from a different issuer passes. tenant_from_issuer
  // then takes the tenant from the issuer's path, while the identity keeps the full issuer string.
  AuthProvider relaxed = oidc_provider();
  relaxed.quirks.require_issuer_match = false;
  relaxed.quirks.tenant_from_issuer = true;
  json tenant = good_claims();
  tenant["iss"] = "https://login.example/0b5d1a3c-8d1e-4f4b-9d7e-2c1f0a9b8c7d/v2.0";
  const auto set = verify(sign("RS256", tenant), relaxed);
  ASSERT_TRUE(set.has_value()) << set.error().to_string();
  EXPECT_EQ(set->identity.tenant_id, "0b5d1a3c-8d1e-4f4b-9d7e-2c1f0a9b8c7d");
  EXPECT_EQ(set->identity.issuer, "https://login.example/0b5d1a3c-8d1e-4f4b-9d7e-2c1f0a9b8c7d/v2.0");
  // An issuer with no path yields no tenant instead of an error.
  tenant["iss"] = "https://login.example";
  EXPECT_EQ(verify(sign("RS256", tenant), relaxed)->identity.tenant_id, std::nullopt);
}

TEST(IdToken, ReaderRefusesMalformedTokens) {
  // These inputs are refused by the reader alone, before any key is involved: wrong segment
  // counts, segments that are not base64url, or decoded parts it cannot use. A JSON object header
  // with an alg, an empty payload segment object and an empty signature still reads.
  for (const char* bad : {"", "a.b", "a.b.c.d", "!!.e30.", "e30.!!.", "e30.e30.!!", "W10.e30.", "e30.e30.",
                          "eyJhbGciOjF9.e30."}) {
    EXPECT_FALSE(oidc::read_jwt(bad).has_value()) << bad;
  }
  EXPECT_TRUE(oidc::read_jwt(b64(R"({"alg":"RS256"})") + ".e30.").has_value());
}

TEST(AuthorizeUrl, ParametersInOrderWithFreshSecrets) {
  // The discovery cache is seeded with the metadata under the provider id "corp", so building the
  // engine finds the endpoints without any network fetch.
  Services services{*infra::http::build_client(), std::make_shared<api::providers::Discovery>(), {}};
  services.discovery->store("corp", std::make_shared<const ProviderMetadata>(metadata()));
  const auto engine = testsupport::run(ProviderEngine::build(oidc_provider(), "http://127.0.0.1:5555/auth/callback", services));
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  const auto first = engine->authorize();
  const auto second = engine->authorize();
  ASSERT_TRUE(first && second);
  const auto url = boost::urls::parse_absolute_uri(first->first);
  ASSERT_TRUE(url);
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& p : url->params()) params.emplace_back(p.key, p.value);
  const LoginTransaction& tx = first->second;
  // The order is fixed. openid is moved to the front of the scopes given as profile, openid,
  // email. The extra parameters come last, as audience then prompt, which is not the order they
  // were listed in the provider.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"response_type", "code"},
      {"client_id", "vpn-native"},
      {"state", tx.state},
      {"code_challenge", infra::pkce::challenge_for(tx.pkce_verifier)},
      {"code_challenge_method", "S256"},
      {"redirect_uri", "http://127.0.0.1:5555/auth/callback"},
      {"scope", "openid profile email"},
      {"nonce", *tx.nonce},
      {"audience", "vpn"},
      {"prompt", "consent"}};
  EXPECT_EQ(params, expected);
  EXPECT_EQ(url->encoded_path(), "/auth");
  // The lengths match unpadded base64url: 22 characters hold 16 random bytes and 43 hold 32, and
  // two calls must produce different values.
  EXPECT_EQ(tx.state.size(), 22u);
  EXPECT_EQ(tx.nonce->size(), 22u);
  EXPECT_EQ(tx.id.size(), 22u);
  EXPECT_EQ(tx.pkce_verifier.size(), 43u);
  EXPECT_EQ(tx.provider_id, "corp");
  EXPECT_NE(tx.state, second->second.state);
  EXPECT_NE(tx.nonce, second->second.nonce);
  EXPECT_NE(tx.pkce_verifier, second->second.pkce_verifier);
  EXPECT_EQ(engine->end_session_endpoint(), kIssuer + "/session/end");

  AuthProvider plain = oidc_provider();
  plain.type = api::providers::ProviderType::OAuth2;
  plain.authorization_endpoint = "https://gh.example/login/oauth/authorize";
  plain.token_endpoint = "https://gh.example/login/oauth/access_token";
  // For a plain OAuth2 provider the scopes keep their given order with openid left second, no
  // nonce is created or sent, and the space is percent-encoded as %20.
  plain.scopes = {"read:user", "openid"};
  plain.extra_auth_params = {};
  const auto oauth = testsupport::run(ProviderEngine::build(plain, "http://127.0.0.1:5555/auth/callback", services));
  ASSERT_TRUE(oauth.has_value());
  const auto plain_url = oauth->authorize();
  EXPECT_EQ(plain_url->second.nonce, std::nullopt);
  EXPECT_NE(plain_url->first.find("scope=read:user%20openid"), std::string::npos) << plain_url->first;
  EXPECT_EQ(plain_url->first.find("nonce="), std::string::npos);
  // A token endpoint that does not parse as a URL is refused when the engine is built, before any
  // authorize call.
  plain.token_endpoint = "not a url";
  EXPECT_EQ(testsupport::run(ProviderEngine::build(plain, "http://127.0.0.1:1/auth/callback", services)).error(),
            AuthError::invalid_provider("oauth2 provider has no valid token_endpoint"));
}

TEST(TokenAnswer, Table) {
  using Kind = TokenRequestError::Kind;
  struct Row {
    std::uint16_t status;
    const char* body;
    bool ok;
    Kind kind;
    const char* code;
  };
  // The token_type check ignores case ("bearer" passes) but refuses other types. A missing, empty
  // or non-string access_token, a wrongly typed expires_in or refresh_token, and a body that is
  // not a JSON object all fail as Other.
  const Row rows[] = {
      {200, R"({"access_token":"a","token_type":"Bearer","expires_in":60,"refresh_token":"r","id_token":"i"})", true, {}, ""},
      {200, R"({"access_token":"a","token_type":"bearer"})", true, {}, ""},
      {200, R"({"access_token":"a","token_type":"mac"})", false, Kind::Other, ""},
      {200, R"({"token_type":"Bearer"})", false, Kind::Other, ""},
      {200, R"({"access_token":"","token_type":"Bearer"})", false, Kind::Other, ""},
      {200, R"({"access_token":"a"})", false, Kind::Other, ""},
      {200, R"({"access_token":7,"token_type":"Bearer"})", false, Kind::Other, ""},
      {200, R"({"access_token":"a","token_type":"Bearer","expires_in":"60"})", false, Kind::Other, ""},
      {200, R"({"access_token":"a","token_type":"Bearer","refresh_token":5})", false, Kind::Other, ""},
      {200, "<html>", false, Kind::Other, ""},
      {200, "[]", false, Kind::Other, ""},
      {400, R"({"error":"invalid_grant","error_description":"grant request is invalid"})", false, Kind::Provider, "invalid_grant"},
      {503, R"({"error":"temporarily_unavailable"})", false, Kind::Provider, "temporarily_unavailable"},
      {500, "Internal error", false, Kind::Other, ""},
      {302, "", false, Kind::Other, ""},
  };
  for (const Row& r : rows) {
    const auto parsed = parse_token_response(r.status, r.body);
    ASSERT_EQ(parsed.has_value(), r.ok) << r.body;
    if (!r.ok) {
      EXPECT_EQ(parsed.error().kind, r.kind) << r.body;
      EXPECT_EQ(parsed.error().code, r.code) << r.body;
    }
  }
  const auto full = parse_token_response(200, rows[0].body);
  EXPECT_EQ(full->expires_in, 60);
  EXPECT_EQ(full->refresh_token, "r");
  EXPECT_EQ(full->id_token, "i");
  // The message joins the error code and its description into one readable sentence.
  EXPECT_EQ(parse_token_response(400, rows[11].body).error().message,
            "the token endpoint answered invalid_grant: grant request is invalid");
}

TEST(RefreshErrors, Mapping) {
  using Kind = TokenRequestError::Kind;
  // Transport failures and the transient provider codes slow_down, temporarily_unavailable and
  // server_error all map to a network failure, presumably so they can be retried instead of ending
  // the session.
  EXPECT_EQ(refresh::token_error({Kind::Transport, "", "connect failed"}), AuthError::network_failed("connect failed"));
  for (const char* code : {"slow_down", "temporarily_unavailable", "server_error"}) {
    EXPECT_EQ(refresh::token_error({Kind::Provider, code, "x"}).kind(), K::NetworkFailed) << code;
  }
  // Other provider codes become refresh failures. The newline in the description is replaced by a
  // space, so "bad\ngrant" reads "bad grant".
  EXPECT_EQ(refresh::token_error({Kind::Provider, "invalid_grant", "bad\ngrant"}), AuthError::refresh_failed("bad grant"));
  EXPECT_EQ(refresh::token_error({Kind::Other, "", "the token endpoint answered 500"}).kind(), K::RefreshFailed);
}

TEST(Userinfo, IdentityFromMapping) {
  AuthProvider p;
  p.id = "gh";
  p.type = api::providers::ProviderType::OAuth2;
  p.userinfo_endpoint = "https://api.gh.example:8443/user";
  p.identity_mapping = {"id", "name", "email"};
  // Non-string values are turned into text, so the numeric id 12345 becomes "12345" and the email
  // 7 becomes "7".
  const auto numeric = oauth::identity_from_userinfo(p, json::parse(R"({"id": 12345, "name": "Al", "email": 7})"));
  ASSERT_TRUE(numeric.has_value());
  EXPECT_EQ(numeric->subject, "12345");
  // The issuer is the userinfo endpoint's origin with the path dropped. The non-default port 8443
  // is kept, while 443 on https is dropped, as the next case shows.
  EXPECT_EQ(numeric->issuer, "https://api.gh.example:8443");
  EXPECT_EQ(numeric->display_name, "Al");
  EXPECT_EQ(numeric->email, "7");
  EXPECT_EQ(numeric->tenant_id, std::nullopt);
  // A subject field that is neither string nor number, such as true, is treated as absent, and a
  // whitespace-only string is treated as empty.
  EXPECT_EQ(oauth::identity_from_userinfo(p, json::parse(R"({"id": true})")).error(),
            AuthError::identity_unresolved("userinfo response has no `id` field to use as the subject"));
  EXPECT_EQ(oauth::identity_from_userinfo(p, json::parse(R"({"id": "  "})")).error(),
            AuthError::identity_unresolved("userinfo subject is empty"));
  p.userinfo_endpoint = "https://api.gh.example:443/user";
  EXPECT_EQ(oauth::identity_from_userinfo(p, json::parse(R"({"id": "a"})"))->issuer, "https://api.gh.example");
  // When the endpoint cannot be parsed, the issuer falls back to the provider id "gh".
  p.userinfo_endpoint = "::bad";
  EXPECT_EQ(oauth::identity_from_userinfo(p, json::parse(R"({"id": "a"})"))->issuer, "gh");
  EXPECT_EQ(oauth::json_to_string(json::parse("1.5")), "1.5");
  // JSON null converts to no value, while the number 1.5 keeps its decimal text.
  EXPECT_EQ(oauth::json_to_string(json::parse("null")), std::nullopt);
}

TEST(SignOutUrl, OnlyHttps) {
  Session s;
  // With no end-session endpoint there is no URL. A plain-http endpoint or an unparsable one is
  // also withheld, so only https endpoints are offered.
  EXPECT_EQ(logout::provider_sign_out_url(s), std::nullopt);
  s.end_session_endpoint = "https://op.example/session/end";
  EXPECT_EQ(logout::provider_sign_out_url(s), "https://op.example/session/end");
  s.end_session_endpoint = "http://op.example/session/end";
  EXPECT_EQ(logout::provider_sign_out_url(s), std::nullopt);
  s.end_session_endpoint = "not a url";
  EXPECT_EQ(logout::provider_sign_out_url(s), std::nullopt);
}
