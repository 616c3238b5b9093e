// The helper's namespace bed, shared by its tests and its benchmark:
//
//   namespace a (client): the helper (`quorvelink --vpn-helper` under
//     `ip netns exec`, with its own /etc/netns/<a>/resolv.conf),
//     10.77.0.1 and fd77::1 on the wire, 10.78.0.1 in the tunnel, default
//     route via b
//   namespace b (exit): wireguard-go as the exit node, 10.77.0.2 and fd77::2
//     on the wire, 10.78.0.2 in the tunnel, dnsmasq answering the DNS
//     check's name there once started
//   a bystander nftables table in a, which every snapshot includes
//
// Everything is removed when the bed goes away, also what a bed of a test
// process that died left in /etc/netns. Never touches the machine's own
// namespace.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "../tunnel/netns.hpp"
#include "scratch.hpp"
#include "vpn/embedded/launch.hpp"

namespace qvhelper {

inline constexpr const char* kTunA = "10.78.0.1";
inline constexpr const char* kTunB = "10.78.0.2";
inline constexpr const char* kOriginalResolv = "nameserver 10.77.0.2\nsearch example.test\n";

// Everything a run may change in the client namespace.
struct Snapshot {
  std::string routes, addresses, ruleset, resolv;
  bool operator==(const Snapshot&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Snapshot& s);

std::string slurp(const std::filesystem::path& file);

class HelperBed {
 public:
  // Why the bed cannot be built here, or nullopt.
  static std::optional<std::string> unavailable();
  // A fresh bed whose helper is `executable` (quorvelink).
  static std::expected<std::unique_ptr<HelperBed>, std::string> create(const std::filesystem::path& executable);
  ~HelperBed();

  const qvtest::Netns& a() const { return *bed_.a; }
  const qvtest::Netns& b() const { return *bed_.b; }
  const std::filesystem::path& dir() const { return dir_; }          // the staging directory
  const std::filesystem::path& resolv() const { return resolv_; }    // a's resolv.conf
  const vpn::embedded::LaunchOptions& options() const { return options_; }
  const std::string& profile() const { return profile_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& executable() const { return exe_; }

  // dnsmasq in b, answering on the tunnel address.
  std::expected<void, std::string> start_dns();
  void stop_dns() { dnsmasq_.reset(); }
  std::string dns_output() const { return dnsmasq_ ? dnsmasq_->output() : std::string(); }

  // Writes the profile as the staged file (removing whatever was there).
  std::filesystem::path stage() const;
  Snapshot snapshot() const;

  // One DNS question from inside `ns` to `server`; true for a valid answer.
  static bool ask_dns(const qvtest::Netns& ns, const char* server,
                      std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

 private:
  HelperBed() = default;
  qvtest::Testbed bed_;
  std::filesystem::path etc_;
  std::filesystem::path resolv_;
  qvtest::ScratchDir keys_;
  std::unique_ptr<qvtest::WireguardGo> wggo_;
  std::unique_ptr<qvtest::Process> dnsmasq_;
  std::uint16_t port_ = 0;
  std::string profile_;
  Scratch staging_;
  std::filesystem::path dir_;
  std::filesystem::path exe_;
  vpn::embedded::LaunchOptions options_;
};

// Polls `condition` every millisecond until it holds or `timeout` passes.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace qvhelper
