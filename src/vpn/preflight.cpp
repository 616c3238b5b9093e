#include "vpn/preflight.hpp"

#include <openssl/crypto.h>

#include <array>
#include <string>

#include "vpn/embedded/udp_socket.hpp"
#include "vpn/wireguard/peer.hpp"

namespace vpn::preflight {
namespace {

using embedded::UdpSocket;
using wireguard::Result;

// "1.2.3.4:51820", "[2001:db8::1]:51820".
std::string socket_text(const SocketAddress& address) {
  std::string host = address.address.to_string();
  if (address.address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(address.port);
}

std::string engine_text(wireguard::Error error) { return std::string(wireguard::to_string(error)); }

// Wipes a decoded key however the probe returns.
class KeyWipe {
 public:
  explicit KeyWipe(wireguard::Key& key) : key_(key) {}
  ~KeyWipe() { OPENSSL_cleanse(key_.data(), key_.size()); }
  KeyWipe(const KeyWipe&) = delete;
  KeyWipe& operator=(const KeyWipe&) = delete;

 private:
  wireguard::Key& key_;
};

}  // namespace

std::expected<std::chrono::nanoseconds, VpnError> probe(const TunnelConfig& config) {
  auto endpoint = config.endpoint_socket();
  if (!endpoint) return std::unexpected(VpnError::invalid_profile("[Peer] Endpoint does not resolve"));

  wireguard::PeerConfig peer_config;
  auto private_key = key_bytes(config.private_key);
  if (!private_key) return std::unexpected(private_key.error());
  const KeyWipe private_key_wipe(*private_key);
  auto public_key = key_bytes(config.public_key);
  if (!public_key) return std::unexpected(public_key.error());
  std::optional<wireguard::Key> preshared_key;
  if (config.preshared_key) {
    auto psk = key_bytes(*config.preshared_key);
    if (!psk) return std::unexpected(psk.error());
    preshared_key = *psk;
    OPENSSL_cleanse(psk->data(), psk->size());
  }
  peer_config.private_key = *private_key;
  peer_config.peer_public_key = *public_key;
  peer_config.preshared_key = preshared_key;
  peer_config.index = 0;
  auto session = wireguard::Peer::create(peer_config);
  OPENSSL_cleanse(peer_config.private_key.data(), peer_config.private_key.size());
  OPENSSL_cleanse(private_key->data(), private_key->size());
  if (peer_config.preshared_key) OPENSSL_cleanse(peer_config.preshared_key->data(), 32);
  if (preshared_key) OPENSSL_cleanse(preshared_key->data(), 32);
  if (!session) {
    return std::unexpected(VpnError::invalid_profile("handshake could not be built: " + engine_text(session.error())));
  }

  auto socket = UdpSocket::open(*endpoint, 0, kProbeTimeout);
  if (!socket) return std::unexpected(embedded::socket_open_error(socket.error()));

  auto started = std::chrono::steady_clock::now();
  std::array<std::uint8_t, 2048> initiation{};
  std::array<std::uint8_t, 2048> answer{};
  std::array<std::uint8_t, 2048> decapsulated{};
  std::optional<std::size_t> answered;
  for (int attempt = 0; attempt < kProbeAttempts && !answered; ++attempt) {
    Result hello = session->format_handshake_initiation(initiation, attempt > 0);
    if (hello.is_error()) {
      return std::unexpected(VpnError::invalid_profile("handshake could not be built: " + engine_text(hello.error)));
    }
    if (!hello.to_network()) return std::unexpected(VpnError::invalid_profile("handshake could not be built"));
    if (auto sent = socket->send(hello.data); !sent) {
      return std::unexpected(
          VpnError::tunnel_up("could not send to the exit node: " + UdpSocket::error_text(sent.error())));
    }
    auto received = socket->receive(answer);
    // An empty datagram is no answer: the engine would read it as a request
    // to flush its queue, not as a handshake.
    if (received && *received > 0) answered = *received;
  }
  if (!answered) {
    return std::unexpected(VpnError::tunnel_up("no response from " + socket_text(*endpoint) +
                                               " \u2014 the exit node is unreachable, or it does not recognise "
                                               "this profile's key"));
  }
  Result reply = session->decapsulate(std::span(answer.data(), *answered), decapsulated);
  if (reply.is_error()) {
    return std::unexpected(
        VpnError::tunnel_up("the exit node answered, but the handshake failed: " + engine_text(reply.error)));
  }
  return std::chrono::steady_clock::now() - started;
}

}  // namespace vpn::preflight
