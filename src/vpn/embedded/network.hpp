// The tunnel adapter's network settings: its address, MTU and link, the two
// half-default routes into it with a host route that keeps the VPN server
// reachable outside it, and DNS pointed at the profile's resolvers. Every
// change that outlives the helper is first written to the `Network` journal
// record, so that a later helper or a release process can undo it.
//
// Linux backend: iproute2 `ip` (JSON output), /proc/sys, and either
// `resolvectl` (when the resolv.conf this process sees points at
// systemd-resolved's stub) or /etc/resolv.conf itself, rewritten in place.
// The parsing of the tools' output is portable and tested on its own.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/config.hpp"
#include "vpn/error.hpp"
#include "vpn/protection/mod.hpp"

namespace vpn::embedded {

class StagingDir;

inline constexpr const char* kIpTool = "/usr/sbin/ip";
inline constexpr const char* kNftTool = "/usr/sbin/nft";
inline constexpr const char* kResolvectlTool = "/usr/bin/resolvectl";
inline constexpr const char* kResolvConf = "/etc/resolv.conf";
inline constexpr std::string_view kResolvedStub = "127.0.0.53";

using Ipv4 = boost::asio::ip::address_v4;

// What must be undone; journalled as "network.restore.json".
struct Network {
  std::string interface;
  std::optional<Ipv4> endpoint_bypass;  // host route to the VPN server outside the tunnel
  bool masked = false;                  // the half-default routes through the tunnel
  // DNS, Linux: the original resolv.conf bytes to put back, or true when the
  // resolvers were set on the interface through systemd-resolved.
  std::optional<std::string> resolv_conf;
  bool resolved = false;

  bool operator==(const Network&) const = default;

  // Compact JSON: "interface", "endpoint_bypass", "masked", then the DNS keys
  // "resolv_conf" (base64) and "resolved" when they are set.
  std::string to_json() const;
  // "interface" and "masked" required, "endpoint_bypass" may be missing or
  // null, other keys ignored. Values of the wrong type, an interface name
  // outside the allowed set or an address that is not IPv4 give nullopt.
  static std::optional<Network> from_json(std::string_view text);
};

// ---- parsing the tools' output (portable) ----------------------------------

struct DefaultRoute {
  std::optional<Ipv4> gateway;
  std::string device;
  bool operator==(const DefaultRoute&) const = default;
};
// The first default route with a device in `ip -j -4 route show`.
std::optional<DefaultRoute> parse_default_route(std::string_view json);
// Both 0.0.0.0/1 and 128.0.0.0/1 on `name` in `ip -j -4 route show`.
bool parse_routes_present(std::string_view json, std::string_view name);

// resolv.conf naming exactly `servers`.
std::string resolv_conf_text(const std::vector<Ipv4>& servers);
// The IPv4 "nameserver" addresses of a resolv.conf, in order.
std::vector<Ipv4> resolv_conf_servers(std::string_view text);
// True when a resolv.conf points at systemd-resolved's stub.
bool uses_resolved_stub(std::string_view text);

// ---- the operations ---------------------------------------------------------

// The interface's index, or nullopt when no interface has exactly that name.
std::optional<std::uint32_t> interface_index(std::string_view name);

// IPv6 off (ignored on failure), the /32 address, the MTU, link up.
std::expected<void, VpnError> configure_interface(std::string_view name, const TunnelConfig& profile);

// A fresh record for `interface`, with the DNS mode this process sees and,
// for resolv.conf, its original bytes.
std::expected<Network, VpnError> record_network(std::string_view interface, bool masked);

// Bypass route (journalled before anything else), the half routes, then DNS.
std::expected<void, VpnError> establish(Network& record, const TunnelConfig& profile, const StagingDir& dir,
                                        const protection::Policy& policy);
// The DNS half of establish, checked afterwards.
std::expected<void, VpnError> set_dns(const Network& record, const protection::Policy& policy);
// Both half routes are on the interface.
bool routes_present(std::string_view name);
// Undoes what the record names; only the DNS step can fail. An interface
// name outside the allowed set is refused before any tool runs.
std::expected<void, VpnError> restore(const Network& record);

// The first system tool this platform needs that is missing, or nullopt.
std::optional<std::string> missing_tool();

}  // namespace vpn::embedded
