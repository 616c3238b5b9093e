// The exit node, played in-process by our engine over a loopback socket,
// and fresh key pairs, for tests that need a WireGuard peer without root.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "infra/crypto.hpp"
#include "vpn/wireguard/peer.hpp"

namespace qvtest {

using Packet = std::vector<std::uint8_t>;

struct Keys {
  vpn::wireguard::Key secret{};
  vpn::wireguard::Key pub{};
  std::string secret_text;
  std::string public_text;
  static Keys make() {
    Keys k;
    infra::crypto::random_bytes(k.secret);
    k.pub = vpn::wireguard::Peer::public_key(k.secret);
    k.secret_text = infra::crypto::base64_encode(k.secret);
    k.public_text = infra::crypto::base64_encode(k.pub);
    return k;
  }
};

// The exit node, played in-process by our engine over a loopback socket.
class ExitNode {
 public:
  // Listens on 127.0.0.1, or on ::1 when `ipv6`. With a rate limiter the
  // engine may answer handshakes with cookie replies.
  ExitNode(const Keys& self, const Keys& client, bool ipv6 = false,
           std::shared_ptr<vpn::wireguard::RateLimiter> limiter = nullptr) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (ipv6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(&a);
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    }
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    vpn::wireguard::PeerConfig config;
    config.private_key = self.secret;
    config.peer_public_key = client.pub;
    config.index = 1;
    config.rate_limiter = std::move(limiter);
    auto p = vpn::wireguard::Peer::create(config);
    if (p) peer_.emplace(std::move(*p));
  }
  ~ExitNode() { ::close(fd_); }

  bool ready() const { return peer_.has_value(); }
  std::uint16_t port() const { return port_; }

  // Answers the first datagram that arrives within `timeout` (a handshake
  // initiation gets its response).
  void answer_one(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint8_t> in(65536), out(65536);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto datagram = receive(in);
      if (!datagram) continue;
      auto r = peer_->decapsulate(*datagram, out);
      if (r.to_network()) reply(r.data);
      return;
    }
  }

  // Handles datagrams until one yields a packet for the tunnel, or timeout.
  std::optional<Packet> next_packet(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint8_t> in(65536), out(65536);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto datagram = receive(in);
      if (!datagram) continue;
      auto r = peer_->decapsulate(*datagram, out);
      if (r.to_network()) {
        reply(r.data);
        for (;;) {
          auto q = peer_->decapsulate({}, out);
          if (!q.to_network()) break;
          reply(q.data);
        }
      } else if (r.to_tunnel()) {
        return Packet(r.data.begin(), r.data.end());
      }
    }
    return std::nullopt;
  }

  // For tests that script the exit node step by step: its engine, the next
  // datagram as it arrived (nullopt after `timeout`), and a raw send to the
  // client (the last sender, or the port given to `set_client`).
  vpn::wireguard::Peer& engine() { return *peer_; }
  std::optional<Packet> receive_raw(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint8_t> in(65536);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto d = receive(in)) return Packet(d->begin(), d->end());
    }
    return std::nullopt;
  }
  void send_raw(std::span<const std::uint8_t> d) { reply(d); }
  // The client at 127.0.0.1:`port`, before it has sent anything.
  void set_client(std::uint16_t port) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&client_);
    *sin = {};
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin->sin_port = htons(port);
    client_len_ = sizeof(sockaddr_in);
    known_client_ = true;
  }

  // Sends an IP packet to the client through the session.
  bool send_packet(const Packet& packet) {
    std::vector<std::uint8_t> out(65536);
    auto r = peer_->encapsulate(packet, out);
    if (!r.to_network() || !known_client_) return false;
    reply(r.data);
    return true;
  }

 private:
  // One datagram, remembering its sender as the client; nullopt after the
  // socket's receive time-out.
  std::optional<std::span<const std::uint8_t>> receive(std::vector<std::uint8_t>& in) {
    client_len_ = sizeof client_;
    ssize_t n = ::recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&client_), &client_len_);
    if (n <= 0) return std::nullopt;
    known_client_ = true;
    return std::span<const std::uint8_t>(in.data(), static_cast<std::size_t>(n));
  }

  void reply(std::span<const std::uint8_t> d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&client_), client_len_);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::optional<vpn::wireguard::Peer> peer_;
  sockaddr_storage client_{};
  socklen_t client_len_ = 0;
  bool known_client_ = false;
};

}  // namespace qvtest
