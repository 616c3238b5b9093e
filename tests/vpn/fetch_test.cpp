// The profile and usage requests against a real HTTPS server on 127.0.0.1
// with a throwaway CA, driven by tables of answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "infra/log.hpp"
#include "samples.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"
#include "support/run.hpp"
#include "vpn/service.hpp"
#include "vpn/usage.hpp"

using testsupport::HttpServer;
using testsupport::Reply;
using vpn::VpnError;

namespace {

// The distinctive text lets the log file be searched for the token.
const std::string kToken = "tok-Secret-4711";
using vpntest::profile_text;

// Wraps profile text in a JSON object under the key the service answers with.
std::string profile_json(const std::string& text) { return nlohmann::json{{"config_asignada", text}}.dump(); }

// JSON padded with trailing white space to exactly `size` bytes.
std::string padded(std::string json, std::size_t size) {
  // Shorter JSON is padded to the size; longer JSON is returned unchanged.
  if (json.size() < size) json.append(size - json.size(), ' ');
  return json;
}

using vpntest::alice;

using testsupport::run;

// Every log event of the run goes to a file, so the tests can show that the
// token never reaches a log.
class LogCapture : public ::testing::Environment {
 public:
  // The directory comes from QV_TEST_TMP, or else the system temp directory. The pid in the name
  // keeps concurrent runs apart, mode 0600 limits access, and the "trace" filter records every
  // level. If open fails, no sink is installed and text() reads empty.
  void SetUp() override {
    const char* base = std::getenv("QV_TEST_TMP");
    std::filesystem::path dir = base ? base : std::filesystem::temp_directory_path().string();
    std::filesystem::create_directories(dir);
    path = dir / ("fetch-log-" + std::to_string(::getpid()) + ".txt");
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) infra::log::install_fd(fd, infra::log::Filter::parse("trace").value());
  }
  // Removal errors go into ec and are ignored, so a missing file cannot fail teardown.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  // Rereads the whole file on every call.
  static std::string text() {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static inline std::filesystem::path path;
  static inline int fd = -1;
};

// Registering at static initialisation makes the capture start before any test. gtest takes
// ownership of the environment.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogCapture);

class Fetch : public ::testing::Test {
 protected:
  Fetch() : trust_(testsupport::Pki::shared()), server_({.tls = testsupport::Pki::shared().server()}) {}

  // The query and the two configured headers are what the request tests look for on the wire.
  vpn::ConfigService service(const std::string& path = "/api/vpn/config?tenant=7") {
    api::providers::ConfigServiceEntry e;
    e.provider = "corp";
    e.url = server_.url(path);
    e.headers = {{"X-Tenant", "seven"}, {"Accept", "application/json"}};
    auto s = vpn::ConfigService::from_entry(e);
    EXPECT_TRUE(s) << s.error();
    return *s;
  }

  std::expected<std::string, VpnError> fetch_profile() {
    return run(vpn::service::fetch(service(), kToken, alice()));
  }
  std::expected<vpn::Usage, VpnError> fetch_usage() { return run(vpn::usage::fetch(service(), kToken)); }

  testsupport::TrustCa trust_;
  HttpServer server_;
};

}  // namespace

TEST_F(Fetch, ProfileRequestCarriesTokenAndHeaders) {
  server_.on("/api/vpn/config", Reply::json(profile_json("\n" + profile_text() + "\n")));
  auto r = fetch_profile();
  ASSERT_TRUE(r) << r.error().to_text();
  EXPECT_EQ(*r, profile_text());

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/vpn/config?tenant=7");
  // The token travels only as a bearer credential.
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + kToken);
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("x-tenant"), "seven");
  // The configured headers follow Authorization, in name order.
  std::vector<std::string> names;
  for (const auto& [name, value] : seen[0].headers) {
    std::string lower;
    // Header names are compared in lower case, because the wire may change their case.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "authorization" || lower == "accept" || lower == "x-tenant") names.push_back(lower);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"authorization", "accept", "x-tenant"}));
}

// A header the entry accepts is one the HTTP client sends: none of them can
// turn every fetch into "the service did not answer".
TEST_F(Fetch, EveryHeaderTheEntryAcceptsIsSent) {
  server_.on("/api/vpn/config", Reply::json(profile_json(profile_text())));
  // The list mixes framing and hop-by-hop headers, Host, Authorization and User-Agent with
  // ordinary ones. from_entry must either refuse each with a message ending "cannot be
  // configured", or accept it and then still let the fetch succeed.
  for (const char* name : {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Proxy-Connection",
                           "TE", "Trailer", "Upgrade", "Host", "Authorization", "X-Tenant", "Accept", "User-Agent",
                           "Cache-Control"}) {
    SCOPED_TRACE(name);
    api::providers::ConfigServiceEntry e;
    e.provider = "corp";
    e.url = server_.url("/api/vpn/config");
    e.headers = {{name, "1"}};
    auto s = vpn::ConfigService::from_entry(e);
    if (!s) {
      EXPECT_TRUE(s.error().ends_with("cannot be configured")) << s.error();
      continue;
    }
    auto r = run(vpn::service::fetch(*s, kToken, alice()));
    EXPECT_TRUE(r) << r.error().to_text();
  }
}

TEST_F(Fetch, ProfileAnswersTable) {
  struct Row {
    const char* what;
    Reply reply;
    VpnError error;
  };
  // Mapping rules: 429 means rate-limited, and 401 means sign-in rejected whatever the reason. A
  // 403 with a JSON reason means not provisioned; plain text means rejected. A 500 naming
  // AUTHENTICATION means rejected; otherwise its message, newline turned to a space, is the
  // detail, and an empty body falls back to the status. On a 200, a quota reason sets the monthly
  // flag, a blank profile means not provisioned, a foreign owner line means wrong account, and a
  // profile without a [Peer] section is invalid.
  const std::vector<Row> rows = {
      {"429", Reply::json(R"({"reason":"access_denied"})", 429), VpnError::rate_limited()},
      {"401", Reply::json(R"({"reason":"quota"})", 401), VpnError::sign_in_rejected()},
      {"403 with reason", Reply::json(R"({"reason":"access_denied"})", 403), VpnError::not_provisioned()},
      {"403 plain", Reply::text("forbidden", 403), VpnError::sign_in_rejected()},
      {"500 authentication", Reply::json(R"({"message":"AUTHENTICATION expired"})", 500),
       VpnError::sign_in_rejected()},
      {"302", Reply::redirect("/elsewhere"),
       VpnError::service("the service redirected (HTTP 302), which is not followed")},
      {"500 message", Reply::json(R"({"message":"backend\ndown"})", 500), VpnError::service("backend down")},
      {"500 empty", Reply::text("", 500), VpnError::service("HTTP 500")},
      {"200 quota", Reply::json(R"({"reason":"quota","quota_period":"monthly"})"),
       VpnError::quota_reached({std::nullopt, false, true, std::nullopt})},
      {"200 blank profile", Reply::json(R"({"config_asignada":"  \n "})"), VpnError::not_provisioned()},
      {"200 html", Reply::text("<html>ok</html>"),
       VpnError::service("the service answered with something that is not JSON")},
      {"200 other owner",
       Reply::json(profile_json("#!owner = corp|https://login.example|mallory\n" + profile_text())),
       VpnError::wrong_account()},
      {"200 broken profile", Reply::json(profile_json("[Interface]\n")),
       VpnError::invalid_profile("no [Peer] section")},
  };
  // The redirect target would serve a valid profile, so following the redirect would turn the 302
  // row into a success.
  server_.on("/elsewhere", Reply::json(profile_json(profile_text())));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    server_.on("/api/vpn/config", row.reply);
    auto r = fetch_profile();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.error) << r.error().to_text();
  }
  for (const auto& req : server_.requests()) EXPECT_NE(req.path(), "/elsewhere");  // never followed
}

TEST_F(Fetch, ProfileSizeLimitWhileReading) {
  using Framing = Reply::Framing;
  // Exactly kMaxServiceBody bytes are accepted and one more is refused. All three framings are
  // tried, so the limit holds while reading, not only against an announced length.
  const std::string at_limit = padded(profile_json(profile_text()), vpn::kMaxServiceBody);
  const std::string over = at_limit + " ";
  const VpnError too_large = VpnError::service("the response was too large");
  for (Framing framing : {Framing::ContentLength, Framing::Chunked, Framing::UntilClose}) {
    SCOPED_TRACE(static_cast<int>(framing));
    Reply ok = Reply::json(at_limit);
    ok.framing = framing;
    server_.on("/api/vpn/config", ok);
    auto r = fetch_profile();
    EXPECT_TRUE(r) << r.error().to_text();

    Reply big = Reply::json(over);
    big.framing = framing;
    server_.on("/api/vpn/config", big);
    r = fetch_profile();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), too_large);

    // The size limit is applied before the status is considered.
    big.status = 500;  // whatever the status
    server_.on("/api/vpn/config", big);
    r = fetch_profile();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), too_large);
  }
  // A server that would send far more is stopped early, not read to the end.
  Reply huge = Reply::json(std::string(64 << 20, ' '));
  huge.framing = Framing::Chunked;
  huge.chunk_size = 65536;
  server_.on("/api/vpn/config", huge);
  auto r = fetch_profile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), too_large);
}

TEST_F(Fetch, ProfileCutOffAndNoAnswer) {
  Reply cut = Reply::json(profile_json(profile_text()));
  // Only the first 20 bytes are sent, so the JSON never completes.
  cut.cut_after = 20;
  server_.on("/api/vpn/config", cut);
  auto r = fetch_profile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VpnError::service("the response was cut off"));

  // Nothing listens on this port, so the connection fails before any HTTP takes place.
  testsupport::ClosedPort closed;
  api::providers::ConfigServiceEntry e;
  e.provider = "corp";
  e.url = "https://127.0.0.1:" + std::to_string(closed.port()) + "/vpn/config";
  auto s = vpn::ConfigService::from_entry(e).value();
  r = run(vpn::service::fetch(s, kToken, alice()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VpnError::service("the service did not answer"));

  // An untrusted certificate is no answer either.
  HttpServer rogue({.tls = testsupport::Pki::shared().untrusted_server()});
  rogue.on("/vpn/config", Reply::json(profile_json(profile_text())));
  e.url = rogue.url("/vpn/config");
  r = run(vpn::service::fetch(vpn::ConfigService::from_entry(e).value(), kToken, alice()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VpnError::service("the service did not answer"));
  EXPECT_EQ(rogue.requests().size(), 0u);
}

TEST_F(Fetch, UsageAnswersTable) {
  using Framing = Reply::Framing;
  // Daily usage has used, limit and resets_at; monthly has only used, which still counts as
  // complete.
  const std::string good = R"({"daily":{"used":1,"limit":10,"resets_at":1},"monthly":{"used":2}})";
  struct Row {
    const char* what;
    Reply reply;
    std::optional<VpnError> error;  // nullopt: a usage record
  };
  // Usage allows 4096 bytes. With 1000-byte chunks, the 4097-byte body crosses the limit inside
  // its fifth chunk.
  Reply chunked_limit = Reply::json(padded(good, 4096));
  chunked_limit.framing = Framing::Chunked;
  chunked_limit.chunk_size = 1000;
  Reply chunked_over = Reply::json(padded(good, 4097));
  chunked_over.framing = Framing::Chunked;
  chunked_over.chunk_size = 1000;
  Reply cut = Reply::json(padded(good, 2000));
  cut.cut_after = 100;
  // The 503 is reported from the status even though the body is cut off, unlike the 200 that is
  // cut off.
  Reply refused_cut = Reply::text(std::string(2000, 'x'), 503);
  refused_cut.cut_after = 100;
  const std::vector<Row> rows = {
      {"ok", Reply::json(good), std::nullopt},
      {"exactly 4096", Reply::json(padded(good, 4096)), std::nullopt},
      {"4096 chunked", chunked_limit, std::nullopt},
      {"4097", Reply::json(padded(good, 4097)), VpnError::service("the usage response was too large")},
      {"4097 chunked", chunked_over, VpnError::service("the usage response was too large")},
      {"404", Reply::text("no", 404), VpnError::service("usage: HTTP 404")},
      {"302", Reply::redirect("/elsewhere"), VpnError::service("usage: HTTP 302")},
      {"cut", cut, VpnError::service("the usage response was cut off")},
      {"503 cut off", refused_cut, VpnError::service("usage: HTTP 503")},
      {"not json", Reply::text("{daily"), VpnError::service("the usage response was not JSON")},
      {"incomplete", Reply::json(R"({"daily":{}})"), VpnError::service("the usage response was incomplete")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    server_.on("/api/vpn/usage", row.reply);
    auto r = fetch_usage();
    if (row.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *row.error) << r.error().to_text();
    } else {
      ASSERT_TRUE(r) << r.error().to_text();
      EXPECT_EQ(r->daily.limit, 10u);
      EXPECT_EQ(r->monthly.used, 2u);
    }
  }
  auto seen = server_.requests();
  ASSERT_FALSE(seen.empty());
  // The usage request goes to /api/vpn/usage while keeping the configured query and headers.
  EXPECT_EQ(seen[0].target, "/api/vpn/usage?tenant=7");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + kToken);
  EXPECT_EQ(seen[0].header("x-tenant"), "seven");

  testsupport::ClosedPort closed;
  api::providers::ConfigServiceEntry e;
  e.provider = "corp";
  e.url = "https://127.0.0.1:" + std::to_string(closed.port()) + "/vpn/config";
  auto r = run(vpn::usage::fetch(vpn::ConfigService::from_entry(e).value(), kToken));
  ASSERT_FALSE(r);
  // Connection failure has its own usage wording, distinct from the profile request's.
  EXPECT_EQ(r.error(), VpnError::service("the usage endpoint did not answer"));
}

// A refusal of the usage request is reported from its head: its body is not
// read, so one that stalls is not awaited (the client's limit is 30 s; the
// test gives up after 10).
TEST_F(Fetch, UsageRefusalWithAStalledBodyIsReportedFromItsHead) {
  // stall_after 0 sends the head and then no body bytes.
  server_.on("/api/vpn/usage", Reply{.status = 503, .body = std::string(2000, 'x'), .stall_after = 0});
  // The outer timeout is engaged only if the fetch finished within 10 s. Its value is the fetch's
  // own result.
  auto r = run(infra::rt::timeout(std::chrono::seconds(10), vpn::usage::fetch(service(), kToken)));
  ASSERT_TRUE(r) << "the refusal was held until the body's time limit";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), VpnError::service("usage: HTTP 503"));
}

// Runs last in this file's order: everything above has logged by now.
TEST_F(Fetch, TokenNeverLogged) {
  server_.on("/api/vpn/config", Reply::json(R"({"message":"nope"})", 500));
  (void)fetch_profile();
  const std::string log = LogCapture::text();
  // Finding the refusal event shows logging really reached the file, so the absence of the token
  // means something.
  EXPECT_NE(log.find("vpn service refused"), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_EQ(log.find("seven"), std::string::npos);  // configured header values neither
}
