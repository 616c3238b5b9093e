// WireGuard profiles: the one parser, validator and writer of the profile
// text, for the window process and the helper alike.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/error.hpp"

namespace vpn {

inline constexpr std::uint16_t kDefaultMtu = 1380;
inline constexpr std::uint16_t kMinMtu = 1280;
inline constexpr std::uint16_t kMaxMtu = 1500;

// A resolved endpoint: address and UDP port.
struct SocketAddress {
  boost::asio::ip::address address;
  std::uint16_t port = 0;

  bool operator==(const SocketAddress&) const = default;
};

// One interface and exactly one peer. Text values are kept exactly as
// written (after trimming), never normalised. Holds the private key: never
// log or display the struct itself.
struct TunnelConfig {
  std::string address;                      // [Interface] Address, the whole value
  std::string private_key;                  // [Interface] PrivateKey
  std::string public_key;                   // [Peer] PublicKey
  std::string endpoint;                     // [Peer] Endpoint, "host:port" as written
  std::vector<std::string> allowed_ips;     // [Peer] AllowedIPs, at least one
  std::optional<std::string> preshared_key; // [Peer] PresharedKey
  std::optional<std::uint16_t> persistent_keepalive;  // seconds
  std::optional<std::string> dns;           // [Interface] DNS, as written
  std::optional<std::uint16_t> listen_port; // [Interface] ListenPort
  std::uint16_t mtu = kDefaultMtu;          // [Interface] MTU, 1280-1500

  bool operator==(const TunnelConfig&) const = default;

  // The config, or InvalidProfile with a detail that never holds key material.
  static std::expected<TunnelConfig, VpnError> parse(std::string_view text);

  // The canonical profile text; parsing it gives an equal config.
  std::string render() const;

  TunnelSummary summary() const;

  // Fixed advisory texts, in a fixed order; they never block a profile.
  std::vector<std::string> warnings() const;

  // True when one AllowedIPs entry is exactly "0.0.0.0/0".
  bool masks_all_traffic() const;

  // The first address the system resolver gives for `endpoint`, or nullopt.
  // Blocks: run it on a blocking thread.
  std::optional<SocketAddress> endpoint_socket() const;

  // "endpoint {endpoint} · mtu {mtu} · full tunnel|split tunnel".
  std::string display() const;
};

// 8 lower-case hex digits: the first 4 bytes of SHA-256 over the key text as
// written.
std::string fingerprint(std::string_view key_text);

// The 32 bytes of a WireGuard key text (strict base64), or nullopt.
std::optional<std::array<std::uint8_t, 32>> decode_key(std::string_view key_text);

// Splits "host:port" at the last ":"; the host keeps any brackets. nullopt
// when the endpoint check of `parse` would refuse it.
struct EndpointParts {
  std::string_view host;
  std::uint16_t port = 0;
};
std::optional<EndpointParts> split_endpoint(std::string_view endpoint);

}  // namespace vpn
