// Discovery against scripted HTTPS servers on loopback: templated issuers and
// metadata that is wrong in every way that matters.
#include <gtest/gtest.h>

#include <optional>

#include "api/providers/discovery.hpp"
#include "infra/http.hpp"
#include "jwk_keys.hpp"
#include "log_capture.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"
#include "support/run.hpp"

using namespace api::providers;
using error::AuthError;
using testsupport::HttpServer;
using testsupport::Reply;

namespace {

using Result = std::expected<MetadataPtr, AuthError>;

using testsupport::run;

// Fixture for the discovery tests: one HTTPS loopback server per test, plus a trust setting, an
// HTTP client and a one-key JWKS document that every test in the suite shares.
class DiscoveryFixture : public ::testing::Test {
 protected:
  // The TrustCa is built before build_client, so the client made next sees the shared test CA. A
  // failing ASSERT_TRUE returns from this static function early and leaves http_ null. The JWKS
  // holds one Ed25519 public key with kid "k1" and use "sig", and every "/keys" route serves it.
  static void SetUpTestSuite() {
    trust_ = new testsupport::TrustCa(testsupport::Pki::shared());
    auto client = infra::http::build_client();
    ASSERT_TRUE(client) << client.error();
    // The client is held through a heap-allocated shared_ptr because the slot is a static pointer;
    // TearDownTestSuite deletes it.
    http_ = new std::shared_ptr<infra::http::Client>(*client);
    auto key = testkeys::generate_ed25519();
    jwks_ = new std::string(R"({"keys": [)" + testkeys::public_jwk(key.get(), R"("kid": "k1", "use": "sig")") + "]}");
  }
  // The client is released before the trust setting it was built under.
  static void TearDownTestSuite() {
    delete http_;
    delete trust_;
    delete jwks_;
  }

  // Builds server options whose only setting is the certificate pair, so the server serves HTTPS.
  static testsupport::ServerOptions tls(const testsupport::CertFiles& certs) {
    testsupport::ServerOptions options;
    options.tls = certs;
    return options;
  }

  // A new server for each test, so routes and recorded requests never carry over from one test to
  // the next.
  void SetUp() override { server_.emplace(tls(testsupport::Pki::shared().server())); }

  // Metadata for an issuer on this server; endpoints on the same origin.
  std::string metadata(const std::string& issuer, const std::string& extra = "", bool token = true) const {
    // With origin O and issuer I, this yields {"issuer": "I", "authorization_endpoint":
    // "O/authorize", "jwks_uri": "O/keys", "token_endpoint": "O/token"}. Any extra text is
    // appended just before the closing brace, so it must begin with a comma. token=false drops the
    // token_endpoint member.
    const std::string o = server_->origin();
    return R"({"issuer": ")" + issuer + R"(", "authorization_endpoint": ")" + o + R"(/authorize", "jwks_uri": ")" + o +
           R"(/keys")" + (token ? R"(, "token_endpoint": ")" + o + R"(/token")" : std::string()) + extra + "}";
  }

  // require_issuer_match is on by default; the templated-issuer cases turn it off.
  AuthProvider provider(const std::string& issuer, bool require_match = true) const {
    AuthProvider p;
    p.id = "corp";
    p.display_name = "Corp";
    p.issuer = issuer;
    p.client_id = "c";
    p.scopes = {"openid"};
    p.quirks.require_issuer_match = require_match;
    return p;
  }

  // Drives metadata_for to completion on the shared client. The default empty allowlist places no
  // host restriction in any case shown here.
  Result discover(Discovery& d, const AuthProvider& p, std::vector<std::string> allowlist = {}) {
    return run(d.metadata_for(p, allowlist, **http_));
  }

  // Counts recorded requests whose path equals this one exactly; each bool comparison adds 0 or 1.
  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.path() == path;
    return n;
  }

  inline static testsupport::TrustCa* trust_ = nullptr;
  inline static std::shared_ptr<infra::http::Client>* http_ = nullptr;
  inline static std::string* jwks_ = nullptr;
  // In an optional because the server is built in SetUp, not with the fixture.
  std::optional<HttpServer> server_;
};

TEST_F(DiscoveryFixture, StandardDiscoveryCachesForAnHour) {
  const std::string issuer = server_->origin();
  server_->on("/.well-known/openid-configuration", Reply::json(metadata(issuer)));
  server_->on("/keys", Reply::json(*jwks_));
  // The lambda captures now by reference, so later changes to now move the Discovery's clock
  // without any real waiting.
  Discovery::Clock::time_point now = Discovery::Clock::now();
  Discovery d([&] { return now; });

  // Drains the log so the checks below only see lines from the first discovery.
  test_support_log::take_log();
  Result first = discover(d, provider(issuer));
  ASSERT_TRUE(first) << first.error().to_string();
  const std::string log = test_support_log::take_log();
  // Both events must appear, and started must come before completed.
  const std::size_t started = log.find("INFO tollgate::api::providers::discovery: auth.discovery_started provider=\"corp\"");
  const std::size_t completed = log.find("INFO tollgate::api::providers::discovery: auth.discovery_completed provider=\"corp\"");
  EXPECT_NE(started, std::string::npos) << log;
  EXPECT_NE(completed, std::string::npos) << log;
  EXPECT_LT(started, completed);
  EXPECT_EQ((*first)->issuer, issuer);
  EXPECT_EQ((*first)->token_endpoint, issuer + "/token");
  ASSERT_EQ((*first)->jwks.keys.size(), 1u);
  EXPECT_EQ((*first)->jwks.keys[0].kid, "k1");
  // Request 0 is the discovery request, which must ask for JSON.
  EXPECT_EQ(server_->requests().at(0).header("accept"), "application/json");

  // Request 0 is at t=0, so at t=3599 the entry is still one second short of an hour old.
  now += std::chrono::seconds(3599);
  Result again = discover(d, provider(issuer));
  ASSERT_TRUE(again);
  // A cache hit hands back the same shared object, not an equal copy.
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(requests_for("/.well-known/openid-configuration"), 1u);
  EXPECT_EQ(test_support_log::take_log().find("auth.discovery_started"), std::string::npos);  // a hit logs nothing

  // invalidate drops the entry, so the next call fetches both the metadata and the key set again,
  // which gives 2 requests each.
  d.invalidate("corp");
  ASSERT_TRUE(discover(d, provider(issuer)));
  EXPECT_EQ(requests_for("/.well-known/openid-configuration"), 2u);
  EXPECT_EQ(requests_for("/keys"), 2u);

  // The refetch after invalidate ran at t=3599, so at t=7199 the entry is exactly 3600 s old and
  // is treated as stale. The hour boundary therefore counts as expired.
  now += std::chrono::seconds(3600);  // stale: fetched again
  ASSERT_TRUE(discover(d, provider(issuer)));
  EXPECT_EQ(requests_for("/.well-known/openid-configuration"), 3u);
}

TEST_F(DiscoveryFixture, TemplatedIssuer) {
  // The fixed path segment makes the discovery URL the configured issuer plus the well-known
  // suffix, which is the route on the next line.
  const std::string configured = server_->origin() + "/72f988bf-86f1-41af-91ab-2d7cd011db47/v2.0";
  const std::string well_known = "/72f988bf-86f1-41af-91ab-2d7cd011db47/v2.0/.well-known/openid-configuration";
  server_->on("/keys", Reply::json(*jwks_));
  // The same placeholder written three ways: raw braces, percent-encoded in upper-case hex, and
  // percent-encoded in lower-case hex. Each iteration replaces the route and uses a new Discovery,
  // so no cached entry is reused.
  for (const std::string published : {"/{tenantid}/v2.0", "/%7Btenantid%7D/v2.0", "/%7btenantid%7d/v2.0"}) {
    server_->on(well_known, Reply::json(metadata(server_->origin() + published)));
    Discovery d;
    Result r = discover(d, provider(configured, /*require_match=*/false));
    ASSERT_TRUE(r) << published << ": " << r.error().to_string();
    // The published template is kept in the metadata; it is not swapped for the configured issuer.
    EXPECT_EQ((*r)->issuer, server_->origin() + published);  // kept as published
  }
  EXPECT_EQ(server_->requests().at(0).header("accept"), "application/json");

  // The same published template with the standard check is refused.
  {
    // The route still holds the last published form from the loop (lower-case %7b), which explains
    // the spelling in the expected detail.
    Discovery d;
    Result r = discover(d, provider(configured));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AuthError::Kind::DiscoveryFailed);
    EXPECT_EQ(r.error().detail(), "unexpected issuer `" + server_->origin() + "/%7btenantid%7d/v2.0` (expected `" +
                                      configured + "`)");
  }

  // Templates that do not match: IssuerMismatch, and no key set fetched.
  const std::size_t keys_before = requests_for("/keys");
  // Each of these fails to match the configured issuer. The cases are: an empty placeholder, an
  // extra trailing segment, another port, and the "localhost" host name with a different
  // placeholder name.
  for (const std::string& published : std::vector<std::string>{
           server_->origin() + "/{}/v2.0", server_->origin() + "/{tenantid}/v2.0/extra",
        "https://127.0.0.1:1/{tenantid}/v2.0", "https://localhost:" + std::to_string(server_->port()) + "/{t}/v2.0"}) {
    server_->on(well_known, Reply::json(metadata(published)));
    Discovery d;
    Result r = discover(d, provider(configured, false));
    ASSERT_FALSE(r) << published;
    // The whole error is compared, so an IssuerMismatch carrying any detail would fail here.
    EXPECT_EQ(r.error(), AuthError(AuthError::Kind::IssuerMismatch)) << published << ": " << r.error().to_string();
    EXPECT_EQ(d.cached("corp"), nullptr);
  }
  // The issuer is checked before the key set is fetched, so a mismatch never reaches /keys.
  EXPECT_EQ(requests_for("/keys"), keys_before);
}

TEST_F(DiscoveryFixture, BadMetadataIsRefused) {
  // Built without TLS options; jwks_uri and the redirect target point here to show that neither is
  // followed.
  HttpServer plain;  // plain http: must never be contacted
  plain.on("/keys", Reply::json(*jwks_));
  const std::string o = server_->origin();
  // Same server as o but under another host name, used to test the host allowlist.
  const std::string localhost = "https://localhost:" + std::to_string(server_->port());
  server_->on("/keys", Reply::json(*jwks_));
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> allowlist;
    AuthError::Kind kind;
    std::string detail;
  };
  // One byte more than kMaxDiscoveryBody, the smallest body that must be refused as too large.
  const std::string big(kMaxDiscoveryBody + 1, ' ');
  // Cases with non-https endpoints or hosts off the allowlist yield InvalidProvider. The rest
  // yield DiscoveryFailed: a missing token endpoint, an issuer off by a trailing slash, non-2xx
  // statuses (599 has no reason phrase, and a cut-off body still reports its status), a 302 that
  // is reported rather than followed, parse errors, and an oversized body.
  const Case cases[] = {
      {"plain-http key set", Reply::json(R"({"issuer": ")" + o + R"(", "authorization_endpoint": ")" + o +
                                         R"(/a", "jwks_uri": ")" + plain.url("/keys") + R"(", "token_endpoint": ")" +
                                         o + R"(/t"})"),
       {}, AuthError::Kind::InvalidProvider, "discovered jwks_uri is not https"},
      {"plain-http sign-out", Reply::json(metadata(o, R"(, "end_session_endpoint": "http://127.0.0.1/logout")")), {},
       AuthError::Kind::InvalidProvider, "discovered end_session_endpoint is not https"},
      {"plain-http authorization endpoint",
       Reply::json(R"({"issuer": ")" + o + R"(", "authorization_endpoint": "http://127.0.0.1/a", "jwks_uri": ")" + o +
                   R"(/keys", "token_endpoint": ")" + o + R"(/t"})"),
       {}, AuthError::Kind::InvalidProvider, "discovered authorization_endpoint is not https"},
      {"key set on a host off the allowlist",
       Reply::json(R"({"issuer": ")" + o + R"(", "authorization_endpoint": ")" + o + R"(/a", "jwks_uri": ")" +
                   localhost + R"(/keys", "token_endpoint": ")" + o + R"(/t"})"),
       {"127.0.0.1"}, AuthError::Kind::InvalidProvider, "discovered jwks_uri host is not in the issuer allowlist"},
      {"userinfo off the allowlist", Reply::json(metadata(o, R"(, "userinfo_endpoint": "https://evil.example/me")")),
       {"127.0.0.1"}, AuthError::Kind::InvalidProvider, "discovered userinfo_endpoint host is not in the issuer allowlist"},
      {"no token endpoint", Reply::json(metadata(o, "", /*token=*/false)), {}, AuthError::Kind::DiscoveryFailed,
       "provider metadata has no token_endpoint"},
      {"issuer mismatch", Reply::json(metadata(o + "/")), {}, AuthError::Kind::DiscoveryFailed,
       "unexpected issuer `" + o + "/` (expected `" + o + "`)"},
      {"server error", Reply::text("oops", 500), {}, AuthError::Kind::DiscoveryFailed,
       "discovery returned 500 Internal Server Error"},
      {"server error with a cut-off body", [] { Reply r = Reply::text(std::string(4000, 'x'), 502); r.cut_after = 10; return r; }(),
       {}, AuthError::Kind::DiscoveryFailed, "discovery returned 502 Bad Gateway"},
      {"proxy authentication", Reply::text("", 407), {}, AuthError::Kind::DiscoveryFailed,
       "discovery returned 407 Proxy Authentication Required"},
      {"conflict", Reply::text("", 409), {}, AuthError::Kind::DiscoveryFailed, "discovery returned 409 Conflict"},
      {"unprocessable", Reply::text("", 422), {}, AuthError::Kind::DiscoveryFailed,
       "discovery returned 422 Unprocessable Content"},
      {"legal", Reply::text("", 451), {}, AuthError::Kind::DiscoveryFailed,
       "discovery returned 451 Unavailable For Legal Reasons"},
      {"version", Reply::text("", 505), {}, AuthError::Kind::DiscoveryFailed,
       "discovery returned 505 HTTP Version Not Supported"},
      {"unregistered status", Reply::text("", 599), {}, AuthError::Kind::DiscoveryFailed, "discovery returned 599"},
      {"redirect to plain http", Reply::redirect(plain.url("/.well-known/openid-configuration")), {},
       AuthError::Kind::DiscoveryFailed, "discovery returned 302 Found"},
      {"not JSON", Reply::text("<html><body>Sign in</body></html>"), {}, AuthError::Kind::DiscoveryFailed,
       "could not parse metadata: parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: '<'"},
      {"not an object", Reply::json("[1, 2]"), {}, AuthError::Kind::DiscoveryFailed,
       "could not parse metadata: the metadata is not a JSON object"},
      {"missing jwks_uri", Reply::json(R"({"issuer": ")" + o + R"(", "authorization_endpoint": ")" + o + R"(/a"})"), {},
       AuthError::Kind::DiscoveryFailed, "could not parse metadata: missing field `jwks_uri`"},
      {"too large", Reply::json(big), {}, AuthError::Kind::DiscoveryFailed,
       "the discovery document is larger than 1048576 bytes"},
  };
  // A new Discovery per case, so a success or cache entry from one case cannot hide a failure in
  // the next.
  for (const Case& c : cases) {
    server_->on("/.well-known/openid-configuration", c.reply);
    Discovery d;
    Result r = discover(d, provider(o), c.allowlist);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r.error().detail(), c.detail) << c.name;
    EXPECT_EQ(d.cached("corp"), nullptr) << c.name;
  }
  // Nothing reached the plain-http server: neither the insecure jwks_uri nor the redirect target
  // was contacted.
  EXPECT_EQ(plain.requests().size(), 0u);
  EXPECT_EQ(requests_for("/keys"), 0u);  // nothing published was contacted before it passed
}

// A refusal is reported as soon as its head arrives, standard and templated
// discovery alike: a body that then stalls is never awaited (the client's own
// limit is 30 s; the test gives up after 10).
TEST_F(DiscoveryFixture, RefusalWithAStalledBodyIsReportedFromItsHead) {
  const std::string o = server_->origin();
  // stall_after = 0 sends the 503 head and then withholds the whole body.
  const Reply stalled{.status = 503, .body = std::string(1000, 'x'), .stall_after = 0};
  // true runs the standard issuer check and false runs the templated path; both must fail fast.
  for (const bool require_match : {true, false}) {
    SCOPED_TRACE(require_match);
    server_->on("/.well-known/openid-configuration", stalled);
    const AuthProvider p = provider(o, require_match);
    const std::vector<std::string> allowlist;
    Discovery d;
    // The outer expected is empty if the 10 s timeout fires first, and the inner one holds the
    // discovery result.
    auto r = run(infra::rt::timeout(std::chrono::seconds(10), d.metadata_for(p, allowlist, **http_)));
    ASSERT_TRUE(r) << "the refusal was held until the body's time limit";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), AuthError::discovery_failed("discovery returned 503 Service Unavailable"));

    // The same Discovery is reused; the failed call above cached nothing, so this call fetches
    // again. This time the metadata is good and the key set's body stalls after 10 bytes.
    server_->on("/.well-known/openid-configuration", Reply::json(metadata(o)));
    server_->on("/keys", Reply{.status = 451, .body = std::string(1000, 'x'), .stall_after = 10});
    auto keys = run(infra::rt::timeout(std::chrono::seconds(10), d.metadata_for(p, allowlist, **http_)));
    ASSERT_TRUE(keys) << "the refusal was held until the body's time limit";
    ASSERT_FALSE(*keys);
    EXPECT_EQ(keys->error(), AuthError::discovery_failed("key set request returned 451 Unavailable For Legal Reasons"));
  }
}

// Each case serves good metadata, so the failure comes from the key set request alone.
TEST_F(DiscoveryFixture, KeySetFailures) {
  const std::string o = server_->origin();
  server_->on("/.well-known/openid-configuration", Reply::json(metadata(o)));
  struct Case {
    Reply reply;
    std::string detail;
  };
  const Case cases[] = {
      {Reply::text("gone", 404), "key set request returned 404 Not Found"},
      {Reply::text("not json"), "could not parse key set: parse error at line 1, column 2: syntax error while parsing "
                                "value - invalid literal; last read: 'no'"},
      {Reply::json(R"({"keys": "none"})"), "could not parse key set: the key set has no `keys` array"},
  };
  for (const Case& c : cases) {
    server_->on("/keys", c.reply);
    Discovery d;
    Result r = discover(d, provider(o));
    ASSERT_FALSE(r) << c.detail;
    // The whole error is compared, so both kind and detail must match.
    EXPECT_EQ(r.error(), AuthError::discovery_failed(c.detail));
  }
}

TEST_F(DiscoveryFixture, ConfigurationAndTransportFailures) {
  Discovery d;
  AuthProvider no_issuer = provider("");
  // Resetting the optional gives a provider with no issuer at all, which differs from an empty
  // string.
  no_issuer.issuer.reset();
  EXPECT_EQ(discover(d, no_issuer).error(), AuthError::invalid_provider("no issuer"));
  // An http issuer is refused as a configuration error, with the scheme and URL named.
  EXPECT_EQ(discover(d, provider("http://127.0.0.1:1")).error(),
            AuthError::invalid_provider("endpoints must use https, got `http` in http://127.0.0.1:1"));

  testsupport::ClosedPort closed;
  // Nothing answers on this port, so the failure comes from the transport rather than from HTTP.
  Result refused = discover(d, provider("https://127.0.0.1:" + std::to_string(closed.port())));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AuthError::Kind::DiscoveryFailed);
  EXPECT_FALSE(refused.error().detail().empty());
  // The transport error is summarised to at most 164 characters.
  EXPECT_LE(refused.error().detail().size(), 164u);  // summarised: one short line

  // A server whose certificate our trust store does not know.
  HttpServer rogue(tls(testsupport::Pki::shared().untrusted_server()));
  rogue.on("/.well-known/openid-configuration", Reply::json(metadata(rogue.origin())));
  Result untrusted = discover(d, provider(rogue.origin()));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), AuthError::Kind::DiscoveryFailed);
  // The TLS handshake fails before any HTTP request is sent, so the rogue server records nothing.
  EXPECT_EQ(rogue.requests().size(), 0u);
}

}  // namespace
