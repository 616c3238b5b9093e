// Standard discovery against a real OpenID provider (oidc-provider on node,
// tests/oidc) over HTTPS with the test run's throwaway CA.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/param_build.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "api/providers/discovery.hpp"
#include "infra/crypto.hpp"
#include "infra/http.hpp"
#include "jwk_keys.hpp"
#include "log_capture.hpp"
#include "oidc/op_process.hpp"
#include "support/pki.hpp"
#include "support/run.hpp"

using namespace api::providers;
using error::AuthError;
using nlohmann::json;

namespace {

using testsupport::run;

// The provider's private signing key of this kid, from its state file.
PkeyPtr private_key(const std::filesystem::path& state_dir, const std::string& kid) {
  // Reads the provider's private JWKS from its state directory. Keys whose kid differs are
  // skipped, and nullptr comes back when no key has this kid with kty OKP or RSA.
  std::ifstream in(state_dir / "jwks.private.json");
  const json keys = json::parse(in).at("keys");
  for (const json& k : keys) {
    if (k.at("kid") != kid) continue;
    // Decodes a base64url member of the current key; the result is dereferenced without a check.
    auto bytes = [&](const char* name) { return *infra::crypto::base64url_decode(k.at(name).get<std::string>()); };
    if (k.at("kty") == "OKP") {
      const auto d = bytes("d");
      // For OKP, the raw "d" bytes become an Ed25519 private key.
      return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, d.data(), d.size()));
    }
    if (k.at("kty") == "RSA") {
      // For RSA, all eight JWK members are loaded as OpenSSL parameters: the modulus, both
      // exponents, both primes and the three CRT values.
      OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
      std::vector<BIGNUM*> owned;
      for (auto [jwk_name, param] : std::initializer_list<std::pair<const char*, const char*>>{
               {"n", OSSL_PKEY_PARAM_RSA_N},
               {"e", OSSL_PKEY_PARAM_RSA_E},
               {"d", OSSL_PKEY_PARAM_RSA_D},
               {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
               {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},
               {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
               {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2},
               {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1}}) {
        const auto b = bytes(jwk_name);
        // The BIGNUMs are kept in owned until after OSSL_PARAM_BLD_to_param has read them, and are
        // freed at the end.
        owned.push_back(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
        OSSL_PARAM_BLD_push_BN(bld, param, owned.back());
      }
      OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
      EVP_PKEY* key = nullptr;
      EVP_PKEY_fromdata_init(ctx);
      // EVP_PKEY_KEYPAIR imports both the private and the public parts; if the import fails, key
      // stays null and so does the returned PkeyPtr.
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
      EVP_PKEY_CTX_free(ctx);
      OSSL_PARAM_free(params);
      OSSL_PARAM_BLD_free(bld);
      for (BIGNUM* bn : owned) BN_free(bn);
      return PkeyPtr(key);
    }
  }
  return nullptr;
}

class RealProvider : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& pki = testsupport::Pki::shared();
    trust_ = new testsupport::TrustCa(pki);  // before the client reads the trust store
    // Starts the OpenID provider under the shared server certificate, after the trust setting is
    // in place.
    op_ = new oidctest::OpProcess(pki.server());
    auto client = infra::http::build_client();
    ASSERT_TRUE(client) << client.error();
    http_ = new std::shared_ptr<infra::http::Client>(*client);
  }
  static void TearDownTestSuite() {
    delete http_;
    delete op_;  // stops node
    delete trust_;
  }

  // require_issuer_match is left at its default, so the standard issuer check applies.
  AuthProvider provider() const {
    AuthProvider p;
    p.id = "lab";
    p.display_name = "Lab";
    p.issuer = op_->issuer();
    p.client_id = "vpn-native";
    p.scopes = {"openid", "email"};
    return p;
  }

  std::expected<MetadataPtr, AuthError> discover(Discovery& d, const AuthProvider& p,
                                                 std::vector<std::string> allowlist = {}) {
    return run(d.metadata_for(p, allowlist, **http_));
  }

  // POST /__lab/<what> with a JSON body: the provider's test controls.
  void lab(const std::string& what, const std::string& body) {
    infra::http::Request request;
    request.method = infra::http::Method::Post;
    request.url = op_->issuer() + "/__lab/" + what;
    request.headers.push_back({"Content-Type", "application/json", false});
    request.body = body;
    // Responses from the control endpoint are limited to 65536 bytes (1 << 16).
    auto response = run((*http_)->send(std::move(request), 1 << 16));
    ASSERT_TRUE(response) << infra::http::to_string(response.error());
    ASSERT_EQ(response->status, 200) << response->body;
  }

  inline static testsupport::TrustCa* trust_ = nullptr;
  inline static oidctest::OpProcess* op_ = nullptr;
  inline static std::shared_ptr<infra::http::Client>* http_ = nullptr;
};

TEST_F(RealProvider, StandardDiscoveryWithUsableKeys) {
  Discovery d;
  test_support_log::take_log();
  auto metadata = discover(d, provider(), {"127.0.0.1"});
  ASSERT_TRUE(metadata) << metadata.error().to_string() << "\n" << op_->output();
  const std::string log = test_support_log::take_log();
  EXPECT_NE(log.find("auth.discovery_started provider=\"lab\""), std::string::npos) << log;
  EXPECT_NE(log.find("auth.discovery_completed provider=\"lab\""), std::string::npos) << log;

  const ProviderMetadata& m = **metadata;
  EXPECT_EQ(m.issuer, op_->issuer());
  EXPECT_EQ(m.authorization_endpoint, op_->issuer() + "/auth");
  EXPECT_EQ(m.token_endpoint, op_->issuer() + "/token");
  EXPECT_EQ(m.userinfo_endpoint, op_->issuer() + "/me");
  EXPECT_EQ(m.end_session_endpoint, op_->issuer() + "/session/end");
  EXPECT_EQ(m.jwks_uri, op_->issuer() + "/jwks");
  EXPECT_NE(std::find(m.code_challenge_methods_supported.begin(), m.code_challenge_methods_supported.end(), "S256"),
            m.code_challenge_methods_supported.end());
  EXPECT_NE(std::find(m.id_token_signing_alg_values_supported.begin(), m.id_token_signing_alg_values_supported.end(),
                      "EdDSA"),
            m.id_token_signing_alg_values_supported.end());

  // RSA and Ed25519 keys, each verifying what the provider's own private key
  // signs. The provider's P-256 key is skipped: no ID token may be
  // ECDSA-signed, and no algorithm outside the allowed ones finds a key.
  const JsonWebKeySet& set = m.jwks;
  // The provider publishes three keys; two are kept and the P-256 key is counted in skipped.
  ASSERT_EQ(set.keys.size(), 2u);
  EXPECT_EQ(set.skipped, 1u);
  // A refused or unknown algorithm finds no candidate key, whatever the key type.
  for (const char* refused : {"ES256", "ES384", "ES512", "Ed25519", "HS256", "none"}) {
    EXPECT_TRUE(set.candidates(std::nullopt, refused).empty()) << refused;
  }
  const auto rs = set.candidates(std::nullopt, "RS256");
  const auto ps = set.candidates(std::nullopt, "PS256");
  const auto ed = set.candidates(std::nullopt, "EdDSA");
  ASSERT_EQ(rs.size(), 1u);
  ASSERT_EQ(ed.size(), 1u);
  // PS256 and RS256 both select the same single RSA key.
  EXPECT_EQ(ps, rs);
  EXPECT_EQ(rs[0]->kind, Jwk::Kind::Rsa);
  EXPECT_EQ(rs[0]->use, "sig");
  EXPECT_EQ(ed[0]->kind, Jwk::Kind::Ed25519);
  EXPECT_EQ(set.candidates(ed[0]->kid, "EdDSA"), ed);
  // Matching kid alone is not enough: the Ed25519 key is never a candidate for an RSA algorithm.
  EXPECT_TRUE(set.candidates(ed[0]->kid, "RS256").empty());

  PkeyPtr rsa_private = private_key(op_->state_dir(), rs[0]->kid);
  PkeyPtr ed_private = private_key(op_->state_dir(), ed[0]->kid);
  ASSERT_TRUE(rsa_private && ed_private);
  // Checks PKCS#1 v1.5 with SHA-256, PSS with SHA-512 and Ed25519 with no digest, each against the
  // discovered public key.
  EXPECT_TRUE(testkeys::signs_and_verifies(rsa_private.get(), rs[0]->key.get(), EVP_sha256()));
  EXPECT_TRUE(testkeys::signs_and_verifies(rsa_private.get(), rs[0]->key.get(), EVP_sha512(), /*pss=*/true));
  EXPECT_TRUE(testkeys::signs_and_verifies(ed_private.get(), ed[0]->key.get(), nullptr));

  // Cached: the same metadata without a network round.
  auto again = discover(d, provider());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), metadata->get());
  EXPECT_EQ(test_support_log::take_log().find("auth.discovery_started"), std::string::npos);
}

TEST_F(RealProvider, RotatedKeysAfterInvalidate) {
  Discovery d;
  auto before = discover(d, provider());
  ASSERT_TRUE(before) << before.error().to_string();
  // The rotation happens on the provider only; the Discovery keeps its cached set until
  // invalidated.
  lab("rotate-keys", "{}");
  // Still cached: the old key set.
  EXPECT_EQ(discover(d, provider())->get(), before->get());
  d.invalidate("lab");
  auto after = discover(d, provider());
  ASSERT_TRUE(after) << after.error().to_string();
  // New keys first, old ones still published; the EC key of each set is skipped.
  EXPECT_EQ((*after)->jwks.keys.size(), 4u);
  EXPECT_EQ((*after)->jwks.skipped, 2u);
  // The first new key differs from the old first key, while the old first key moves to index 2:
  // the two new usable keys come first, then the two old ones.
  EXPECT_NE((*after)->jwks.keys[0].kid, (*before)->jwks.keys[0].kid);
  EXPECT_EQ((*after)->jwks.keys[2].kid, (*before)->jwks.keys[0].kid);
}

TEST_F(RealProvider, ProviderFaultsAndMismatches) {
  Discovery d;
  // A count of 1 makes the fault fire once, so only the next /jwks request fails.
  lab("config", R"({"faults": [{"path": "/jwks", "status": 503, "error": "temporarily_unavailable", "count": 1}]})");
  auto jwks_down = discover(d, provider());
  ASSERT_FALSE(jwks_down);
  EXPECT_EQ(jwks_down.error(), AuthError::discovery_failed("key set request returned 503 Service Unavailable"));
  // A key set failure caches nothing, not even the metadata that was fetched.
  EXPECT_EQ(d.cached("lab"), nullptr);

  lab("config", R"({"faults": [{"path": "/.well-known/openid-configuration", "status": 500, "count": 1}]})");
  EXPECT_EQ(discover(d, provider()).error(), AuthError::discovery_failed("discovery returned 500 Internal Server Error"));

  // "localhost" reaches the same server, but the published issuer is 127.0.0.1.
  AuthProvider by_name = provider();
  const std::string port = op_->issuer().substr(op_->issuer().rfind(':'));
  by_name.issuer = "https://localhost" + port;
  auto mismatch = discover(d, by_name);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), AuthError::discovery_failed("unexpected issuer `" + op_->issuer() + "` (expected `https://localhost" +
                                                          port + "`)"));

  // Everything it publishes is on 127.0.0.1, which this allowlist leaves out.
  auto off_list = discover(d, provider(), {"localhost"});
  ASSERT_FALSE(off_list);
  // authorization_endpoint is the endpoint named in the refusal.
  EXPECT_EQ(off_list.error(), AuthError::invalid_provider("discovered authorization_endpoint host is not in the issuer allowlist"));

  ASSERT_TRUE(discover(d, provider()));  // the faults were one-shot
}

}  // namespace
