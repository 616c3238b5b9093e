/*
 * A scripted HTTP(S) test server. `Impl` owns a one-thread `io_context` run on its own thread:
 * `accept_loop` starts one `serve` coroutine per connection, which does the TLS handshake if
 * needed and hands off to `session`. `session` parses each request with Beast, records it and
 * picks the handler in `reply_for`, then shapes the reply as asked (delay, hang, raw bytes, cut,
 * stall, close). Routes, recorded requests and connection counters are shared with test threads
 * under `mu`; `changed` wakes the `wait_for_*` callers. `StalledListener` and `ClosedPort` use raw
 * POSIX sockets to make ports that hang or refuse.
 */
#include "support/http_server.hpp"

#include "infra/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
// Completions come back as (error_code, result) tuples instead of throwing, so a failed accept,
// read or write ends a loop quietly.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// ASCII-only lowering, the same under any locale; header names are ASCII tokens.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Beast gives "<unknown-status>" for codes it has no reason for, e.g. 599; "Status" is used then
// so the status line stays well-formed.
std::string reason_for(int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return reason.empty() || reason == "<unknown-status>" ? std::string("Status") : std::string(reason);
}

bool has_header(const Reply& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Caller headers go out verbatim and in order. Content-Length is added only when the caller set
// none, so a test can announce a wrong length on purpose; Connection: close is added for `close`
// or UntilClose unless a Connection header is already there.
std::string head_of(const Reply& r) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_for(r.status) + "\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  switch (r.framing) {
    case Reply::Framing::ContentLength:
      if (!has_header(r, "content-length")) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
      break;
    case Reply::Framing::Chunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case Reply::Framing::UntilClose:
      break;
  }
  if ((r.close || r.framing == Reply::Framing::UntilClose) && !has_header(r, "connection")) {
    head += "Connection: close\r\n";
  }
  return head + "\r\n";
}

// The body bytes as framed on the wire, up to `sent` bytes of the body.
std::string framed_body(const Reply& r, std::size_t sent) {
  // Example: a 10-byte body, chunk_size 4, sent 10 gives chunks of 4, 4 and 2 plus the "0"
  // terminator; sent 6 gives chunks of 4 and 2 and no terminator, so the client sees an unfinished
  // chunked body.
  std::string_view body = std::string_view(r.body).substr(0, sent);
  if (r.framing != Reply::Framing::Chunked) return std::string(body);
  std::string out;
  // A chunk_size of 0 would never advance `at`; it is treated as 1.
  const std::size_t piece = std::max<std::size_t>(r.chunk_size, 1);
  for (std::size_t at = 0; at < body.size(); at += piece) {
    auto part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  if (sent >= r.body.size()) out += "0\r\n\r\n";
  return out;
}

// Lets `cut_after` close the TCP socket directly whether or not TLS is layered on it.
tcp::socket& raw_socket(tcp::socket& s) { return s; }
tcp::socket& raw_socket(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

}  // namespace

// With no '?', find gives npos and substr keeps the whole target.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// The first pair whose decoded name matches wins. A bare name with no '=' (as in "?a=1&b") yields
// an empty string for "b", not nullopt.
std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(target).substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (infra::text::form_decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : infra::text::form_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::text(std::string body, int status) {
  return Reply{.status = status, .headers = {{"Content-Type", "text/plain"}}, .body = std::move(body)};
}

Reply Reply::json(std::string body, int status) {
  return Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

Reply Reply::redirect(std::string location, int status) {
  return Reply{.status = status, .headers = {{"Location", std::move(location)}}};
}

Reply Reply::hang() { return Reply{.never_answer = true}; }

Reply Reply::bytes(std::string raw) { return Reply{.raw = std::move(raw)}; }

struct HttpServer::Impl {
  // Guards `routes`, `seen`, `accepted` and `closed`; `changed` is notified on each change of the
  // last three.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::string, Handler, std::less<>> routes;
  std::vector<RecordedRequest> seen;
  std::size_t accepted = 0;
  std::size_t closed = 0;

  bool ipv6 = false;
  asio::ip::address address;
  std::uint16_t port = 0;
  std::optional<asio::ssl::context> tls;
  // Concurrency hint 1: only the server thread runs this context, so every session coroutine runs
  // on that one thread.
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  void count_closed() {
    std::lock_guard lock(mu);
    ++closed;
    changed.notify_all();
  }

  // The request is recorded before routing, so 404s also appear in requests(). The handler is
  // copied out and called after the lock is released, because a handler that calls on() or
  // requests() would otherwise deadlock on the non-recursive mutex.
  Reply reply_for(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      seen.push_back(request);
      changed.notify_all();
      auto it = routes.find(request.path());
      if (it != routes.end()) handler = it->second;
    }
    if (!handler) return Reply::text("not found", 404);
    return handler(request);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(tuple_awaitable);
      if (ec) {
        // operation_aborted or a closed acceptor means shutdown; any other error is retried.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;  // e.g. too many open files: keep serving
      }
      {
        std::lock_guard lock(mu);
        ++accepted;
        changed.notify_all();
      }
      // Like a production server: a reply split over segments (a TLS
      // flight on a 1500-byte link) must not wait for a delayed ACK.
      boost::system::error_code nodelay_ec;
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      boost::system::error_code peer_ec;
      const auto peer = socket.remote_endpoint(peer_ec);
      // An empty peer string stands for an address that could not be read.
      std::string peer_text = peer_ec ? std::string() : peer.address().to_string();
      asio::co_spawn(ioc, serve(std::move(socket), std::move(peer_text)), asio::detached);
    }
  }

  awaitable<void> serve(tcp::socket socket, std::string peer) {
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
      if (!ec) co_await session(stream, peer);
    } else {
      co_await session(socket, peer);
    }
    // Runs after any outcome, a failed handshake included, which is what connections_closed
    // counts.
    count_closed();
  }

  // Reads until the client goes away (or the server stops).
  template <class Stream>
  awaitable<void> wait_for_client_to_leave(Stream& stream) {
    char sink[1024];
    for (;;) {
      // Bytes read here are discarded; only the end of the stream matters.
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
      if (ec) co_return;
    }
  }

  template <class Stream>
  awaitable<bool> send(Stream& stream, const std::string& bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), tuple_awaitable);
    co_return !ec;
  }

  template <class Stream>
  awaitable<void> session(Stream& stream, const std::string& peer) {
    // The buffer outlives each parser, so bytes of a pipelined next request read along with this
    // one are kept. A fresh parser is needed per request because a Beast parser handles a single
    // message.
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // A body over 16 MiB makes the read fail and ends the session with no reply.
      parser.body_limit(16 * 1024 * 1024);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
      if (ec) co_return;

      RecordedRequest request;
      const auto& message = parser.get();
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = message.body();
      request.peer = peer;
      // Read before the reply is built: an HTTP/1.0 request without keep-alive, or one with
      // Connection: close, closes after its reply.
      const bool keep_alive = message.keep_alive();
      Reply reply = reply_for(request);

      // The delay applies to every kind of reply, hang and raw included.
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(ioc, reply.delay);
        co_await timer.async_wait(tuple_awaitable);
      }
      if (reply.never_answer) {
        co_await wait_for_client_to_leave(stream);
        co_return;
      }
      if (reply.raw) {
        co_await send(stream, *reply.raw);
        co_await close_gracefully(stream);
        co_return;
      }

      // cut_after wins when both are set. Example: a 100-byte body with cut_after 40 sends 40
      // bytes; cut_after 500 is clamped to 100.
      const std::optional<std::size_t> stop = reply.cut_after ? reply.cut_after : reply.stall_after;
      const std::size_t sent = std::min(stop.value_or(reply.body.size()), reply.body.size());
      // Head and body go in one write.
      const bool written = co_await send(stream, head_of(reply) + framed_body(reply, sent));
      if (!written) co_return;
      if (reply.cut_after) {
        boost::system::error_code ignored;
        // Under TLS the client sees the stream end without close_notify, i.e. a truncation.
        raw_socket(stream).close(ignored);  // abrupt: no TLS close_notify
        co_return;
      }
      if (reply.stall_after) {
        co_await wait_for_client_to_leave(stream);
        co_return;
      }
      if (reply.close || reply.framing == Reply::Framing::UntilClose || !keep_alive) {
        co_await close_gracefully(stream);
        co_return;
      }
    }
  }

  // Sending FIN and then draining until the client closes lets the client read everything; closing
  // with unread input could make the kernel send a reset instead.
  awaitable<void> close_gracefully(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await wait_for_client_to_leave(socket);
  }

  awaitable<void> close_gracefully(asio::ssl::stream<tcp::socket>& stream) {
    // Sends close_notify; completes when the client answers or goes away.
    co_await stream.async_shutdown(tuple_awaitable);
  }
};

// The certificate chain then the key are loaded; either failure is reported with the certificate
// path. An explicit address overrides the ipv6 choice.
HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->ipv6 = options.ipv6;
  if (options.tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    impl_->tls->use_certificate_chain_file(options.tls->cert.string(), ec);
    if (!ec) impl_->tls->use_private_key_file(options.tls->key.string(), asio::ssl::context::pem, ec);
    if (ec) throw std::runtime_error("test server: cannot load " + options.tls->cert.string() + ": " + ec.message());
  }
  auto address = options.ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                              : asio::ip::address(asio::ip::address_v4::loopback());
  if (options.address) address = asio::ip::make_address(*options.address);
  impl_->address = address;
  try {
    impl_->acceptor.emplace(impl_->ioc, tcp::endpoint(address, options.port));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("test server: cannot listen on ") + address.to_string() + ": " + e.what());
  }
  // Read back after binding, so port 0 turns into the port the system picked.
  impl_->port = impl_->acceptor->local_endpoint().port();
  // Spawned before the thread starts; the pending accept keeps run() from returning for lack of
  // work.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

HttpServer::~HttpServer() {
  // Stopping first means no handler or session runs while the thread is joined; sockets held by
  // suspended sessions go away when Impl and its io_context are destroyed.
  impl_->ioc.stop();
  impl_->thread.join();
  impl_->acceptor.reset();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::origin() const {
  const std::string scheme = impl_->tls ? "https" : "http";
  const std::string host =
      impl_->address.is_v6() ? "[" + impl_->address.to_string() + "]" : impl_->address.to_string();
  // The scheme's default port is left out, as a browser writes the origin.
  const bool default_port = impl_->port == (impl_->tls ? 443 : 80);
  return scheme + "://" + host + (default_port ? "" : ":" + std::to_string(impl_->port));
}

std::string HttpServer::url(std::string_view path_and_query) const { return origin() + std::string(path_and_query); }

void HttpServer::on(std::string path, Reply reply) {
  // The stored reply is copied out for each request.
  on(std::move(path), Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void HttpServer::on(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  // Registering a path again replaces its handler.
  impl_->routes[std::move(path)] = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t HttpServer::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t HttpServer::connections_closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The predicate is checked under the lock, so a notification from the server thread between
  // check and wait cannot be lost.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->seen.size() >= n; });
}

bool HttpServer::wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed >= n; });
}

namespace {

// Port 0 lets the kernel choose at bind time.
sockaddr_in loopback_any_port() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  return addr;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
  }
  return ntohs(addr.sin_port);
}

// The descriptor is closed before throwing when bind fails, so nothing leaks.
int bound_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr = loopback_any_port();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("bind: ") + std::strerror(err));
  }
  return fd;
}

}  // namespace

StalledListener::StalledListener() {
  listener_ = bound_socket();
  // Backlog 0 keeps the accept queue as short as the kernel allows, so few filler connections fill
  // it.
  if (::listen(listener_, 0) != 0) {
    release();
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  }
  port_ = bound_port(listener_);
  sockaddr_in target = loopback_any_port();
  target.sin_port = htons(port_);
  // Connect until one attempt does not complete: from then on the kernel
  // drops SYNs for this port, and every later attempt waits in SYN-SENT.
  for (int i = 0; i < 16; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    fillers_.push_back(fd);
    // EINPROGRESS is the normal answer of a non-blocking connect.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS) break;
    pollfd p{fd, POLLOUT, 0};
    // poll returns 0 on timeout, i.e. this attempt is still waiting in SYN-SENT.
    if (::poll(&p, 1, 250) == 0) return;
  }
  release();
  throw std::runtime_error("could not fill a listener's accept queue");
}

StalledListener::~StalledListener() { release(); }

// Safe to call twice: fillers are cleared and listener_ is set back to -1.
void StalledListener::release() {
  for (int fd : fillers_) ::close(fd);
  fillers_.clear();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

// The port stays bound so no other socket takes it, but with no listen() a connect to it is
// refused. fd_ is declared before port_, so it is set first, as bound_port needs.
ClosedPort::ClosedPort() : fd_(bound_socket()), port_(bound_port(fd_)) {}

ClosedPort::~ClosedPort() { ::close(fd_); }

}  // namespace testsupport
