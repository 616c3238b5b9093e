/*
 * Runs the login callback listener. bind opens an IPv4 loopback acceptor on a port the system
 * picks, and wait_for_callback races serve against a stop task fed by the cancel flag and the
 * deadline. serve takes one connection at a time, drops peers outside loopback, reads only the
 * request head within head_limit_, and routes its request line. It answers each connection exactly
 * once through answer before it keeps waiting or returns. However the wait ends, the acceptor is
 * closed afterwards, so no later connection is taken.
 */
#include "infra/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <variant>

#include "infra/log.hpp"
#include "infra/redact.hpp"
#include "infra/text.hpp"
#include "routes/callback.hpp"

namespace infra::loopback {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using error::AuthError;
using routes::callback::Status;
using rt::Task;

constexpr log::Target kLog{"tollgate::infra::loopback"};

// The response is written whole, and the send side is shut down only after a successful write.
// Failures are logged at debug only, and the socket is closed on every path, so no error reaches
// the caller.
Task<void> answer(tcp::socket& socket, Status status) {
  const std::string bytes = routes::callback::response(status);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code shutdown_ec;
  if (!ec) socket.shutdown(tcp::socket::shutdown_send, shutdown_ec);
  if (ec || shutdown_ec) {
    const std::string why = (ec ? ec : shutdown_ec).message();
    kLog.debug("callback response write failed: " + why);
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

enum class Stop { Cancelled, Timeout };

// Returns when the cancel flag changes; never when its sender is gone.
Task<void> cancel_changed(rt::WatchReceiver<bool>& cancel) {
  // A false result from changed() parks this task in a sleep of 24 × 365 hours, which leaves the
  // deadline as the way the stop race ends.
  const bool changed = co_await cancel.changed();
  if (!changed) co_await rt::sleep(std::chrono::hours(24 * 365));
}

}  // namespace

bool is_loopback_peer(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  if (address.is_v6()) return address.to_v6() == asio::ip::address_v6::loopback();
  return false;
}

std::expected<LoopbackServer, AuthError> LoopbackServer::bind(rt::Executor executor) {
  auto acceptor = std::make_unique<tcp::acceptor>(executor);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  // Each step runs only when every earlier one succeeded, so ec holds the first failure; port 0
  // lets the system pick a free port, which local_endpoint then reports.
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor->local_endpoint(ec);
  if (ec) {
    kLog.error("callback listener bind failed: " + ec.message());
    return std::unexpected(AuthError(AuthError::Kind::LoopbackBindFailed));
  }
  kLog.info("auth.callback_listener_bound", {{"port", local.port()}});
  return LoopbackServer(std::move(acceptor), local.port());
}

LoopbackServer::~LoopbackServer() { close(); }

void LoopbackServer::close() {
  // A moved-from server holds no acceptor, so its destructor does nothing; closing an open
  // acceptor also aborts an accept still pending in serve.
  if (!acceptor_) return;
  boost::system::error_code ignored;
  acceptor_->close(ignored);
}

std::string LoopbackServer::redirect_uri() const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(routes::callback::kCallbackPath);
}

rt::Task<std::expected<std::string, std::string>> read_head(tcp::socket& socket) {
  std::string head;
  char chunk[kReadChunk];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // End of stream ends the read with whatever arrived, possibly nothing; an empty head is then
    // answered 400 by serve.
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(ec.message());
    // Only the new bytes (and three before them) can complete the terminator.
    const std::size_t from = head.size() >= 3 ? head.size() - 3 : 0;
    head.append(chunk, n);
    // The size check comes before the search, so a head over 16384 bytes fails even when its
    // terminator arrives in that same chunk.
    if (head.size() > kMaxHead) co_return std::unexpected(std::string("request head too large"));
    if (head.find("\r\n\r\n", from) != std::string::npos) break;
  }
  if (!text::is_utf8(head)) co_return std::unexpected(std::string("request head is not UTF-8"));
  co_return head;
}

rt::Task<std::expected<ReceivedCallback, AuthError>> LoopbackServer::serve() {
  for (;;) {
    tcp::socket socket(acceptor_->get_executor());
    auto [accept_ec] = co_await acceptor_->async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (accept_ec) {
      kLog.warn("callback accept failed: " + accept_ec.message());
      // An accept error on a still-open acceptor is logged and the loop tries again; once the
      // acceptor is closed, serve ends with LoopbackBindFailed.
      if (!acceptor_->is_open()) co_return std::unexpected(AuthError(AuthError::Kind::LoopbackBindFailed));
      continue;
    }
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    // A peer whose address cannot be read is treated like a remote one and closed without any
    // response.
    if (peer_ec || !is_loopback_peer(peer.address())) {
      kLog.warn("rejected non-loopback callback connection");
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }

    auto head = co_await rt::timeout(head_limit_, read_head(socket));
    // The timed read giving no result, a failed read and an empty head are all answered 400, and
    // the wait goes on.
    if (!head || !*head || (*head)->empty()) {
      co_await answer(socket, Status::BadRequest);
      continue;
    }
    const auto line = routes::callback::parse_request_line(routes::callback::first_line(**head));
    if (!line) {
      co_await answer(socket, Status::BadRequest);
      continue;
    }
    auto routed = routes::callback::route(line->first, line->second);
    using namespace routes::callback::route_result;
    if (auto* callback = std::get_if<Callback>(&routed)) {
      co_await answer(socket, Status::Ok);
      kLog.info("auth.callback_received");
      // The 200 is sent before returning, so the browser gets its answer even though the listener
      // closes right after.
      co_return ReceivedCallback{std::move(callback->code), std::move(callback->state)};
    }
    if (std::holds_alternative<NotFound>(routed)) {
      co_await answer(socket, Status::NotFound);
      continue;
    }
    if (std::holds_alternative<MethodNotAllowed>(routed)) {
      co_await answer(socket, Status::MethodNotAllowed);
      continue;
    }
    // Every other route result ends the wait. It is answered 400 first; then a provider error
    // becomes ProviderDenied and anything else becomes StateMismatch.
    kLog.debug("callback rejected", {{"target", redact::redact_target(line->second)}});
    co_await answer(socket, Status::BadRequest);
    if (auto* denied = std::get_if<ProviderError>(&routed)) {
      kLog.warn("auth.callback_denied", {{"error", denied->summary}});
      co_return std::unexpected(AuthError(AuthError::Kind::ProviderDenied));
    }
    kLog.warn("auth.callback_malformed");
    co_return std::unexpected(AuthError(AuthError::Kind::StateMismatch));
  }
}

rt::Task<std::expected<ReceivedCallback, AuthError>> LoopbackServer::wait_for_callback(rt::Instant deadline,
                                                                                   rt::WatchReceiver<bool> cancel) {
  // Starts as Cancelled, so the branches that only log keep that result.
  std::expected<ReceivedCallback, AuthError> result = std::unexpected(AuthError(AuthError::Kind::Cancelled));
  const bool cancelled_already = cancel.borrow();
  if (cancelled_already) {
    kLog.info("auth.callback_cancelled");
  } else if (!acceptor_) {
    result = std::unexpected(AuthError(AuthError::Kind::LoopbackBindFailed));
  } else {
    auto stop = [&]() -> Task<Stop> {
      // Index 0 of this race is the cancel watcher and index 1 is the deadline.
      auto which = co_await rt::race(cancel_changed(cancel), rt::sleep_until(deadline));
      co_return which.index() == 0 ? Stop::Cancelled : Stop::Timeout;
    };
    // A deadline already past ends the wait before any connection is taken.
    if (deadline <= rt::Clock::now()) {
      kLog.warn("auth.callback_timeout");
      result = std::unexpected(AuthError(AuthError::Kind::CallbackTimeout));
    } else {
      // serve sits at index 0, so its result is passed through as is; otherwise the stop reason
      // picks Cancelled or CallbackTimeout.
      auto outcome = co_await rt::race(serve(), stop());
      if (outcome.index() == 0) {
        result = std::move(std::get<0>(outcome));
      } else if (std::get<1>(outcome) == Stop::Cancelled) {
        kLog.info("auth.callback_cancelled");
      } else {
        kLog.warn("auth.callback_timeout");
        result = std::unexpected(AuthError(AuthError::Kind::CallbackTimeout));
      }
    }
  }
  // Closing on every path ends any further accepts, so each server delivers at most one callback.
  close();
  co_return result;
}

}  // namespace infra::loopback
