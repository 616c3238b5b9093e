// The HTTPS client every network call of the window process goes through.
//
// API CONTRACT (implementation pending): other modules code against these
// declarations; the implementation keeps every signature.
//
// Settings shared by all clients (`build_client`): user agent "tollgate/0.1.0",
// 30 s for the whole request, 10 s to connect, redirects never followed (a 3xx
// is returned as it is). TLS is verified against the system trust store plus
// the file named by SSL_CERT_FILE when set. Plain-http URLs are sent as such;
// callers that require https vet their URLs first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/runtime.hpp"

namespace infra::http {

enum class Method : std::uint8_t { Get, Post };

struct Header {
  std::string name{};
  std::string value{};
  bool sensitive = false;  // never logged, not even its length
};

// g++ 12 miscompiles a brace-initialised aggregate temporary that holds
// strings inside a co_await expression (`co_await c->send(Request{...}, n)`
// frees a pointer into the coroutine frame). Build the request in a named
// variable first: `Request r{.url = u}; co_await c->send(std::move(r), n);`
struct Request {
  Method method = Method::Get;
  std::string url{};
  std::vector<Header> headers{};  // sent in this order, after Host and User-Agent
  std::string body{};           // sent with Content-Length when non-empty or POST
  // When set, the body of an answer outside 200-299 is not read: the response
  // comes back as soon as its head has arrived, with an empty body. For
  // callers that judge a refusal by its status alone, so a refusal whose body
  // stalls is not held until the time limit.
  bool skip_failure_body = false;
};

struct Response {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};        // at most `body_limit` bytes
  bool over_limit = false;   // more than `body_limit` bytes came; reading stopped there

  // First header with this name, compared without regard to letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class ErrorKind : std::uint8_t {
  InvalidUrl,  // not an http(s) URL with a host
  Resolve,     // name resolution failed
  Connect,     // no connection (refused, unreachable, or the 10 s connect limit)
  Tls,         // handshake or certificate verification failed
  Timeout,     // the 30 s limit ran out before the response head arrived
  Send,        // the request could not be written
  Receive,     // no valid response head arrived (closed, malformed)
  BodyCutOff,  // the head arrived but the body failed (closed early, malformed, timed out)
};

struct Error {
  ErrorKind kind;
  std::string message{};  // for logs and details; never contains header values
  std::uint16_t status = 0;  // the answer's status when its head had arrived (BodyCutOff)

  // True when the response head had arrived: the request was answered.
  bool answered() const { return kind == ErrorKind::BodyCutOff; }
};

struct ClientOptions {
  std::string user_agent = "tollgate/0.1.0";
  std::chrono::milliseconds total_timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
};

class Client {
 public:
  virtual ~Client() = default;

  // Sends one request on a fresh connection and reads the body in chunks,
  // stopping once more than `body_limit` bytes have come. Cancelling the
  // awaiting task (a lost race) abandons the request and closes the socket.
  virtual rt::Task<std::expected<Response, Error>> send(Request request, std::size_t body_limit) = 0;
};

// A client with the given settings, or the reason it cannot be built (for
// example the TLS context or trust store failed to load).
std::expected<std::shared_ptr<Client>, std::string> build(ClientOptions options);

// The shared settings above.
inline std::expected<std::shared_ptr<Client>, std::string> build_client() { return build(ClientOptions{}); }

// The text of an error for logs and error details.
std::string to_string(const Error& error);

// The registered reason phrase of a status code ("Not Found" for 404), or
// an empty text for a code without one.
std::string_view reason_phrase(std::uint16_t status);

// "404 Not Found"; just the number for a code without a reason phrase.
std::string status_text(std::uint16_t status);

// Header names a request may not set (letter case ignored): the ones the
// client writes itself (Host, Content-Length, Transfer-Encoding) and the
// hop-by-hop ones that govern the connection (Connection, Keep-Alive,
// Proxy-Connection, TE, Trailer, Upgrade).
bool is_reserved_header(std::string_view name);

}  // namespace infra::http
