#include "vpn/preflight.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "vpn/embedded/udp_socket.hpp"
#include "vpn/wireguard/handshake.hpp"
#include "vpn/wireguard/peer.hpp"

namespace vpn::preflight {
namespace {

using embedded::UdpSocket;
using wireguard::Result;
using Clock = std::chrono::steady_clock;
namespace hs = wireguard::handshake;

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

// How one attempt ended.
enum class Turn : std::uint8_t {
  Completed,   // an authenticated handshake response
  Cookie,      // the exit node is under load and wants the next initiation to carry mac2
  Unanswered,  // the time-out passed, or the receive failed
};

// The index of our initiation that a handshake response or a cookie reply
// names; nullopt for any other datagram.
std::optional<std::uint32_t> answered_index(std::span<const std::uint8_t> d) {
  if (d.size() == wireguard::kResponseSize && hs::load32(d.data()) == hs::kTypeResponse) {
    return hs::load32(d.data() + 8);
  }
  if (d.size() == wireguard::kCookieReplySize && hs::load32(d.data()) == hs::kTypeCookieReply) {
    return hs::load32(d.data() + 4);
  }
  return std::nullopt;
}

// Transport data names a session, and the probe holds none until a response
// completes it. Such a datagram is traffic of an earlier tunnel with this exit
// node: the exit node now sends it to the address our initiation came from.
bool is_transport_data(std::span<const std::uint8_t> d) {
  return d.size() >= wireguard::kDataHeaderSize + wireguard::kAeadTagSize && hs::load32(d.data()) == hs::kTypeData;
}

// Reads datagrams until one answers the latest initiation or `deadline`
// passes. Late answers to the initiations in `superseded` are skipped: the
// session has moved on from them, and they prove nothing. So is transport data.
std::expected<Turn, VpnError> await_answer(const UdpSocket& socket, wireguard::Peer& session,
                                           const std::vector<std::uint32_t>& superseded, Clock::time_point deadline) {
  std::array<std::uint8_t, 2048> answer{};
  std::array<std::uint8_t, 2048> decapsulated{};
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Turn::Unanswered;
    if (auto set = socket.set_receive_timeout(std::chrono::ceil<std::chrono::microseconds>(left)); !set) {
      return std::unexpected(VpnError::tunnel_up("could not set a timeout: " + UdpSocket::error_text(set.error())));
    }
    auto received = socket.receive(answer);
    if (!received) return Turn::Unanswered;
    // An empty datagram is no answer: the engine would read it as a request
    // to flush its queue, not as a handshake.
    if (*received == 0) continue;
    const std::span<const std::uint8_t> datagram(answer.data(), *received);
    const auto index = answered_index(datagram);
    if (index && std::ranges::find(superseded, *index) != superseded.end()) continue;
    if (is_transport_data(datagram)) continue;
    Result reply = session.decapsulate(datagram, decapsulated);
    if (reply.is_error()) {
      return std::unexpected(
          VpnError::tunnel_up("the exit node answered, but the handshake failed: " + engine_text(reply.error)));
    }
    const std::uint32_t type = hs::load32(datagram.data());
    // Only a response proves the exit node holds its key and knows ours. A
    // cookie reply can be made by anyone who knows its public key.
    if (type == hs::kTypeResponse) return Turn::Completed;
    if (type == hs::kTypeCookieReply) return Turn::Cookie;
    // Anything else the engine took completes nothing: keep waiting.
  }
}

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

  // Each attempt sends a fresh initiation and waits up to kProbeTimeout for
  // its answer. A cookie reply ends the attempt early: the next initiation
  // goes out at once and carries the cookie (mac2).
  const auto started = Clock::now();
  std::array<std::uint8_t, 2048> initiation{};
  std::vector<std::uint32_t> superseded;
  Turn last = Turn::Unanswered;
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    Result hello = session->format_handshake_initiation(initiation, attempt > 0);
    if (hello.is_error()) {
      return std::unexpected(VpnError::invalid_profile("handshake could not be built: " + engine_text(hello.error)));
    }
    if (!hello.to_network()) return std::unexpected(VpnError::invalid_profile("handshake could not be built"));
    const std::uint32_t index = hs::load32(hello.data.data() + 4);
    if (auto sent = socket->send(hello.data); !sent) {
      return std::unexpected(
          VpnError::tunnel_up("could not send to the exit node: " + UdpSocket::error_text(sent.error())));
    }
    auto turn = await_answer(*socket, *session, superseded, Clock::now() + kProbeTimeout);
    if (!turn) return std::unexpected(turn.error());
    if (*turn == Turn::Completed) return Clock::now() - started;
    last = *turn;
    superseded.push_back(index);
  }
  if (last == Turn::Cookie) {
    // It kept asking for a cookie: it never did the handshake.
    return std::unexpected(VpnError::tunnel_up("the exit node answered, but the handshake failed: " +
                                               engine_text(wireguard::Error::UnderLoad)));
  }
  return std::unexpected(VpnError::tunnel_up("no response from " + socket_text(*endpoint) +
                                             " \u2014 the exit node is unreachable, or it does not recognise "
                                             "this profile's key"));
}

}  // namespace vpn::preflight
