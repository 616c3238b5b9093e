// The one-shot HTTP listener on 127.0.0.1 that receives the browser's
// redirect at the end of a login.
//
// Flow of `wait_for_callback`: accept one connection at a time until a
// routed callback (success, provider error or malformed redirect), the
// deadline, or the cancel flag ends the wait. Each connection gets exactly
// one response and is closed; stray requests (an icon, a probe, a broken
// head) are answered and the wait goes on. The listener is closed when the
// wait ends, so at most one callback is ever delivered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error/auth_error.hpp"
#include "infra/runtime.hpp"

namespace infra::loopback {

inline constexpr std::size_t kMaxHead = 16384;
inline constexpr std::size_t kReadChunk = 1024;
inline constexpr std::chrono::seconds kHeadLimit{5};

struct ReceivedCallback {
  std::string code;
  std::string state;
};

// Whether a peer may talk to the listener: IPv4 127.0.0.0/8 or IPv6 ::1.
bool is_loopback_peer(const boost::asio::ip::address& address);

class LoopbackServer {
 public:
  // Binds 127.0.0.1 port 0 on this executor. Logs and fails with
  // `LoopbackBindFailed`.
  static std::expected<LoopbackServer, error::AuthError> bind(rt::Executor executor);

  LoopbackServer(LoopbackServer&&) noexcept = default;
  LoopbackServer& operator=(LoopbackServer&&) noexcept = default;
  ~LoopbackServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}/auth/callback"
  std::string redirect_uri() const;

  // Waits for the callback until `deadline` or a change of `cancel`. The
  // receiver must outlive the wait. Closes the listener when it ends.
  rt::Task<std::expected<ReceivedCallback, error::AuthError>> wait_for_callback(
      rt::Instant deadline, rt::WatchReceiver<bool> cancel);

  // Limits of one head read, changeable for tests.
  void set_head_limit(std::chrono::milliseconds limit) { head_limit_ = limit; }

 private:
  explicit LoopbackServer(std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::uint16_t port)
      : acceptor_(std::move(acceptor)), port_(port) {}
  rt::Task<std::expected<ReceivedCallback, error::AuthError>> serve();
  void close();

  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::chrono::milliseconds head_limit_ = kHeadLimit;
};

// Reads a request head: until CR LF CR LF or the end of the stream, in reads
// of at most 1024 bytes; fails past 16384 bytes, on a read error, or when the
// head is not UTF-8. The body is never read.
rt::Task<std::expected<std::string, std::string>> read_head(boost::asio::ip::tcp::socket& socket);

}  // namespace infra::loopback
