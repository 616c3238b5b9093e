// The network checks around a tunnel: the public address seen from here
// (before a connect and through the tunnel after it), the location of the VPN
// server, and the stall rule the manager applies to a running tunnel.
//
// Every lookup goes through one checker: a client with a short time-out that
// opens a fresh connection per request. Lookups never fail outward; an
// endpoint that does not give a usable answer is skipped for the next one.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/runtime.hpp"
#include "vpn/tunnel.hpp"

namespace infra::http {
class Client;
}

namespace vpn {

using IpAddress = boost::asio::ip::address;

// Where a server is: the country and, when known, the city. Both are
// trimmed, non-empty, at most 64 characters and free of control characters.
struct Location {
  std::string country;
  std::optional<std::string> city;

  // "{city}, {country}", or the country alone.
  std::string label() const;
  bool operator==(const Location&) const = default;
};

namespace egress {

inline constexpr auto kRequestTimeout = std::chrono::seconds(6);
// Answers are small; anything larger is not what these services send.
inline constexpr std::size_t kMaxEchoBody = 1024;
inline constexpr std::size_t kMaxPlaceBody = 16384;
// Past this, neither name is a place name.
inline constexpr std::size_t kMaxPlaceChars = 64;
// A tunnel whose last handshake (or whose wait for a first one) is this old
// has stalled.
inline constexpr auto kStallAfter = std::chrono::seconds(300);

// The public services asked, in order.
struct Endpoints {
  std::vector<std::string> address_echo;  // URLs answering the caller's address as plain text
  std::vector<std::string> geolocation;   // URL templates, "{ip}" standing for the address

  // The services the application uses.
  static Endpoints defaults();
};

// The checker: one client ("tollgate/0.1.0", 6 s per request, a fresh
// connection each time) and the services it asks.
struct Checker {
  std::shared_ptr<infra::http::Client> client;
  Endpoints endpoints;
};

// Never fails: when the client cannot be built with these settings, one
// with the default settings is used.
Checker checker(Endpoints endpoints = Endpoints::defaults());

// The public address the echo services see, or nullopt when none gave one.
infra::rt::Task<std::optional<IpAddress>> public_ip(Checker checker);

// The location of `address`, or nullopt when no service gave a usable one.
infra::rt::Task<std::optional<Location>> locate(Checker checker, IpAddress address);

// A geolocation answer: a JSON object whose `city` and `country` are strings
// or null (other members ignored). nullopt when it is not such an object,
// either name is repeated or not a string, or no usable country remains.
std::optional<Location> parse_location(std::string_view body);

// An address-echo answer: the trimmed text as an IPv4 or IPv6 address.
std::optional<IpAddress> parse_address(std::string_view body);

// With internet protection pending, the cached address as it is (the lookup
// is never started: it could not get out). Otherwise the lookup's result,
// absent included.
infra::rt::Task<std::optional<IpAddress>> direct_ip_before_connect(
    std::optional<IpAddress> cached, bool protection_pending, infra::rt::Task<std::optional<IpAddress>> lookup);

// Whether a tunnel has stalled: never without counters; with a last
// handshake, when it lies at least five minutes before `now`; without one,
// when the manager's stall timer has run that long (`quiet_for`).
bool tunnel_stalled(const std::optional<TunnelStats>& counters,
                    std::optional<std::chrono::steady_clock::duration> quiet_for,
                    std::chrono::system_clock::time_point now);

}  // namespace egress

}  // namespace vpn
