// Sign-in end to end with real peers only: the test OpenID provider
// (tests/oidc, oidc-provider over TLS on loopback), headless Chromium as the
// default browser (reached through xdg-open and $BROWSER, driven by
// playwright), and gnome-keyring's Secret Service. Run it through
// e2e_session.sh, which provides the session bus, the keyring and the browser.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "api/auth/manager.hpp"
#include "api/providers/registry.hpp"
#include "infra/http.hpp"
#include "infra/keystore.hpp"
#include "oidc/op_process.hpp"
#include "providers/log_capture.hpp"
#include "rt_run.hpp"
#include "support/pki.hpp"

using namespace std::chrono_literals;
using namespace api::auth;
using api::providers::AuthProvider;
using error::AuthError;
using K = AuthError::Kind;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Reads the whole file; a file that cannot be opened yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// All tests share one set of fixtures: the OP process, the trusted CA, an HTTP client and the
// browser directory. They are held as static pointers, created in SetUpTestSuite and deleted in
// TearDownTestSuite. The environment variables tell the browser driver which server certificate to
// trust, where to read its control file and where to append its reports.
class SignIn : public ::testing::Test {
 protected:
  // The log capture is set up first, and the CA trust is in place before the OP process starts and
  // the HTTP client is built.
  static void SetUpTestSuite() {
    test_support_log::log_file();  // our events go to a file the tests read
    const auto& pki = testsupport::Pki::shared();
    trust_ = new testsupport::TrustCa(pki);
    op_ = new oidctest::OpProcess(pki.server());
    auto http = infra::http::build_client();
    // An ASSERT inside a static setup function only returns from it, so the later pointers stay
    // null when the client cannot be built.
    ASSERT_TRUE(http);
    http_ = new std::shared_ptr<infra::http::Client>(*http);
    dir_ = new fs::path(op_->state_dir() / "browser");
    fs::create_directories(*dir_);
    ::setenv("QV_BROWSER_SERVER_CERT", pki.server().cert.c_str(), 1);
    ::setenv("QV_BROWSER_CONTROL", (*dir_ / "control.json").c_str(), 1);
    ::setenv("QV_BROWSER_REPORT", (*dir_ / "report.jsonl").c_str(), 1);
    ASSERT_NE(std::getenv("BROWSER"), nullptr) << "run this test through e2e_session.sh";
  }
  static void TearDownTestSuite() {
    delete op_;
    delete http_;
    delete trust_;
    delete dir_;
  }
  // Before each test the OP's lab config is reset: no faults, no ID-token tampering and 600 s
  // token lifetimes. The keyring entry is then deleted and the log drained, so each test sees only
  // its own events and stored session.
  void SetUp() override {
    lab("config", R"({"faults":[],"idTokenTamper":null,"ttl":{"AccessToken":600,"IdToken":600},
                      "rotateRefreshToken":"default","autoLogin":null,"autoConsent":false})");
    auto cleared = infra::keystore::CredentialStore(infra::keystore::system_backend()).delete_blocking();
    ASSERT_TRUE(cleared) << cleared.error().to_string();
    test_support_log::take_log();
  }

  // Posts a JSON body to the OP's /__lab/ control path, with the answer capped at 1 << 20 bytes (1
  // MiB). Parsing has exceptions turned off, so an unparsable body gives a discarded json value
  // and a failed request gives null.
  static json lab(const std::string& what, const std::string& body) {
    infra::http::Request request;
    request.method = infra::http::Method::Post;
    request.url = op_->issuer() + "/__lab/" + what;
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body;
    auto answer = authtest::run((*http_)->send(std::move(request), 1 << 20));
    EXPECT_TRUE(answer && answer->status == 200) << what;
    return answer ? json::parse(answer->body, nullptr, false) : json();
  }

  // What the "user" does in the browser at the next sign-in.
  static void browser(json control) {
    std::ofstream(*dir_ / "control.json") << control.dump();
    fs::remove(*dir_ / "report.jsonl");
    fs::remove(*dir_ / "report.jsonl.release");
  }
  // The report holds one JSON object per line. A missing file gives an empty list, but a malformed
  // line makes json::parse throw.
  static std::vector<json> reports() {
    std::vector<json> out;
    std::ifstream in(*dir_ / "report.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Polls the report file every 50 ms until the event shows up or the limit passes.
  static bool wait_for_report(const std::string& event, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const json& r : reports()) {
        if (r.value("event", "") == event) return true;
      }
      // The driver writes its report from another process; there is nothing to wait on but the file.
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Builds an OpenID Connect provider whose issuer is the OP, with the openid, profile and email
  // scopes. Passing a secret makes it a confidential client.
  static AuthProvider oidc(const std::string& id, const std::string& client, std::optional<std::string> secret = {}) {
    AuthProvider p;
    p.id = id;
    p.display_name = id;
    p.issuer = op_->issuer();
    p.client_id = client;
    p.client_secret = std::move(secret);
    p.scopes = {"openid", "profile", "email"};
    return p;
  }
  // The plain OAuth2 provider has no issuer. It names its endpoints directly, and identity_mapping
  // reads the id, name and email fields from userinfo.
  static AuthProvider oauth2() {
    AuthProvider p;
    p.id = "plain";
    p.display_name = "Plain OAuth";
    p.type = api::providers::ProviderType::OAuth2;
    p.client_id = "vpn-oauth2";
    p.scopes = {"profile", "email"};
    p.authorization_endpoint = op_->issuer() + "/auth";
    p.token_endpoint = op_->issuer() + "/token";
    p.userinfo_endpoint = op_->issuer() + "/oauth2/userinfo";
    p.identity_mapping = {"id", "name", "email"};
    return p;
  }
  static std::shared_ptr<AuthManager> manager(std::vector<AuthProvider> providers) {
    api::providers::ProvidersFile file;
    file.providers = std::move(providers);
    file.issuer_allowlist = {"127.0.0.1"};
    auto registry = api::providers::ProviderRegistry::from_file(file);
    EXPECT_TRUE(registry) << registry.error().to_string();
    auto m = AuthManager::create(std::move(*registry));
    EXPECT_TRUE(m);
    return *m;
  }
  // Reads the keyring entry directly, not through the manager. It gives nullopt when there is no
  // entry or the text does not parse as a StoredSession.
  static std::optional<StoredSession> stored() {
    auto text = infra::keystore::CredentialStore(infra::keystore::system_backend()).load_blocking();
    EXPECT_TRUE(text) << text.error().to_string();
    if (!text || !*text) return std::nullopt;
    auto parsed = StoredSession::from_json(**text);
    return parsed ? std::optional(*parsed) : std::nullopt;
  }
  // A full sign-in through the browser; returns the manager's result.
  static std::expected<void, AuthError> sign_in(AuthManager& m, const std::string& provider, json control = json::object()) {
    browser(std::move(control));
    return authtest::run(m.login(provider));
  }

  inline static testsupport::TrustCa* trust_ = nullptr;
  inline static oidctest::OpProcess* op_ = nullptr;
  inline static std::shared_ptr<infra::http::Client>* http_ = nullptr;
  inline static fs::path* dir_ = nullptr;
};

TEST_F(SignIn, EachAllowedAlgorithmSignsInStoresAndSignsOut) {
  // Each pass uses a client id suffixed with the algorithm, such as vpn-native-RS256, and a fresh
  // manager.
  for (const char* alg : {"RS256", "PS256", "EdDSA"}) {
    auto m = manager({oidc("corp", std::string("vpn-native-") + alg)});
    const auto result = sign_in(*m, "corp", {{"user", "alice"}});
    ASSERT_TRUE(result) << alg << ": " << result.error().to_string() << "\n" << slurp(*dir_ / "report.jsonl.log");
    const auto user = m->current_user();
    ASSERT_TRUE(user) << alg;
    EXPECT_EQ(user->subject, "alice");
    EXPECT_EQ(user->issuer, op_->issuer());
    EXPECT_EQ(user->display_name, "Test User alice");
    EXPECT_EQ(user->email, "alice@example.test");
    const auto token = authtest::run(m->access_token());
    ASSERT_TRUE(token);
    EXPECT_FALSE(token->empty());
    const auto id = authtest::run(m->id_token());
    ASSERT_TRUE(id);
    // A compact JWT has three parts separated by dots, so it contains exactly two dots.
    EXPECT_EQ(std::count(id->begin(), id->end(), '.'), 2);
    EXPECT_EQ(m->provider_sign_out_url(), op_->issuer() + "/session/end");

    // The keyring holds the session: identity and a refresh token, nothing else.
    const auto kept = stored();
    ASSERT_TRUE(kept) << alg;
    EXPECT_EQ(kept->provider_id, "corp");
    EXPECT_EQ(kept->subject, "alice");
    EXPECT_FALSE(kept->refresh_token.empty());

    // Logout must clear the state, the keyring entry and the provider sign-out URL together.
    authtest::run(m->logout());
    EXPECT_EQ(m->state(), AuthState(state::SignedOut{}));
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(m->provider_sign_out_url(), std::nullopt);
    // take_log returns the captured log and clears it. Every milestone of the sign-in must appear,
    // while the access token and any "code=" must not.
    const std::string log = test_support_log::take_log();
    for (const char* milestone : {"auth.callback_listener_bound", "auth.started", "auth.browser_opened",
                                  "auth.callback_received", "auth.state_validated", "auth.token_exchange_completed",
                                  "auth.identity_validated", "auth.session_created", "auth.logout"}) {
      EXPECT_NE(log.find(milestone), std::string::npos) << alg << " " << milestone;
    }
    // Codes, tokens and verifiers never reach the log.
    EXPECT_EQ(log.find(*token), std::string::npos);
    EXPECT_EQ(log.find("code="), std::string::npos);
  }
}

// Two confidential clients with their own secrets each sign in, refresh and log out. The plain
// OAuth2 provider then signs in through userinfo: its issuer is the userinfo origin, the subject
// is numeric, id_token() fails with a RefreshFailed error because no ID token is issued, and a
// refresh keeps the same user.
TEST_F(SignIn, ConfidentialClientsAndPlainOAuth) {
  auto m = manager({oidc("basic", "vpn-confidential", "lab-secret-basic"),
                    oidc("post", "vpn-confidential-post", "lab-secret-post"), oauth2()});
  for (const char* id : {"basic", "post"}) {
    const auto result = sign_in(*m, id, {{"user", "carol"}});
    ASSERT_TRUE(result) << id << ": " << result.error().to_string();
    EXPECT_EQ(m->current_user()->provider_id, id);
    EXPECT_TRUE(authtest::run(m->refresh_now())) << id;
    authtest::run(m->logout());
  }
  const auto result = sign_in(*m, "plain", {{"user", "dave"}});
  ASSERT_TRUE(result) << result.error().to_string();
  const auto user = m->current_user();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->issuer, op_->issuer());  // the userinfo endpoint's origin
  EXPECT_FALSE(user->subject.empty());
  EXPECT_EQ(user->subject.find_first_not_of("0123456789"), std::string::npos);  // a numeric id
  EXPECT_EQ(user->display_name, "Test User dave");
  EXPECT_EQ(authtest::run(m->id_token()).error(), AuthError::refresh_failed("this provider issues no ID token"));
  EXPECT_EQ(m->provider_sign_out_url(), std::nullopt);
  ASSERT_TRUE(authtest::run(m->refresh_now()));
  EXPECT_EQ(m->current_user(), user);
  authtest::run(m->logout());
}

// Denied consent ends as ProviderDenied with an Error{Denied} state. dismiss_error clears it
// before the next attempt. A forged state gives StateMismatch and an Error{Verification} state.
TEST_F(SignIn, DeniedConsentAndForgedOrReplayedCallbacks) {
  auto m = manager({oidc("corp", "vpn-native")});
  auto denied = sign_in(*m, "corp", {{"consent", "deny"}});
  EXPECT_EQ(denied.error().kind(), K::ProviderDenied);
  EXPECT_EQ(m->state(), AuthState(state::Error{AuthFailure::Denied}));
  m->dismiss_error();

  auto forged = sign_in(*m, "corp", {{"state", "forged-state-value"}});
  EXPECT_EQ(forged.error().kind(), K::StateMismatch);
  EXPECT_EQ(m->state(), AuthState(state::Error{AuthFailure::Verification}));

  // A good sign-in, then its callback URL replayed into the next login.
  ASSERT_TRUE(sign_in(*m, "corp"));
  std::string callback;
  for (const json& r : reports()) {
    if (r.value("event", "") == "done") callback = r.value("url", "");
  }
  ASSERT_NE(callback.find("code="), std::string::npos);
  authtest::run(m->logout());
  auto replayed = sign_in(*m, "corp", {{"replay", callback}});
  EXPECT_EQ(replayed.error().kind(), K::StateMismatch);
  const std::string log = test_support_log::take_log();
  EXPECT_NE(log.find("auth.callback_denied"), std::string::npos);
  EXPECT_NE(log.find("auth.callback_rejected: state mismatch"), std::string::npos);
  // The code part of the replayed URL must never reach the log.
  EXPECT_EQ(log.find(callback.substr(callback.find("code="))), std::string::npos);
}

// "stall" keeps the browser page open, so the login stays in WaitingForBrowser. authtest::start
// runs it in the background while the test waits for the driver's "opened" report.
TEST_F(SignIn, CancelWhileTheBrowserIsOpen) {
  auto m = manager({oidc("corp", "vpn-native")});
  browser({{"stall", true}});
  auto login = authtest::start(m->login("corp"));
  ASSERT_TRUE(wait_for_report("opened"));
  EXPECT_EQ(m->state(), AuthState(state::WaitingForBrowser{"corp"}));
  // A second login while one runs is refused at once and changes nothing.
  EXPECT_EQ(authtest::run(m->login("corp")).error().kind(), K::LoginInProgress);
  EXPECT_EQ(m->state(), AuthState(state::WaitingForBrowser{"corp"}));
  // Cancel makes the running login return Cancelled and leaves SignedOut. The release file then
  // lets the stalled driver finish.
  authtest::run(m->cancel());
  EXPECT_EQ(login.get().error().kind(), K::Cancelled);
  EXPECT_EQ(m->state(), AuthState(state::SignedOut{}));
  std::ofstream(*dir_ / "report.jsonl.release") << "go";
  EXPECT_NE(test_support_log::take_log().find("auth.cancelled"), std::string::npos);
}

// ES256 and HS256 ID tokens are refused as IdTokenInvalid. The tamper rows change one claim in the
// next issued ID token only (count 1). Every refusal must leave Error{Verification} and nothing in
// the keyring.
TEST_F(SignIn, RefusedIdTokens) {
  struct Row {
    const char* name;
    AuthProvider provider;
    json tamper;
    K kind;
  };
  const Row rows[] = {
      {"ES256", oidc("es", "vpn-native-ES256"), nullptr, K::IdTokenInvalid},
      {"HS256", oidc("hs", "vpn-confidential-HS256", "lab-secret-hs256-0123456789abcdef0123456789abcdef"), nullptr,
       K::IdTokenInvalid},
      {"audience", oidc("corp", "vpn-native"), {{"aud", "someone-else"}}, K::AudienceMismatch},
      {"nonce", oidc("corp", "vpn-native"), {{"nonce", "not-the-login-nonce"}}, K::NonceMismatch},
      {"expired", oidc("corp", "vpn-native"), {{"exp", "past"}}, K::TokenExpired},
  };
  for (const Row& r : rows) {
    auto m = manager({r.provider});
    if (!r.tamper.is_null()) lab("config", json{{"idTokenTamper", {{"claims", r.tamper}, {"count", 1}}}}.dump());
    const auto result = sign_in(*m, r.provider.id);
    ASSERT_FALSE(result) << r.name;
    EXPECT_EQ(result.error().kind(), r.kind) << r.name << ": " << result.error().to_string();
    EXPECT_EQ(m->state(), AuthState(state::Error{AuthFailure::Verification})) << r.name;
    EXPECT_EQ(stored(), std::nullopt) << r.name;
  }
}

// The first manager's scope ends after sign-in, standing in for a restart. One 503 on discovery
// and one on the token endpoint make the next restore leave the user signed out while the stored
// entry and its refresh token stay untouched. With the faults cleared, a restore refreshes and
// saves the rotated refresh token.
TEST_F(SignIn, RestartRestoresTheStoredSessionByRefresh) {
  std::string first_refresh;
  {
    auto m = manager({oidc("corp", "vpn-native-PS256")});
    ASSERT_TRUE(sign_in(*m, "corp", {{"user", "erin"}}));
    first_refresh = stored()->refresh_token;
  }
  // Provider down at the next start: the entry stays for the start after.
  lab("config", R"({"faults":[{"path":"/.well-known/openid-configuration","status":503,"count":1},
                              {"path":"/token","status":503,"error":"temporarily_unavailable","count":1}]})");
  {
    auto m = manager({oidc("corp", "vpn-native-PS256")});
    authtest::run(m->restore_session());
    EXPECT_EQ(m->state(), AuthState(state::SignedOut{}));
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->refresh_token, first_refresh);
    EXPECT_NE(test_support_log::take_log().find("stored session renewal temporarily unavailable"), std::string::npos);
  }
  lab("config", R"({"faults":[]})");
  auto m = manager({oidc("corp", "vpn-native-PS256")});
  authtest::run(m->restore_session());
  ASSERT_TRUE(m->current_user()) << test_support_log::take_log();
  EXPECT_EQ(m->current_user()->subject, "erin");
  EXPECT_TRUE(authtest::run(m->access_token()));
  EXPECT_NE(stored()->refresh_token, first_refresh);  // the rotated token was saved
  EXPECT_EQ(m->provider_sign_out_url(), op_->issuer() + "/session/end");
}

// After the OP rotates its keys, the refreshed ID token fails validation against the cached keys.
// Discovery runs again and the refresh still succeeds. Revoking the stored refresh token then
// makes the next refresh fail with invalid_grant, which signs the user out and deletes the keyring
// entry.
TEST_F(SignIn, KeyRotationRefetchesKeysAndInvalidGrantSignsOut) {
  auto m = manager({oidc("corp", "vpn-native")});
  ASSERT_TRUE(sign_in(*m, "corp", {{"user", "frank"}}));
  lab("rotate-keys", "{}");
  test_support_log::take_log();
  const auto renewed = authtest::run(m->refresh_now());
  ASSERT_TRUE(renewed) << renewed.error().to_string();
  const std::string log = test_support_log::take_log();
  EXPECT_NE(log.find("refresh failed ID token validation"), std::string::npos);
  EXPECT_NE(log.find("auth.discovery_completed"), std::string::npos);
  EXPECT_TRUE(m->current_user());

  // Revoke the stored refresh token at the provider: the next refresh is refused with invalid_grant.
  infra::http::Request revoke;
  revoke.method = infra::http::Method::Post;
  revoke.url = op_->issuer() + "/token/revocation";
  revoke.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  revoke.body = "client_id=vpn-native&token_type_hint=refresh_token&token=" + stored()->refresh_token;
  auto revoked = authtest::run((*http_)->send(std::move(revoke), 4096));
  ASSERT_TRUE(revoked && revoked->status == 200);
  const auto refused = authtest::run(m->refresh_now());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::RefreshFailed);
  EXPECT_NE(refused.error().detail().find("invalid_grant"), std::string::npos);
  EXPECT_EQ(m->state(), AuthState(state::SignedOut{}));
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(SignIn, ConcurrentCallersShareOneRefresh) {
  auto m = manager({oidc("corp", "vpn-native")});
  // An access-token lifetime of 30 s falls inside the 60 s margin, so the first access_token call
  // must refresh. The lifetime is set back to 600 s so that the refreshed token is fresh.
  lab("config", R"({"ttl":{"AccessToken":30}})");  // within the 60 s margin: refresh on first use
  ASSERT_TRUE(sign_in(*m, "corp"));
  lab("config", R"({"ttl":{"AccessToken":600}})");
  const std::string before = *authtest::run(m->id_token());
  test_support_log::take_log();
  std::vector<std::future<std::expected<std::string, AuthError>>> callers;
  // Eight concurrent callers must all get the same token, and the log must show exactly one
  // auth.refresh_completed.
  for (int i = 0; i < 8; ++i) callers.push_back(authtest::start(m->access_token()));
  std::set<std::string> tokens;
  for (auto& c : callers) {
    auto t = c.get();
    ASSERT_TRUE(t) << t.error().to_string();
    tokens.insert(*t);
  }
  EXPECT_EQ(tokens.size(), 1u);
  const std::string log = test_support_log::take_log();
  std::size_t refreshes = 0;
  // Each search starts one character past the last match, so every occurrence is counted once.
  for (std::size_t at = log.find("auth.refresh_completed"); at != std::string::npos;
       at = log.find("auth.refresh_completed", at + 1)) {
    ++refreshes;
  }
  EXPECT_EQ(refreshes, 1u);
  // The token from the shared refresh is now fresh, so a later call returns it without another
  // refresh.
  EXPECT_EQ(*authtest::run(m->access_token()), *tokens.begin());  // fresh now: no refresh
}

}  // namespace
