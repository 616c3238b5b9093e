// The loopback listener: request-line parsing and routing as tables, the
// fixed responses byte for byte, the callback check, and real sockets against
// a listener on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/auth/callback.hpp"
#include "infra/loopback.hpp"
#include "infra/pkce.hpp"
#include "routes/callback.hpp"
#include "support/run.hpp"

using namespace std::chrono_literals;
using error::AuthError;
using K = AuthError::Kind;
namespace cb = routes::callback;
namespace rr = routes::callback::route_result;

// A line must split on single spaces into exactly three parts, with a non-empty method and target.
// The version must begin with uppercase "HTTP/", and what follows the slash is not checked. A tab
// is not a separator, and a fourth part is refused.
TEST(RequestLine, Table) {
  struct Row {
    const char* line;
    bool ok;
    const char* method;
    const char* target;
  };
  const Row rows[] = {
      {"GET /auth/callback?code=a&state=b HTTP/1.1", true, "GET", "/auth/callback?code=a&state=b"},
      {"POST / HTTP/1.0", true, "POST", "/"},
      {"GET  /auth/callback HTTP/1.1", false, "", ""},  // two spaces make an empty part
      {"GET /auth/callback  HTTP/1.1", false, "", ""},
      {"GET /auth/callback HTTP/", true, "GET", "/auth/callback"},  // longer than 4 characters
      {"GET /auth/callback HTTP", false, "", ""},
      {"GET /auth/callback HTTP/1", true, "GET", "/auth/callback"},
      {"GET /auth/callback http/1.1", false, "", ""},
      {"GET /auth/callback", false, "", ""},
      {"GET /a HTTP/1.1 extra", false, "", ""},
      {" /a HTTP/1.1", false, "", ""},
      {"", false, "", ""},
      {"GET\t/a HTTP/1.1", false, "", ""},
  };
  // The pair holds the method first and then the target.
  for (const Row& r : rows) {
    const auto parsed = cb::parse_request_line(r.line);
    ASSERT_EQ(parsed.has_value(), r.ok) << r.line;
    if (r.ok) {
      EXPECT_EQ(parsed->first, r.method) << r.line;
      EXPECT_EQ(parsed->second, r.target) << r.line;
    }
  }
}

// The first line ends at the first CRLF, not at a lone CR, so a stray CR stays in the result.
// Input without CRLF is returned whole, and input that starts with CRLF gives an empty line.
TEST(RequestLine, FirstLine) {
  EXPECT_EQ(cb::first_line("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "GET / HTTP/1.1");
  EXPECT_EQ(cb::first_line("GET / HTTP/1.1"), "GET / HTTP/1.1");
  EXPECT_EQ(cb::first_line("GET / HTTP/1.1\r\r\n"), "GET / HTTP/1.1\r");
  EXPECT_EQ(cb::first_line("\r\nX"), "");
}

// Only the path is matched. It must be exactly /auth/callback, case-sensitive, with no trailing
// slash; a leading //authority is dropped and dot segments are resolved. The method is checked
// only after the path matches, so POST /other is 404 while a lowercase "get" is 405. An error
// parameter wins over code. Duplicate or empty parameters, or a missing code or state, give
// Malformed. Values are percent- and plus-decoded, a decoded line feed comes back as a space,
// extra parameters such as iss are ignored, and the fragment is dropped.
TEST(Route, Table) {
  struct Row {
    const char* method;
    const char* target;
    cb::CallbackRoute expected;
  };
  const Row rows[] = {
      {"GET", "/auth/callback?code=abc&state=xyz", rr::Callback{"abc", "xyz"}},
      {"GET", "/auth/callback?state=s%20t&code=a+b&iss=https%3A%2F%2Fop", rr::Callback{"a b", "s t"}},
      {"GET", "/favicon.ico", rr::NotFound{}},
      {"GET", "/auth/callback/?code=a&state=b", rr::NotFound{}},
      {"GET", "/Auth/Callback?code=a&state=b", rr::NotFound{}},
      {"GET", "auth/callback?code=a&state=b", rr::NotFound{}},
      {"GET", "", rr::NotFound{}},
      // Only the path counts: the request reached this socket whatever authority it names.
      {"GET", "//elsewhere.example/auth/callback?code=a&state=b", rr::Callback{"a", "b"}},
      {"GET", "/x/../auth/callback?code=a&state=b", rr::Callback{"a", "b"}},
      {"POST", "/auth/callback?code=a&state=b", rr::MethodNotAllowed{}},
      {"get", "/auth/callback?code=a&state=b", rr::MethodNotAllowed{}},
      {"POST", "/other", rr::NotFound{}},
      {"GET", "/auth/callback?code=a&code=b&state=s", rr::Malformed{}},
      {"GET", "/auth/callback?code=a&state=s&state=s", rr::Malformed{}},
      {"GET", "/auth/callback?error=x&error=y", rr::Malformed{}},
      {"GET", "/auth/callback?code=&state=s", rr::Malformed{}},
      {"GET", "/auth/callback?code=a&state=", rr::Malformed{}},
      {"GET", "/auth/callback?code=a", rr::Malformed{}},
      {"GET", "/auth/callback", rr::Malformed{}},
      {"GET", "/auth/callback?error=access_denied&code=a&state=s", rr::ProviderError{"access_denied"}},
      {"GET", "/auth/callback?error=bad%0Aline&state=s", rr::ProviderError{"bad line"}},
      {"GET", "/auth/callback?code=a&state=b#frag", rr::Callback{"a", "b"}},
  };
  // The method and target are streamed into the failure message so that a failing row names
  // itself.
  for (const Row& r : rows) {
    EXPECT_EQ(cb::route(r.method, r.target), r.expected) << r.method << " " << r.target;
  }
}

// The success page is compared byte for byte. Content-Length is computed from the body here, so
// any change to the body or to the header order must be made in both places.
TEST(Responses, OkIsByteExact) {
  const std::string body =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Authentication successful</title>\n<style>\n"
      "body { font-family: system-ui, -apple-system, Segoe UI, sans-serif;\n"
      "display: flex; align-items: center; justify-content: center;\n"
      "min-height: 100vh; margin: 0; background: #f6f7f9; color: #1b1d21; }\n"
      "main { text-align: center; padding: 2.5rem 2rem; background: #fff;\n"
      "border-radius: 12px; box-shadow: 0 1px 3px rgba(0,0,0,.08); max-width: 26rem; }\n"
      "h1 { font-size: 1.15rem; margin: 0 0 .5rem; }\n"
      "p { margin: 0; color: #5b6068; font-size: .95rem; }\n"
      "</style>\n</head>\n"
      "<body><main><h1>Authentication successful</h1><p>Taking you back to the application. You can close this "
      "browser window.</p></main></body>\n</html>\n";
  // The headers forbid caching and allow only inline styles. no-referrer keeps the browser from
  // sending the callback URL, which holds the code, onward as a Referer. Connection: close means
  // one request per connection.
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nCache-Control: no-store\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
      "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + body;
  EXPECT_EQ(cb::response(cb::Status::Ok), expected);
}

// The error pages share one template and differ in status line, heading and paragraph; 404 and 405
// have empty paragraphs. Each must declare a Content-Length equal to the bytes after the blank
// line and end with the closing html tag.
TEST(Responses, EachStatusHasItsTitleAndLength) {
  struct Row {
    cb::Status status;
    const char* first;
    const char* heading;
  };
  const Row rows[] = {
      {cb::Status::BadRequest, "HTTP/1.1 400 Bad Request\r\n",
       "<h1>Authentication could not be completed</h1><p>Return to the desktop application and try again.</p>"},
      {cb::Status::NotFound, "HTTP/1.1 404 Not Found\r\n", "<h1>Not found</h1><p></p>"},
      {cb::Status::MethodNotAllowed, "HTTP/1.1 405 Method Not Allowed\r\n", "<h1>Not allowed</h1><p></p>"},
  };
  for (const Row& r : rows) {
    const std::string bytes = cb::response(r.status);
    EXPECT_TRUE(bytes.starts_with(r.first));
    EXPECT_NE(bytes.find(r.heading), std::string::npos);
    // The first CRLF CRLF ends the headers; the body is everything after those 4 bytes.
    const std::size_t split = bytes.find("\r\n\r\n");
    const std::string body = bytes.substr(split + 4);
    EXPECT_NE(bytes.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_TRUE(body.ends_with("</html>\n"));
  }
}

TEST(Pkce, ValuesAndChallenge) {
  const auto pkce = infra::pkce::generate();
  ASSERT_TRUE(pkce);
  EXPECT_EQ(pkce->verifier.size(), 43u);
  EXPECT_EQ(pkce->challenge, infra::pkce::challenge_for(pkce->verifier));
  // A fixed verifier and challenge pair pins the derivation, so a change to the hashing or the
  // encoding fails here.
  EXPECT_EQ(infra::pkce::challenge_for("dBjftJeZ4CVP-mJ92K9zkq8hbwtLQw0qM1CrdJHRgaXmw"),
            "62UXoBdDN1-8Cr3r5zCCTiMVeox7DLqFo5f8X_U7jfQ");
  const auto a = infra::pkce::random_token(16);
  const auto b = infra::pkce::random_token(16);
  ASSERT_TRUE(a && b);
  // 16 random bytes encode to 22 characters of unpadded base64url, since 16 × 4 / 3 rounds up to
  // 22. The alphabet check below confirms the URL-safe alphabet.
  EXPECT_EQ(a->size(), 22u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // digest_equal compares whole contents, and case matters.
  EXPECT_TRUE(infra::pkce::digest_equal("same", "same"));
  EXPECT_FALSE(infra::pkce::digest_equal("same", "Same"));
}

TEST(Validate, Cases) {
  using api::auth::LoginTransaction;
  const auto now = api::auth::Clock::now();
  // The fields are positional. "the-state" is the state the callback must echo back, and
  // created_at is now.
  LoginTransaction tx{"tx-id", "corp", "the-state", "verifier", "http://127.0.0.1:1/auth/callback", "n", now};
  // With no pending transaction (null), any callback is a state mismatch.
  EXPECT_EQ(api::auth::callback::validate(nullptr, "c", "the-state", now).error().kind(), K::StateMismatch);
  // Validation uses the same inclusive 180 s bound as LoginTransaction, and 1 ms later gives
  // CallbackTimeout. A state differing in its last character, an empty state, or an empty code all
  // give StateMismatch.
  EXPECT_TRUE(api::auth::callback::validate(&tx, "c", "the-state", now + 180s).has_value());
  EXPECT_EQ(api::auth::callback::validate(&tx, "c", "the-state", now + 180s + 1ms).error().kind(), K::CallbackTimeout);
  EXPECT_EQ(api::auth::callback::validate(&tx, "c", "the-statf", now).error().kind(), K::StateMismatch);
  EXPECT_EQ(api::auth::callback::validate(&tx, "c", "", now).error().kind(), K::StateMismatch);
  EXPECT_EQ(api::auth::callback::validate(&tx, "", "the-state", now).error().kind(), K::StateMismatch);
}

TEST(LoopbackPeer, OnlyLoopback) {
  using boost::asio::ip::make_address;
  EXPECT_TRUE(infra::loopback::is_loopback_peer(make_address("127.0.0.1")));
  EXPECT_TRUE(infra::loopback::is_loopback_peer(make_address("127.200.1.9")));
  EXPECT_TRUE(infra::loopback::is_loopback_peer(make_address("::1")));
  EXPECT_FALSE(infra::loopback::is_loopback_peer(make_address("10.0.0.1")));
  EXPECT_FALSE(infra::loopback::is_loopback_peer(make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(infra::loopback::is_loopback_peer(make_address("128.0.0.1")));
}

// ---- sockets ------------------------------------------------------------------------

namespace {

using infra::loopback::LoopbackServer;
using infra::loopback::ReceivedCallback;
using Result = std::expected<ReceivedCallback, AuthError>;

// The descriptor is closed and -1 returned when the connect fails; roundtrip turns that into
// "<refused>".
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until EOF or an error, so it returns only once the listener closes its side. Because every
// response carries Connection: close, that is the whole answer.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends `request` (then half-closes when asked) and returns the whole answer.
std::string roundtrip(std::uint16_t port, const std::string& request, bool half_close = false) {
  const int fd = connect_to(port);
  if (fd < 0) return "<refused>";
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

// Everything before the first CRLF. When there is no CRLF, such as "<refused>", the whole answer
// is returned.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

const std::string kCallback = "GET /auth/callback?code=the-code&state=the-state HTTP/1.1\r\nHost: x\r\n\r\n";

// Binds a listener, runs `client(port)` on a thread, and waits for the callback.
template <class Client>
Result serve(Client client, infra::rt::Instant deadline = infra::rt::Clock::now() + 20s,
             std::chrono::milliseconds head_limit = infra::loopback::kHeadLimit, bool cancel_at_start = false) {
  boost::asio::io_context ioc;
  auto server = LoopbackServer::bind(ioc.get_executor());
  EXPECT_TRUE(server.has_value());
  server->set_head_limit(head_limit);
  EXPECT_EQ(server->redirect_uri(), "http://127.0.0.1:" + std::to_string(server->port()) + "/auth/callback");
  auto [cancel_tx, cancel_rx] = infra::rt::watch<bool>(cancel_at_start);
  std::optional<Result> result;
  const std::uint16_t port = server->port();
  // The client uses blocking sockets, so it runs on its own thread while ioc.run on this thread
  // drives the listener; on one thread the two would block each other.
  std::thread peer([&] { client(port, cancel_tx); });
  // The exception pointer is ignored and the result stored. ioc.run returns once the coroutine has
  // finished and no work is left, so result is set by the time it is read below.
  boost::asio::co_spawn(ioc, server->wait_for_callback(deadline, cancel_rx),
                        [&](std::exception_ptr, Result r) { result = std::move(r); });
  ioc.run();
  peer.join();
  // At most one callback: the listener is closed once the wait ends.
  EXPECT_EQ(roundtrip(port, kCallback), "<refused>");
  return std::move(*result);
}

}  // namespace

// Each stray connection gets an answer and the wait goes on; only the final well-formed callback
// ends it. The oversized request is "GET /" plus 16380 bytes, 16385 in all with no line end, and
// it is answered 400. An empty request ended by a half-close gets 400, and so does a 0xff byte in
// the target.
TEST(Listener, StrayRequestsAreAnsweredAndTheLoginKeepsWaiting) {
  std::string icon, post, spaces, oversized, empty, binary;
  const Result r = serve([&](std::uint16_t port, auto&) {
    icon = roundtrip(port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
    post = roundtrip(port, "POST /auth/callback?code=a&state=b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    spaces = roundtrip(port, "GET  /auth/callback?code=a&state=b HTTP/1.1\r\n\r\n");
    oversized = roundtrip(port, "GET /" + std::string(16385 - 5, 'a'));
    empty = roundtrip(port, "", true);
    binary = roundtrip(port, "GET /\xff HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(roundtrip(port, kCallback)), "HTTP/1.1 200 OK");
  });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->code, "the-code");
  EXPECT_EQ(r->state, "the-state");
  EXPECT_EQ(status_line(icon), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(post), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(status_line(spaces), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(oversized), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(empty), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(binary), "HTTP/1.1 400 Bad Request");
}

// A head that never reaches the blank line is still routed when the client half-closes, because
// EOF ends the head.
TEST(Listener, HeadEndedByTheClientClosingIsRouted) {
  const Result r = serve([&](std::uint16_t port, auto&) {
    EXPECT_EQ(status_line(roundtrip(port, "GET /auth/callback?code=c&state=s HTTP/1.1", true)), "HTTP/1.1 200 OK");
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, "c");
}

// The client connects and sends nothing; the listener answers 400 once the head limit passes and
// keeps waiting. The 4900 ms lower bound ties this test to kHeadLimit staying near 5 s.
TEST(Listener, SilentClientGets400AfterTheHeadLimitAndTheLoginKeepsWaiting) {
  std::string silent;
  std::chrono::steady_clock::duration waited{};
  const Result r = serve(
      [&](std::uint16_t port, auto&) {
        const auto start = std::chrono::steady_clock::now();
        const int fd = connect_to(port);
        silent = read_all(fd);  // sends nothing; the listener gives up on it
        waited = std::chrono::steady_clock::now() - start;
        ::close(fd);
        EXPECT_EQ(status_line(roundtrip(port, kCallback)), "HTTP/1.1 200 OK");
      },
      infra::rt::Clock::now() + 20s, infra::loopback::kHeadLimit);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(status_line(silent), "HTTP/1.1 400 Bad Request");
  EXPECT_GE(waited, 4900ms);
}

// On the callback path, a provider error or a malformed query is answered with 400 and ends the
// wait with an error. access_denied maps to ProviderDenied, and a duplicate code maps to
// StateMismatch.
TEST(Listener, RoutedFailuresEndTheWait) {
  std::string answer;
  Result denied = serve([&](std::uint16_t port, auto&) {
    answer = roundtrip(port, "GET /auth/callback?error=access_denied&state=s&code=c HTTP/1.1\r\n\r\n");
  });
  EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(denied.error().kind(), K::ProviderDenied);
  Result malformed = serve([&](std::uint16_t port, auto&) {
    answer = roundtrip(port, "GET /auth/callback?code=a&code=b&state=s HTTP/1.1\r\n\r\n");
  });
  EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(malformed.error().kind(), K::StateMismatch);
}

TEST(Listener, DeadlineAndCancel) {
  const auto start = std::chrono::steady_clock::now();
  // A deadline already past ends the wait with CallbackTimeout in under a second, with no client
  // traffic at all.
  Result past = serve([](std::uint16_t, auto&) {}, infra::rt::Clock::now() - 1s);
  EXPECT_EQ(past.error().kind(), K::CallbackTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  Result soon = serve([](std::uint16_t, auto&) {}, infra::rt::Clock::now() + 200ms);
  EXPECT_EQ(soon.error().kind(), K::CallbackTimeout);

  // A cancel flag that is already true ends the wait as Cancelled before any request arrives.
  Result already = serve([](std::uint16_t, auto&) {}, infra::rt::Clock::now() + 20s, infra::loopback::kHeadLimit, true);
  EXPECT_EQ(already.error().kind(), K::Cancelled);

  Result during = serve([](std::uint16_t port, auto& cancel) {
    EXPECT_EQ(status_line(roundtrip(port, "GET /favicon.ico HTTP/1.1\r\n\r\n")), "HTTP/1.1 404 Not Found");
    // Sending true on the watch wakes the waiting listener after a stray request has been
    // answered, and the wait ends as Cancelled.
    cancel.send(true);
  });
  EXPECT_EQ(during.error().kind(), K::Cancelled);
}
