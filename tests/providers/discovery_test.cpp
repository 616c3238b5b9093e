// Discovery's pure parts: template matching, vetting of published URLs, the
// key set and metadata parsers, and the cache's lifetime.
#include "api/providers/discovery.hpp"

#include <gtest/gtest.h>

#include "api/providers/validate.hpp"
#include "jwk_keys.hpp"

using namespace api::providers;
using error::AuthError;

namespace {

bool matches(std::string_view configured, std::string_view published) {
  auto c = parse_absolute_url(configured);
  auto p = parse_absolute_url(published);
  EXPECT_TRUE(c && p) << configured << " / " << published;
  return c && p && issuer_matches_template(*c, *p);
}

TEST(IssuerMatchesTemplate, Table) {
  const std::string configured = "https://login.example.com/72f988bf-86f1-41af-91ab-2d7cd011db47/v2.0";
  struct Case {
    const char* published;
    bool match;
  };
  const Case cases[] = {
      {"https://login.example.com/72f988bf-86f1-41af-91ab-2d7cd011db47/v2.0", true},
      {"https://login.example.com/{tenantid}/v2.0", true},
      {"https://login.example.com/%7Btenantid%7D/v2.0", true},
      {"https://login.example.com/%7btenantid%7d/v2.0", true},
      {"https://login.example.com/%7Btenantid}/v2.0", true},
      {"https://login.example.com:443/{tenantid}/v2.0", true},           // the default port written out
      {"https://LOGIN.example.com/{tenantid}/v2.0", true},               // hosts ignore letter case
      {"https://login.example.com/{tenantid}/v2.0?x=1#f", true},         // query and fragment are not compared
      {"https://login.example.com/{x}/v2.0", true},                      // three characters
      {"https://login.example.com/{}/v2.0", false},                      // just the two braces
      {"https://login.example.com/%7B%7D/v2.0", false},
      {"https://login.example.com/{tenant}id}/v2.0", false},             // a second closing brace
      {"https://login.example.com/{{tenant}/v2.0", false},
      {"https://login.example.com/{tenantid}", false},                   // fewer segments
      {"https://login.example.com/{tenantid}/v2.0/", false},             // one more (empty) segment
      {"https://login.example.com:8443/{tenantid}/v2.0", false},         // another port
      {"https://login.example.net/{tenantid}/v2.0", false},              // another host
      {"http://login.example.com/{tenantid}/v2.0", false},               // another scheme
      {"https://login.example.com/{tenantid}/V2.0", false},              // segments are case-sensitive
      {"https://login.example.com/tenant/v2.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(configured, c.published), c.match) << c.published;
  EXPECT_TRUE(matches("https://h", "https://h/"));  // both have one empty segment
  EXPECT_TRUE(matches("https://h:8443/a", "https://h:8443/{t}"));
}

ProviderMetadata good_metadata() {
  ProviderMetadata m;
  m.issuer = "https://login.example.com";
  m.authorization_endpoint = "https://login.example.com/authorize";
  m.jwks_uri = "https://keys.example.com/jwks";
  m.token_endpoint = "https://login.example.com/token";
  m.userinfo_endpoint = "https://login.example.com/me";
  m.end_session_endpoint = "https://login.example.com/logout";
  return m;
}

TEST(ValidateDiscovered, EveryPublishedUrlIsVetted) {
  struct Case {
    const char* name;
    void (*change)(ProviderMetadata&);
    std::vector<std::string> allowlist;
    AuthError::Kind kind;
    std::string detail;  // empty: passes
  };
  const Case cases[] = {
      {"all https", [](ProviderMetadata&) {}, {}, AuthError::Kind::InvalidProvider, ""},
      {"optional ones absent",
       [](ProviderMetadata& m) {
         m.userinfo_endpoint.reset();
         m.end_session_endpoint.reset();
       },
       {}, AuthError::Kind::InvalidProvider, ""},
      {"plain-http authorization endpoint",
       [](ProviderMetadata& m) {
         m.authorization_endpoint = "http://login.example.com/authorize";
         m.jwks_uri = "http://keys.example.com/jwks";
       },
       {}, AuthError::Kind::InvalidProvider, "discovered authorization_endpoint is not https"},
      {"plain-http key set", [](ProviderMetadata& m) { m.jwks_uri = "http://keys.example.com/jwks"; }, {},
       AuthError::Kind::InvalidProvider, "discovered jwks_uri is not https"},
      {"plain-http token endpoint", [](ProviderMetadata& m) { m.token_endpoint = "http://login.example.com/t"; }, {},
       AuthError::Kind::InvalidProvider, "discovered token_endpoint is not https"},
      {"plain-http userinfo", [](ProviderMetadata& m) { m.userinfo_endpoint = "HTTP://login.example.com/me"; }, {},
       AuthError::Kind::InvalidProvider, "discovered userinfo_endpoint is not https"},
      {"plain-http sign-out", [](ProviderMetadata& m) { m.end_session_endpoint = "http://login.example.com/bye"; },
       {}, AuthError::Kind::InvalidProvider, "discovered end_session_endpoint is not https"},
      {"key set off the allowlist", [](ProviderMetadata&) {}, {"login.example.com"}, AuthError::Kind::InvalidProvider,
       "discovered jwks_uri host is not in the issuer allowlist"},
      {"every host allowlisted", [](ProviderMetadata&) {}, {"login.example.com", "EXAMPLE.com"},
       AuthError::Kind::InvalidProvider, ""},
      {"no token endpoint", [](ProviderMetadata& m) { m.token_endpoint.reset(); }, {},
       AuthError::Kind::DiscoveryFailed, "provider metadata has no token_endpoint"},
      {"URL faults before the missing token endpoint",
       [](ProviderMetadata& m) {
         m.token_endpoint.reset();
         m.end_session_endpoint = "http://x";
       },
       {}, AuthError::Kind::InvalidProvider, "discovered end_session_endpoint is not https"},
  };
  for (const Case& c : cases) {
    ProviderMetadata m = good_metadata();
    c.change(m);
    auto result = validate_discovered(m, c.allowlist);
    if (c.detail.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().to_string();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind(), c.kind) << c.name;
      EXPECT_EQ(result.error().detail(), c.detail) << c.name;
    }
  }
}

TEST(ParseMetadata, RequiredMembersAndUrls) {
  auto m = parse_metadata(R"({"issuer": "https://i.example", "authorization_endpoint": "https://i.example/a",
    "jwks_uri": "https://i.example/k", "token_endpoint": "https://i.example/t", "end_session_endpoint": null,
    "response_types_supported": ["code"], "id_token_signing_alg_values_supported": ["RS256", "EdDSA"],
    "x_vendor_extension": {"anything": [1, 2]}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->issuer, "https://i.example");
  EXPECT_EQ(m->token_endpoint, "https://i.example/t");
  EXPECT_FALSE(m->userinfo_endpoint);
  EXPECT_FALSE(m->end_session_endpoint);
  EXPECT_EQ(m->id_token_signing_alg_values_supported, (std::vector<std::string>{"RS256", "EdDSA"}));

  EXPECT_EQ(parse_metadata(R"({"authorization_endpoint": "https://a", "jwks_uri": "https://k"})").error(),
            "missing field `issuer`");
  EXPECT_EQ(parse_metadata(R"({"issuer": "https://i", "authorization_endpoint": "https://a", "jwks_uri": "keys"})")
                .error(),
            "`jwks_uri` is not a URL: keys");
  EXPECT_EQ(parse_metadata(R"({"issuer": "https://i", "authorization_endpoint": 7, "jwks_uri": "https://k"})").error(),
            "`authorization_endpoint` is not a string");
  EXPECT_EQ(parse_metadata(R"({"issuer": "https://i", "authorization_endpoint": "https://a", "jwks_uri": "https://k",
    "scopes_supported": "openid"})")
                .error(),
            "`scopes_supported` is not an array");
  EXPECT_EQ(parse_metadata("[]").error(), "the metadata is not a JSON object");
  EXPECT_TRUE(parse_metadata("<html>").error().starts_with("parse error at line 1, column 1:"));
}

TEST(ParseJwks, UsableKeysAreImportedAndTheRestSkipped) {
  auto rsa = testkeys::generate_rsa();
  auto ed = testkeys::generate_ed25519();
  auto ec = testkeys::generate_p256();
  auto weak = testkeys::generate_rsa(1024);

  std::string bad_curve_point = testkeys::public_jwk(ec.get(), R"("kid": "bad-point")");
  // Replace y by x: the point is then (almost certainly) off the curve.
  const std::size_t xpos = bad_curve_point.find(R"("x": ")") + 6;
  const std::string x = bad_curve_point.substr(xpos, 43);
  const std::size_t ypos = bad_curve_point.find(R"("y": ")") + 6;
  bad_curve_point.replace(ypos, 43, x);

  const std::string doc = R"({"keys": [)" + testkeys::public_jwk(rsa.get(), R"("kid": "r1", "use": "sig")") + ", " +
                          testkeys::public_jwk(ed.get(), R"("kid": "e1")") + ", " +
                          testkeys::public_jwk(ec.get(), R"("kid": "p1", "alg": "ES256")") + ", " +
                          testkeys::public_jwk(rsa.get(), R"("kid": "r-enc", "use": "enc")") + ", " +
                          testkeys::public_jwk(rsa.get(), R"("kid": "r-ps", "alg": "PS256")") + ", " +
                          testkeys::public_jwk(weak.get(), R"("kid": "weak")") + ", " + bad_curve_point + ", " +
                          R"({"kty": "oct", "k": "c2VjcmV0", "kid": "hmac"},
                             {"kty": "OKP", "crv": "X25519", "x": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
                             {"kty": "OKP", "crv": "Ed25519", "x": "AAAA"},
                             {"kty": "RSA", "n": "not base64!", "e": "AQAB"},
                             {"kty": "RSA", "e": "AQAB"},
                             {"kid": "no-kty"},
                             "not an object",
                             )" + testkeys::public_jwk(ed.get(), R"("kid": 5)") +
                          "]}";
  auto set = parse_jwks(doc);
  ASSERT_TRUE(set) << set.error();
  // ID tokens are never ECDSA-signed: EC keys are skipped like unknown ones.
  ASSERT_EQ(set->keys.size(), 4u);
  EXPECT_EQ(set->skipped, 11u);
  EXPECT_EQ(set->keys[0].kind, Jwk::Kind::Rsa);
  EXPECT_EQ(set->keys[0].kid, "r1");
  EXPECT_EQ(set->keys[0].use, "sig");
  EXPECT_FALSE(set->keys[0].alg);
  EXPECT_EQ(set->keys[1].kind, Jwk::Kind::Ed25519);
  EXPECT_EQ(set->keys[2].kid, "r-enc");

  // The imported keys verify real signatures of their private halves.
  EXPECT_TRUE(testkeys::signs_and_verifies(rsa.get(), set->keys[0].key.get(), EVP_sha256()));
  EXPECT_TRUE(testkeys::signs_and_verifies(rsa.get(), set->keys[0].key.get(), EVP_sha384(), /*pss=*/true));
  EXPECT_TRUE(testkeys::signs_and_verifies(ed.get(), set->keys[1].key.get(), nullptr));
  EXPECT_FALSE(testkeys::signs_and_verifies(ed.get(), set->keys[0].key.get(), nullptr));

  // Choosing keys for a token header.
  auto ids = [](const std::vector<const Jwk*>& keys) {
    std::vector<std::string> out;
    for (const Jwk* k : keys) out.push_back(k->kid);
    return out;
  };
  EXPECT_EQ(ids(set->candidates(std::nullopt, "RS256")), (std::vector<std::string>{"r1"}));  // not enc, not PS256-only
  EXPECT_EQ(ids(set->candidates(std::nullopt, "PS256")), (std::vector<std::string>{"r1", "r-ps"}));
  EXPECT_EQ(ids(set->candidates("r-ps", "PS256")), (std::vector<std::string>{"r-ps"}));
  EXPECT_EQ(ids(set->candidates("e1", "EdDSA")), (std::vector<std::string>{"e1"}));
  EXPECT_TRUE(set->candidates("e1", "RS256").empty());
  EXPECT_TRUE(set->candidates("unknown", "RS256").empty());
  EXPECT_TRUE(set->candidates("p1", "ES256").empty());
}

// Exactly RS256/384/512, PS256/384/512 and EdDSA: every other name gets no
// key, whatever the key set publishes.
TEST(ParseJwks, OnlyTheIdTokenAlgorithmsFindKeys) {
  auto rsa = testkeys::generate_rsa();
  auto ed = testkeys::generate_ed25519();
  auto ec = testkeys::generate_p256();
  const std::string doc = R"({"keys": [)" + testkeys::public_jwk(rsa.get(), R"("kid": "r")") + ", " +
                          testkeys::public_jwk(ed.get(), R"("kid": "e")") + ", " +
                          testkeys::public_jwk(ec.get(), R"("kid": "p", "alg": "ES256")") + ", " +
                          testkeys::public_jwk(ed.get(), R"("kid": "e-named", "alg": "Ed25519")") + "]}";
  auto set = parse_jwks(doc);
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->skipped, 1u);  // the EC key
  const struct {
    const char* alg;
    std::vector<std::string> kids;
  } rows[] = {
      {"RS256", {"r"}}, {"RS384", {"r"}}, {"RS512", {"r"}}, {"PS256", {"r"}}, {"PS384", {"r"}},
      {"PS512", {"r"}}, {"EdDSA", {"e"}}, {"Ed25519", {}},  {"ES256", {}},    {"ES384", {}},
      {"ES512", {}},    {"ES256K", {}},   {"HS256", {}},    {"none", {}},     {"", {}},
      {"rs256", {}},    {"Ed448", {}},
  };
  for (const auto& row : rows) {
    std::vector<std::string> kids;
    for (const Jwk* k : set->candidates(std::nullopt, row.alg)) kids.push_back(k->kid);
    EXPECT_EQ(kids, row.kids) << row.alg;
  }
}

TEST(ParseJwks, DocumentErrors) {
  EXPECT_EQ(parse_jwks(R"({"keys": {}})").error(), "the key set has no `keys` array");
  EXPECT_EQ(parse_jwks(R"({})").error(), "the key set has no `keys` array");
  EXPECT_EQ(parse_jwks(R"([])").error(), "the key set is not a JSON object");
  EXPECT_TRUE(parse_jwks("not json").error().starts_with("parse error at line 1, column 2:"));
  auto empty = parse_jwks(R"({"keys": []})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->keys.empty());
}

TEST(DiscoveryCache, FreshForFewerThan3600WholeSeconds) {
  using namespace std::chrono_literals;
  Discovery::Clock::time_point now{};
  Discovery cache([&] { return now; });
  EXPECT_EQ(cache.cached("corp"), nullptr);

  auto first = std::make_shared<const ProviderMetadata>(good_metadata());
  cache.store("corp", first);
  EXPECT_EQ(cache.cached("corp"), first);
  EXPECT_EQ(cache.cached("other"), nullptr);

  now += 3599999ms;
  EXPECT_EQ(cache.cached("corp"), first);  // 3599.999 s: still fresh
  now += 1ms;
  EXPECT_EQ(cache.cached("corp"), nullptr);  // 3600 s: stale

  auto second = std::make_shared<const ProviderMetadata>(good_metadata());
  cache.store("corp", second);  // replaces, with a new instant
  EXPECT_EQ(cache.cached("corp"), second);
  cache.invalidate("corp");
  EXPECT_EQ(cache.cached("corp"), nullptr);
  cache.invalidate("corp");  // removing nothing is fine

  EXPECT_EQ(Discovery::process_wide().get(), Discovery::process_wide().get());
}

}  // namespace
