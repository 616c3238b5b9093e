// The exit node, played in-process by our engine over a loopback socket,
// and fresh key pairs, for tests that need a WireGuard peer without root.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
  ExitNode(const Keys& self, const Keys& client) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    vpn::wireguard::PeerConfig config;
    config.private_key = self.secret;
    config.peer_public_key = client.pub;
    config.index = 1;
    auto p = vpn::wireguard::Peer::create(config);
    if (p) peer_.emplace(std::move(*p));
  }
  ~ExitNode() { ::close(fd_); }

  bool ready() const { return peer_.has_value(); }
  std::uint16_t port() const { return port_; }

  // Handles datagrams until one yields a packet for the tunnel, or timeout.
  std::optional<Packet> next_packet(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint8_t> in(65536), out(65536);
    while (std::chrono::steady_clock::now() < deadline) {
      socklen_t len = sizeof client_;
      ssize_t n = ::recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&client_), &len);
      if (n <= 0) continue;
      known_client_ = true;
      auto r = peer_->decapsulate(std::span(in.data(), static_cast<std::size_t>(n)), out);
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

  // Sends an IP packet to the client through the session.
  bool send_packet(const Packet& packet) {
    std::vector<std::uint8_t> out(65536);
    auto r = peer_->encapsulate(packet, out);
    if (!r.to_network() || !known_client_) return false;
    reply(r.data);
    return true;
  }

 private:
  void reply(std::span<const std::uint8_t> d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::optional<vpn::wireguard::Peer> peer_;
  sockaddr_in client_{};
  bool known_client_ = false;
};

}  // namespace qvtest
