// A small scripted HTTP(S) server for tests. It listens on 127.0.0.1 (or ::1)
// on a port of its own choosing, runs on its own thread, answers each request
// from the reply registered for its path, and records what it was sent.
//
//   const auto& pki = testsupport::Pki::shared();
//   testsupport::HttpServer server({.tls = pki.server()});       // HTTPS on 127.0.0.1
//   server.on("/config", testsupport::Reply::json(R"({"ok":true})"));
//   server.on("/token", [](const testsupport::RecordedRequest& r) {
//     if (r.header("authorization") != "Bearer abc") return testsupport::Reply::text("no", 401);
//     return testsupport::Reply::json(R"({"access_token":"t"})");
//   });
//   server.on("/slow", {.body = "late", .delay = std::chrono::seconds(2)});
//   server.on("/stuck", testsupport::Reply::hang());                // never answers
//   std::string url = server.url("/config");                      // https://127.0.0.1:PORT/config
//   ... run the code under test ...
//   auto seen = server.requests();                                // method, target, headers, body
//
// Paths match the request target without its query, exactly; anything else
// gets 404. Handlers run on the server's thread and must not block (use
// Reply::delay or Reply::hang for slow answers). Each connection may carry
// several requests (keep-alive) until a reply closes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/pki.hpp"

namespace testsupport {

struct RecordedRequest {
  std::string method{};  // "GET", "POST", ...
  std::string target{};  // as sent, with the query
  std::vector<std::pair<std::string, std::string>> headers{};  // in the order received
  std::string body{};
  std::string peer{};  // the client's address ("10.0.0.2", "::1")

  std::string path() const;  // the target without its query
  std::optional<std::string> query_param(std::string_view name) const;  // decoded form value
  // The first header with this name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  enum class Framing {
    ContentLength,  // Content-Length: the body's full size
    Chunked,        // Transfer-Encoding: chunked, in pieces of chunk_size
    UntilClose,     // neither; the body ends when the server closes
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};  // sent in this order
  std::string body{};
  Framing framing = Framing::ContentLength;
  std::size_t chunk_size = 4096;
  std::chrono::milliseconds delay{0};  // wait this long before the response head
  // Send only this many body bytes (framing still announces the whole body),
  // then close the connection abruptly.
  std::optional<std::size_t> cut_after{};
  // Send only this many body bytes, then keep the connection open in silence.
  std::optional<std::size_t> stall_after{};
  bool never_answer = false;       // read the request, then send nothing
  std::optional<std::string> raw{};  // send these bytes as they are instead, then close
  bool close = false;              // close the connection after this reply

  static Reply text(std::string body, int status = 200);
  static Reply json(std::string body, int status = 200);
  static Reply redirect(std::string location, int status = 302);
  static Reply hang();
  static Reply bytes(std::string raw);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct ServerOptions {
  std::optional<CertFiles> tls{};  // nullopt: plain HTTP
  bool ipv6 = false;             // listen on ::1 instead of 127.0.0.1
  // Listen on this address instead (for a server inside a test namespace,
  // built on a thread that entered it); `origin()` names it.
  std::optional<std::string> address{};
  std::uint16_t port = 0;  // 0: a port of the system's choosing
};

class HttpServer {
 public:
  // Binds and starts serving; throws std::runtime_error when it cannot.
  explicit HttpServer(ServerOptions options = {});
  ~HttpServer();  // stops, closes every connection, joins the thread
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:PORT" (or http, or [::1]; no port when it is the
  // scheme's default); `url(path)` appends the path.
  std::string origin() const;
  std::string url(std::string_view path_and_query) const;

  void on(std::string path, Reply reply);      // the same reply every time
  void on(std::string path, Handler handler);  // a reply per request

  std::vector<RecordedRequest> requests() const;  // every request so far, in arrival order
  std::size_t connections_accepted() const;
  std::size_t connections_closed() const;  // ended for any reason (client left, reply closed, TLS failed)

  // Wait (without spinning) until at least n requests came / n connections
  // ended; false when `timeout` passed first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port where connection attempts hang: the listener's accept queue
// is full and nothing accepts, so the kernel drops further SYNs.
class StalledListener {
 public:
  StalledListener();  // throws std::runtime_error when it cannot set this up
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void release();
  int listener_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

// A loopback port held bound but not listening: connections are refused.
class ClosedPort {
 public:
  ClosedPort();  // throws std::runtime_error when it cannot bind
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testsupport
