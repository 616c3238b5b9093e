// The HTTPS client against real TLS and plain-HTTP servers on loopback.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "infra/http.hpp"
#include "infra/http_detail.hpp"
#include "infra/log.hpp"
#include "infra/runtime.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = infra::rt;
using namespace std::chrono_literals;
using infra::http::Client;
using infra::http::ClientOptions;
using infra::http::Error;
using infra::http::ErrorKind;
using infra::http::Method;
using infra::http::Request;
using infra::http::Response;
using testsupport::HttpServer;
using testsupport::Pki;
using testsupport::Reply;
using Result = std::expected<Response, Error>;
using Clock = std::chrono::steady_clock;

using testsupport::run;

// Builds a client. A build failure is a non-fatal test failure, and nullptr is returned so the
// calling test stops at first use.
std::shared_ptr<Client> make_client(ClientOptions options = {}) {
  auto client = infra::http::build(std::move(options));
  if (!client) ADD_FAILURE() << "client not built: " << client.error();
  return client ? *client : nullptr;
}

// Options with the given total limit and, unless given too, a 5 s connect limit.
ClientOptions quick(std::chrono::milliseconds total, std::chrono::milliseconds connect = 5000ms) {
  ClientOptions o;
  o.total_timeout = total;
  o.connect_timeout = connect;
  return o;
}

// Sends a GET on the blocking run helper, with a 1 MiB body limit by default.
Result get(Client& client, const std::string& url, std::size_t limit = 1 << 20) {
  return run(client.send(Request{.url = url}, limit));
}

// Renders a result for failure messages: the status, or the numeric error kind with its message.
std::string describe(const Result& r) {
  if (r) return "status " + std::to_string(r->status);
  return "error " + std::to_string(static_cast<int>(r.error().kind)) + ": " + r.error().message;
}

// The process's log goes to an unlinked temporary file at debug level.
std::string take_log() {
  // Runs once per process. The log file comes from mkstemp and is unlinked at once so nothing
  // stays on disk. It is then read back through /proc/self/fd, since its name is gone.
  static const std::string path = [] {
    std::string name = std::string(std::getenv("QV_TEST_TMP") ? std::getenv("QV_TEST_TMP") : "/tmp");
    std::filesystem::create_directories(name);
    name += "/http-log-XXXXXX";
    const int fd = ::mkstemp(name.data());
    ::unlink(name.c_str());
    infra::log::install_fd(fd, *infra::log::Filter::parse("tollgate=debug"));
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  // seen holds how many bytes earlier calls already returned, so each call yields only what was
  // logged since. std::min keeps substr in range if the file is ever shorter.
  static std::size_t seen = 0;
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::string fresh = all.substr(std::min(seen, all.size()));
  seen = all.size();
  return fresh;
}

// Whether localhost resolves to an address of the given family. The port only fills the lookup;
// nothing connects.
bool localhost_has(int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", "443", &hints, &found) != 0) return false;
  ::freeaddrinfo(found);
  return true;
}

// Each test shares the PKI and trusts its CA through trust for the fixture's lifetime.
// SetUpTestSuite calls take_log first so debug logging is installed before any request is made.
class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { take_log(); }
  const Pki& pki = Pki::shared();
  testsupport::TrustCa trust{pki};
};

TEST_F(HttpClient, SendsHeadersInOrderAndReadsTheAnswer) {
  HttpServer server({.tls = pki.server()});
  server.on("/hello", Reply{.status = 201, .headers = {{"X-Reply", "one"}, {"Content-Type", "text/plain"}}, .body = "hi there"});
  auto client = make_client();

  // The Authorization header carries a third field set to true. The log checks below expect
  // neither its value nor the query string to appear.
  Request request{.url = server.url("/hello?code=abc&x=1"),
                  .headers = {{"X-First", "1"}, {"Authorization", "Bearer s3cret-value", true}, {"Accept", "application/json"}}};
  Result r = run(client->send(request, 1024));
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hi there");
  EXPECT_FALSE(r->over_limit);
  EXPECT_EQ(r->header("x-reply"), "one");
  EXPECT_EQ(r->header("CONTENT-LENGTH"), "8");
  EXPECT_EQ(r->header("missing"), std::nullopt);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/hello?code=abc&x=1");
  EXPECT_EQ(seen[0].query_param("code"), "abc");
  // Expected wire order: Host and the default User-Agent first, then the caller's headers in the
  // order given.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"User-Agent", "tollgate/0.1.0"},
      {"X-First", "1"},
      {"Authorization", "Bearer s3cret-value"},
      {"Accept", "application/json"}};
  EXPECT_EQ(seen[0].headers, expected);  // no Content-Length on a GET without a body

  // Debug events name the request but carry no header values and no credentials in the target.
  const std::string log = take_log();
  EXPECT_NE(log.find("http.response"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("code=abc"), std::string::npos) << log;
  EXPECT_EQ(log.find("application/json"), std::string::npos) << log;
}

// A POST body gets a Content-Length matching it (42 bytes here). A POST without a body still sends
// Content-Length: 0. The refresh token must not reach the log.
TEST_F(HttpClient, PostsBodiesWithContentLength) {
  HttpServer server({.tls = pki.server()});
  server.on("/token", [](const testsupport::RecordedRequest& r) { return Reply::json("{\"got\":" + std::to_string(r.body.size()) + "}"); });
  auto client = make_client();

  Result r = run(client->send(Request{.method = Method::Post, .url = server.url("/token"),
                                      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                      .body = "grant_type=refresh_token&refresh_token=xyz"},
                              1024));
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(r->body, "{\"got\":42}");
  Result empty = run(client->send(Request{.method = Method::Post, .url = server.url("/token")}, 1024));
  ASSERT_TRUE(empty) << describe(empty);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "grant_type=refresh_token&refresh_token=xyz");
  EXPECT_EQ(seen[0].header("content-length"), "42");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[1].header("content-length"), "0");
  EXPECT_EQ(take_log().find("xyz"), std::string::npos);
}

// A caller's user-agent, in any letter case, replaces the default instead of adding a second one.
// Only Host and the caller's header reach the server.
TEST_F(HttpClient, CallersUserAgentReplacesTheDefault) {
  HttpServer server({.tls = pki.server()});
  server.on("/", Reply::text("ok"));
  auto client = make_client();
  ASSERT_TRUE(run(client->send(Request{.url = server.url("/"), .headers = {{"user-agent", "probe/2"}}}, 64)));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].headers.size(), 2u);
  EXPECT_EQ(seen[0].headers[1].second, "probe/2");
}

// Each case serves a body of the letters a to z repeating. The client must return exactly the
// first kLimit bytes and set over_limit only when more existed.
TEST_F(HttpClient, BodyLimit) {
  struct Case {
    const char* name;
    Reply::Framing framing;
    std::size_t body_size;
    std::optional<std::size_t> stall_after;  // the server sends this much and then goes silent
    bool over;
  };
  constexpr std::size_t kLimit = 10'000;
  // The withheld cases stall after 30000 bytes of a 1000000-byte body. They can only succeed if
  // the client stops at the limit instead of waiting for the rest.
  const Case cases[] = {
      {"chunked, exactly the limit", Reply::Framing::Chunked, kLimit, std::nullopt, false},
      {"chunked, one byte over", Reply::Framing::Chunked, kLimit + 1, std::nullopt, true},
      // Reading must stop once the limit is passed: the rest never comes.
      {"chunked, far over, rest withheld", Reply::Framing::Chunked, 1'000'000, 30'000, true},
      {"content-length, exactly the limit", Reply::Framing::ContentLength, kLimit, std::nullopt, false},
      {"content-length, far over, rest withheld", Reply::Framing::ContentLength, 1'000'000, 30'000, true},
      {"until close, one byte over", Reply::Framing::UntilClose, kLimit + 1, std::nullopt, true},
      {"until close, under", Reply::Framing::UntilClose, 500, std::nullopt, false},
      {"empty", Reply::Framing::ContentLength, 0, std::nullopt, false},
  };
  HttpServer server({.tls = pki.server()});
  auto client = make_client(quick(5000ms));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.body_size, 'x');
    // 'a' + i % 26 gives abc...zabc..., so lost or reordered bytes fail the content comparison,
    // not just the length one.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    server.on("/body", Reply{.body = body, .framing = c.framing, .chunk_size = 3000, .stall_after = c.stall_after});
    Result r = get(*client, server.url("/body"), kLimit);
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ(r->over_limit, c.over);
    EXPECT_EQ(r->body, body.substr(0, kLimit));
  }
}

// With a 300 ms total limit and no head, the error is a Timeout that is not answered and names the
// limit in milliseconds. The client must also close the connection.
TEST_F(HttpClient, ServerThatNeverAnswersTimesOut) {
  HttpServer server({.tls = pki.server()});
  server.on("/hang", Reply::hang());
  auto client = make_client(quick(300ms));
  Result r = get(*client, server.url("/hang"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().message;
  EXPECT_FALSE(r.error().answered());
  EXPECT_NE(r.error().message.find("300 ms"), std::string::npos) << r.error().message;
  EXPECT_TRUE(server.wait_for_closed(1, 10s));  // the client hung up
}

// The head and 10 body bytes arrive, then silence. A total limit that expires after the head is
// reported as BodyCutOff with answered() true, unlike the head timeout above.
TEST_F(HttpClient, BodyThatStopsComingIsCutOffAtTheTotalLimit) {
  HttpServer server({.tls = pki.server()});
  server.on("/slow", Reply{.body = std::string(1000, 'b'), .stall_after = 10});
  auto client = make_client(quick(300ms));
  Result r = get(*client, server.url("/slow"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::BodyCutOff) << r.error().message;
  EXPECT_TRUE(r.error().answered());
}

// A caller that judges refusals by their status gets a refusal as soon as
// its head arrives, however its body comes (or never does); a success is read
// in full as ever.
TEST_F(HttpClient, RefusalJudgedFromItsHeadWhenTheCallerSkipsItsBody) {
  // /refused stalls after 10 body bytes and /hung-body sends none. With skip_failure_body, the 503
  // and 404 come back at their heads with empty bodies, well inside 2 s. The 200 is still read
  // whole.
  HttpServer server({.tls = pki.server()});
  server.on("/refused", Reply{.status = 503, .body = std::string(1000, 'b'), .stall_after = 10});
  server.on("/hung-body", Reply{.status = 404, .body = std::string(1000, 'b'), .stall_after = 0});
  server.on("/ok", Reply{.body = std::string(1000, 'b')});
  auto client = make_client(quick(2000ms));
  for (const char* path : {"/refused", "/hung-body"}) {
    SCOPED_TRACE(path);
    Result r = run(client->send(Request{.url = server.url(path), .skip_failure_body = true}, 1 << 20));
    ASSERT_TRUE(r) << describe(r);  // not BodyCutOff at the time limit
    EXPECT_NE(r->status, 200);
    EXPECT_TRUE(r->body.empty());
  }
  Result ok = run(client->send(Request{.url = server.url("/ok"), .skip_failure_body = true}, 1 << 20));
  ASSERT_TRUE(ok) << describe(ok);
  EXPECT_EQ(ok->body, std::string(1000, 'b'));
}

// status_text gives the code with its reason phrase, or the bare number for codes it has none for,
// such as 299 and 599.
TEST(HttpStatus, ReasonPhrases) {
  const std::pair<std::uint16_t, const char*> rows[] = {
      {200, "200 OK"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {407, "407 Proxy Authentication Required"},
      {409, "409 Conflict"},
      {413, "413 Content Too Large"},
      {422, "422 Unprocessable Content"},
      {425, "425 Too Early"},
      {431, "431 Request Header Fields Too Large"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {505, "505 HTTP Version Not Supported"},
      {511, "511 Network Authentication Required"},
      {299, "299"},
      {599, "599"},
  };
  for (const auto& [status, text] : rows) EXPECT_EQ(infra::http::status_text(status), text);
}

// is_reserved_header matches case-insensitively but on the whole name: Trailer and Host are
// reserved, while Trailers and Hostname are not.
TEST(HttpHeaders, ReservedNames) {
  for (const char* name : {"Host", "content-length", "Transfer-Encoding", "CONNECTION", "Keep-Alive",
                           "Proxy-Connection", "TE", "Trailer", "Upgrade"}) {
    EXPECT_TRUE(infra::http::is_reserved_header(name)) << name;
  }
  for (const char* name : {"Authorization", "Accept", "X-Api-Key", "User-Agent", "Trailers", "Hostname"}) {
    EXPECT_FALSE(infra::http::is_reserved_header(name)) << name;
  }
}

// Connection attempts to the stalled listener never complete. So the 300 ms connect limit decides
// rather than the 20 s total, and the message names 300 ms.
TEST_F(HttpClient, ConnectLimitAppliesWhenNoConnectionComes) {
  testsupport::StalledListener stalled;
  auto client = make_client(quick(20'000ms, 300ms));
  const auto start = Clock::now();
  Result r = get(*client, "https://127.0.0.1:" + std::to_string(stalled.port()) + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Connect) << r.error().message;
  EXPECT_NE(r.error().message.find("300 ms"), std::string::npos) << r.error().message;
  EXPECT_LT(Clock::now() - start, 10s);  // the connect limit, not the total one
}

// A closed port refuses at once. The error is Connect and mentions refused.
TEST_F(HttpClient, RefusedConnection) {
  testsupport::ClosedPort closed;
  auto client = make_client(quick(5000ms));
  Result r = get(*client, "https://127.0.0.1:" + std::to_string(closed.port()) + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Connect) << r.error().message;
  EXPECT_NE(r.error().message.find("refused"), std::string::npos) << r.error().message;
}

// Each redirect status comes back as the response, with its Location intact. The server only ever
// sees /old, proving nothing was followed.
TEST_F(HttpClient, RedirectIsReturnedNotFollowed) {
  HttpServer server({.tls = pki.server()});
  // Replaced on each pass of the loop below by a route with an absolute Location URL.
  server.on("/old", Reply::redirect("/new", 302));
  server.on("/new", Reply::text("moved here"));
  auto client = make_client();
  for (int status : {301, 302, 303, 307, 308}) {
    server.on("/old", Reply::redirect(server.url("/new"), status));
    Result r = get(*client, server.url("/old"));
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->header("location"), server.url("/new"));
  }
  for (const auto& seen : server.requests()) EXPECT_EQ(seen.path(), "/old");
}

// Verification failures surface as Tls errors carrying OpenSSL's reason text. The server records
// no request, because none is sent before the handshake succeeds.
TEST_F(HttpClient, RefusesCertificatesItCannotVerify) {
  struct Case {
    const char* name;
    testsupport::CertFiles cert;
    const char* reason;
  };
  const Case cases[] = {
      {"unrelated CA", pki.untrusted_server(), "unable to get local issuer certificate"},
      {"address not named", pki.issue({"DNS:localhost", "IP:127.0.0.2"}), "IP address mismatch"},
  };
  auto client = make_client(quick(5000ms));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server({.tls = c.cert});
    server.on("/", Reply::text("should not be read"));
    Result r = get(*client, server.url("/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Tls);
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << r.error().message;
    EXPECT_TRUE(server.requests().empty());
  }

  // A name the certificate does not list.
  HttpServer server({.tls = pki.issue({"DNS:other.test", "IP:127.0.0.1"})});
  Result r = get(*client, "https://localhost:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Tls) << r.error().message;
  EXPECT_NE(r.error().message.find("hostname mismatch"), std::string::npos) << r.error().message;

  // Not TLS at all on the other end.
  HttpServer plain;
  // A plain-HTTP server behind an https URL fails the handshake, which is also reported as Tls.
  Result p = get(*client, "https://127.0.0.1:" + std::to_string(plain.port()) + "/");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, ErrorKind::Tls) << p.error().message;
}

// Under NoExtraTrust the test CA is not trusted. With TrustCa, load_trust must count exactly one
// more certificate, so the file adds to the system store rather than replacing it. A missing file
// fails the client build with a message naming SSL_CERT_FILE.
TEST_F(HttpClient, TrustsTheFileNamedBySslCertFileOnTopOfTheSystemStore) {
  HttpServer server({.tls = pki.server()});
  server.on("/", Reply::text("ok"));

  std::size_t system_only = 0;
  {
    testsupport::NoExtraTrust none;
    auto client = make_client(quick(5000ms));
    Result r = get(*client, server.url("/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Tls);

    // load_trust fills a fresh store and returns how many certificates it added. The store is
    // freed right after counting.
    X509_STORE* store = X509_STORE_new();
    auto n = infra::http::detail::load_trust(store);
    X509_STORE_free(store);
    ASSERT_TRUE(n) << n.error();
    system_only = *n;
  }
  {
    testsupport::TrustCa ca(pki);
    auto client = make_client(quick(5000ms));
    Result r = get(*client, server.url("/"));
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ(r->body, "ok");

    X509_STORE* store = X509_STORE_new();
    auto n = infra::http::detail::load_trust(store);
    X509_STORE_free(store);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, system_only + 1);  // the system store stays; the CA comes on top
  }
  {
    testsupport::TrustCa missing(pki.dir() / "no-such-file.pem");
    auto client = infra::http::build_client();
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().find("SSL_CERT_FILE"), std::string::npos) << client.error();
  }
}

// Skips when no IPv6 loopback server can be created. Otherwise the Host header must bracket the
// IPv6 address.
TEST_F(HttpClient, Ipv6LoopbackAndNamesWithSeveralAddresses) {
  std::optional<HttpServer> v6;
  try {
    v6.emplace(testsupport::ServerOptions{.tls = pki.server(), .ipv6 = true});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  v6->on("/six", Reply::text("over v6"));
  auto client = make_client(quick(5000ms));
  Result r = get(*client, v6->url("/six"));
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(r->body, "over v6");
  ASSERT_EQ(v6->requests().size(), 1u);
  EXPECT_EQ(v6->requests()[0].header("host"), "[::1]:" + std::to_string(v6->port()));

  // Every address of a name is tried: with "localhost" as both ::1 and
  // 127.0.0.1, whichever one listens is reached.
  for (bool ipv6 : {false, true}) {
    // Skips a family the resolver does not offer for localhost, since a server there could not be
    // reached by that name.
    if (!localhost_has(ipv6 ? AF_INET6 : AF_INET)) continue;
    HttpServer one({.tls = pki.server(), .ipv6 = ipv6});
    one.on("/", Reply::text("found"));
    Result l = get(*client, "https://localhost:" + std::to_string(one.port()) + "/");
    ASSERT_TRUE(l) << (ipv6 ? "::1 " : "127.0.0.1 ") << describe(l);
    EXPECT_EQ(l->body, "found");
  }
}

// Each reply breaks after its head. The variants are a body cut short under content-length or
// chunked framing, a close without TLS close_notify under until-close framing, and a chunk size
// that is not hex. All must be BodyCutOff with answered() true.
TEST_F(HttpClient, BodyCutOffMidway) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"content-length", Reply{.body = std::string(5000, 'c'), .cut_after = 1200}},
      {"chunked", Reply{.body = std::string(5000, 'c'), .framing = Reply::Framing::Chunked, .chunk_size = 1000, .cut_after = 2500}},
      {"until close without close_notify", Reply{.body = std::string(5000, 'c'), .framing = Reply::Framing::UntilClose, .cut_after = 2500}},
      {"malformed chunk", Reply::bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n")},
  };
  HttpServer server({.tls = pki.server()});
  auto client = make_client(quick(5000ms));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/cut", c.reply);
    Result r = get(*client, server.url("/cut"));
    ASSERT_FALSE(r) << describe(r);
    EXPECT_EQ(r.error().kind, ErrorKind::BodyCutOff) << r.error().message;
    EXPECT_TRUE(r.error().answered());
  }
}

// A plain-HTTP server on 127.0.0.1 for one connection: a chunked head, then
// a chunk-size line (or trailer section) that never ends, written until the
// client goes away or `cap` bytes are out. Counts what it managed to send.
class EndlessFraming {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, which getsockname then reads back.
  EndlessFraming(std::string head, std::string block, std::size_t cap) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("endless framing server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Serves one connection: reads the request once, then sends head followed by block repeatedly
    // until cap bytes are out or a send fails. The 20 s send timeout ends the loop if the client
    // stops reading without closing.
    thread_ = std::thread([this, head = std::move(head), block = std::move(block), cap] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      timeval limit{.tv_sec = 20, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      char request[4096];
      (void)::recv(fd, request, sizeof request, 0);
      std::size_t sent = 0;
      const std::string first = head;
      // piece starts at the head and points at block after the first send, so the head goes out
      // once.
      for (const std::string* piece = &first; sent < cap; piece = &block) {
        const ssize_t n = ::send(fd, piece->data(), piece->size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      sent_ = sent;
      ::close(fd);
    });
  }
  // Joins the thread unless sent() already did, then closes the listener.
  ~EndlessFraming() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Joins the thread, so it waits for the connection to end. It can only be called once, since
  // joining a thread a second time throws.
  std::size_t sent() {  // once the connection has ended
    thread_.join();
    return sent_;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::size_t sent_ = 0;
};

// The body limit counts body bytes; the framing around them must not grow
// without bound either. A chunk-size line or trailer section that never ends
// used to be buffered whole, however large.
TEST_F(HttpClient, EndlessChunkFramingIsCutOffNotBuffered) {
  // 96 MiB: far more than any bounded buffer should take in.
  constexpr std::size_t kCap = 96u << 20;  // what a server may try to push
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string block;
  };
  const Case cases[] = {
      {"chunk extension", head + "5;ext=", std::string(64 * 1024, 'x')},
      {"trailer section", head + "5\r\nhello\r\n0\r\nX-Trailer: ", std::string(64 * 1024, 't')},
  };
  // The 20 s total limit is long enough that the cut-off has to come from the client's own bound
  // on framing bytes.
  auto client = make_client(quick(20'000ms));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessFraming server(c.head, c.block, kCap);
    Result r = get(*client, "http://127.0.0.1:" + std::to_string(server.port()) + "/", 1 << 20);
    ASSERT_FALSE(r) << describe(r);
    EXPECT_EQ(r.error().kind, ErrorKind::BodyCutOff) << r.error().message;
    // kCap / 4 is 24 MiB. The server keeps pushing while the client reads, so a count under that
    // shows reading stopped early.
    EXPECT_LT(server.sent(), kCap / 4) << "the client kept reading framing bytes";
  }
}

// An empty reply, a non-HTTP line and a head missing its blank line all fail as Receive, and none
// counts as answered.
TEST_F(HttpClient, NoValidResponseHead) {
  HttpServer server({.tls = pki.server()});
  auto client = make_client(quick(5000ms));
  for (const char* raw : {"", "SMTP ready\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"}) {
    SCOPED_TRACE(raw);
    server.on("/bad", Reply::bytes(raw));
    Result r = get(*client, server.url("/bad"));
    ASSERT_FALSE(r) << describe(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Receive) << r.error().message;
    EXPECT_FALSE(r.error().answered());
  }
}

// The 100 Continue head is skipped, and the final 200 with its body is returned.
TEST_F(HttpClient, SkipsInterimResponses) {
  HttpServer server({.tls = pki.server()});
  server.on("/", Reply::bytes("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal"));
  auto client = make_client(quick(5000ms));
  Result r = get(*client, server.url("/"));
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "real");
}

TEST_F(HttpClient, PlainHttpWorks) {
  HttpServer server;
  server.on("/plain", Reply::json("{}"));
  auto client = make_client(quick(5000ms));
  Result r = get(*client, server.url("/plain"));
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(r->body, "{}");
  EXPECT_EQ(server.url("/"), "http://127.0.0.1:" + std::to_string(server.port()) + "/");
}

// Unsupported schemes, a missing host, and a port that is zero or out of range are InvalidUrl. A
// CR LF in a value, bad names and reserved names are Send errors whose message does not echo the
// injected text. The server accepts no connection at all.
TEST_F(HttpClient, RefusesBadUrlsAndHeadersBeforeSendingAnything) {
  HttpServer server({.tls = pki.server()});
  auto client = make_client(quick(5000ms));
  for (const std::string url : {"ftp://127.0.0.1/", "https://", "not a url", "https://127.0.0.1:99999/",
                                "https://127.0.0.1:0/", "mailto:someone@example.com"}) {
    SCOPED_TRACE(url);
    Result r = get(*client, url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidUrl) << r.error().message;
  }
  const std::vector<infra::http::Header> bad = {
      {"X-Inject", "a\r\nX-Evil: 1", true}, {"Bad Name", "v"}, {"", "v"}, {"Content-Length", "5"}, {"Host", "evil"},
      {"Connection", "Upgrade"}, {"upgrade", "websocket"}, {"TE", "trailers"}};
  for (const auto& h : bad) {
    SCOPED_TRACE(h.name);
    Result r = run(client->send(Request{.url = server.url("/"), .headers = {h}}, 64));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Send);
    EXPECT_EQ(r.error().message.find("X-Evil"), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(server.connections_accepted(), 0u);
}

// The task awaiting the request loses a race: the request stops at once and
// the connection is closed, whatever step it was in.
TEST_F(HttpClient, CancelledRequestStopsPromptly) {
  using namespace asio::experimental::awaitable_operators;
  HttpServer server({.tls = pki.server()});
  server.on("/hang", Reply::hang());
  server.on("/stall", Reply{.body = std::string(100, 's'), .stall_after = 5});
  testsupport::StalledListener stalled;
  auto client = make_client();  // the real 30 s and 10 s limits

  struct Case {
    const char* name;
    std::string url;
    bool reaches_server;
  };
  const Case cases[] = {
      {"waiting for the head", server.url("/hang"), true},
      {"reading the body", server.url("/stall"), true},
      {"connecting", "https://127.0.0.1:" + std::to_string(stalled.port()) + "/", false},
  };
  std::size_t closed_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    // The request races a 200 ms timer under ||. Index 1 means the timer won and the request was
    // cancelled, which must happen long before the client's own limits.
    auto outcome = run([&]() -> asio::awaitable<std::variant<Result, std::monostate>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
      Request request{.url = c.url};  // named: see the note on Request
      co_return co_await (client->send(std::move(request), 1024) || timer.async_wait(asio::use_awaitable));
    }());
    EXPECT_EQ(outcome.index(), 1u);
    EXPECT_LT(Clock::now() - start, 5s);
    if (c.reaches_server) {
      // The count waited for grows by one per case that reached the server. The connecting case
      // never does, so it is left out.
      EXPECT_TRUE(server.wait_for_closed(++closed_before, 5s)) << "the connection stayed open";
    }
  }
}

// Lost races on the runtime, from before the name has resolved to while it
// connects: a request abandoned just after its name resolved used to go on
// connecting to the (silent) address until the connect limit, holding up the
// race that had already been decided.
rt::Task<bool> abandon_repeatedly(std::shared_ptr<Client> client, std::string url, int id, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    Request request{.url = url};
    const auto start = Clock::now();
    // The timeout varies over 0 to 499 µs by round and task. Example: id 1, round 2 gives (74 +
    // 11) % 500 = 85 µs, so cancellation lands at varied points of resolving and connecting.
    const auto after = std::chrono::microseconds((i * 37 + id * 11) % 500);
    auto outcome = co_await rt::timeout(after, client->send(std::move(request), 64));
    (void)outcome;
    // A round longer than 5 s means the abandoned send held up the race that had already timed
    // out.
    if (Clock::now() - start > 5s) co_return false;
  }
  co_return true;
}

// Awaits task on the runtime and passes its value to promise, so the test thread can wait on the
// future.
template <class T>
rt::Task<void> report(rt::Task<T> task, std::shared_ptr<std::promise<T>> promise) {
  T value = co_await std::move(task);
  promise->set_value(std::move(value));
}

TEST_F(HttpClient, AbandonedAroundNameResolutionStopsPromptly) {
  testsupport::StalledListener stalled;  // connection attempts there never complete
  // A 20 s connect limit: rounds ending within 5 s show that cancellation stopped them, not this
  // limit.
  auto client = make_client(quick(30'000ms, 20'000ms));
  auto runtime = rt::Runtime::build({.workers = 4, .blocking_threads = 1});
  ASSERT_TRUE(runtime) << runtime.error();
  const std::string url = "https://localhost:" + std::to_string(stalled.port()) + "/";  // a name: resolved
  std::vector<std::future<bool>> prompt;
  for (int id = 0; id < 8; ++id) {
    auto promise = std::make_shared<std::promise<bool>>();
    prompt.push_back(promise->get_future());
    (*runtime)->spawn(report(abandon_repeatedly(client, url, id, 200), promise));
  }
  // get() blocks until each task has reported.
  for (auto& p : prompt) EXPECT_TRUE(p.get()) << "an abandoned request went on connecting";
}

// Lost races on the runtime at every moment of a quick request, the moment its
// answer arrives included: a cancellation landing just then used to reach a
// handler that was already gone (a crash; freed memory under ASan).
rt::Task<int> race_quick_requests(std::shared_ptr<Client> client, std::vector<std::string> urls, int id, int rounds) {
  int wrong = 0;
  for (int i = 0; i < rounds; ++i) {
    Request request{.url = urls[(i + id) % urls.size()]};
    // The timeout runs up to 5999 µs. Example: id 2, round 3 gives (111 + 202) % 6000 = 313 µs. (i
    // + id) alternates the TLS and plain URLs.
    const auto after = std::chrono::microseconds((i * 37 + id * 101) % 6000);
    auto outcome = co_await rt::timeout(after, client->send(std::move(request), 64));
    // An empty outcome is a lost race and is not counted. A send that finished must have succeeded
    // with body "fine".
    if (outcome && (!*outcome || (*outcome)->body != "fine")) ++wrong;
  }
  co_return wrong;
}

// Eight tasks of 200 rounds each, on four workers, race quick requests against short timeouts.
// Each task reports how many finished requests came back wrong, and every count must be zero.
TEST_F(HttpClient, RacesLostAsTheAnswerArrivesEndCleanly) {
  HttpServer tls({.tls = pki.server()});
  HttpServer plain;
  tls.on("/ok", Reply::text("fine"));
  plain.on("/ok", Reply::text("fine"));
  auto client = make_client();
  auto runtime = rt::Runtime::build({.workers = 4, .blocking_threads = 1});
  ASSERT_TRUE(runtime) << runtime.error();
  std::vector<std::future<int>> wrong;
  for (int id = 0; id < 8; ++id) {
    auto promise = std::make_shared<std::promise<int>>();
    wrong.push_back(promise->get_future());
    (*runtime)->spawn(report(race_quick_requests(client, {tls.url("/ok"), plain.url("/ok")}, id, 200), promise));
  }
  for (auto& w : wrong) EXPECT_EQ(w.get(), 0) << "a request that won its race came back wrong";
}

}  // namespace
