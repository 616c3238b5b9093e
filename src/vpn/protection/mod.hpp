// Internet protection: the requirements a profile must meet for protected
// mode, the Policy derived from it, the small journal that lets a later
// process find and undo what an earlier one left ("protection.armed",
// "protection.release", "network.restore.json"), and the DNS check that
// proves the protected tunnel works. The filtering engine itself sits behind
// filter.hpp, one backend per platform.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/config.hpp"
#include "vpn/error.hpp"

namespace vpn::embedded {
class StagingDir;
struct Network;
}  // namespace vpn::embedded

namespace vpn::protection {

inline constexpr const char* kArmedFile = "protection.armed";
inline constexpr const char* kReleaseFile = "protection.release";
inline constexpr const char* kJournalFile = "network.restore.json";
inline constexpr std::string_view kArmedPending = "pending\n";
inline constexpr std::string_view kArmedActive = "active\n";
inline constexpr std::string_view kReleaseRequest = "disconnect\n";

using Ipv4 = boost::asio::ip::address_v4;

struct Endpoint4 {
  Ipv4 address;
  std::uint16_t port = 0;
  bool operator==(const Endpoint4&) const = default;
};

struct Policy {
  std::string interface;   // 1-32 of [A-Za-z0-9._-]
  Endpoint4 endpoint;      // the VPN server
  std::vector<Ipv4> dns;   // 1-3 resolvers, no repeats, profile order

  // Runs validate first; then checks the interface name and the endpoint.
  static std::expected<Policy, VpnError> make(std::string_view interface, const TunnelConfig& profile);

  // The resolvers joined by ", ".
  std::string dns_text() const;
};

// True for 1-32 characters of ASCII letters, digits, "-", "." and "_".
bool valid_interface_name(std::string_view name);

// "a.b.c.d:port" in dotted decimal, nothing else.
std::optional<Endpoint4> parse_endpoint4(std::string_view text);

// The protected-mode requirements, in their fixed order.
std::expected<void, VpnError> validate(const TunnelConfig& profile);
std::expected<std::vector<Ipv4>, VpnError> dns_servers(const TunnelConfig& profile);

// "protection.armed" exists in `dir`.
bool pending(const std::filesystem::path& dir);

// Removes the filters, then deletes "protection.armed" and
// "protection.release"; a failed removal keeps both files.
std::expected<void, VpnError> release(const embedded::StagingDir& dir);
// Deletes "network.restore.json" (errors ignored).
void recovered(const embedded::StagingDir& dir);
// Writes "network.restore.json" durably (temporary file, flush, rename).
std::expected<void, VpnError> journal(const embedded::StagingDir& dir, const embedded::Network& record);

// ---- the DNS check ---------------------------------------------------------

// The fixed name the check asks for; any public name that always has an A record.
inline constexpr std::string_view kProbeName = "dns.google";

// A standard recursive query for `name`, type A, class IN, with `id`.
std::vector<std::uint8_t> dns_query(std::uint16_t id, std::string_view name);
// Whether `reply` is an acceptable answer to `query`: same id and question,
// a response without error or truncation, 1-128 well-formed answers and at
// least one A record of class IN.
bool dns_answer_ok(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply);

// Asks each resolver of the policy in rounds until one answers, for at most
// `budget` (10 s). Through whatever routes the system has.
std::expected<void, VpnError> probe_dns(const Policy& policy,
                                        std::chrono::milliseconds budget = std::chrono::seconds(10));

}  // namespace vpn::protection
