// The tunnel's data path inside the helper: a virtual adapter "wg0", one UDP
// socket connected to the exit node, the WireGuard engine, and three threads
// that move packets between them (outbound, inbound) and drive the engine's
// timers. Addresses, routes and DNS on the adapter are set elsewhere.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vpn/config.hpp"
#include "vpn/embedded/adapter.hpp"
#include "vpn/embedded/udp_socket.hpp"
#include "vpn/error.hpp"
#include "vpn/wireguard/peer.hpp"

namespace vpn::embedded {

inline constexpr std::string_view kAdapterName = "wg0";
inline constexpr std::string_view kAdapterTunnelType = "tollgate";
inline constexpr std::uint32_t kSessionRingCapacity = 0x4000000;  // 64 MiB
inline constexpr int kSocketBufferSize = 4194304;
inline constexpr std::size_t kPacketBufferSize = 65536;
inline constexpr std::size_t kLargestAdapterPacket = 65535;

// The engine's counters as the helper publishes them.
struct TunnelCounters {
  std::uint64_t last_handshake = 0;  // seconds since the Unix epoch; 0 for none
  std::uint64_t received = 0;        // bytes
  std::uint64_t sent = 0;            // bytes

  bool operator==(const TunnelCounters&) const = default;
};

// Set to "off" (or "0"), the adapter is opened without checksum and
// segmentation offload: one packet per read and write, as a system without
// them has it. For comparisons and tests; nothing else changes.
inline constexpr const char* kOffloadsEnv = "TOLLGATE_TUN_OFFLOADS";

// Replacements for tests; the defaults are the platform's.
struct TunnelHooks {
  using OpenAdapter = std::function<std::expected<std::unique_ptr<Adapter>, AdapterError>(
      const std::filesystem::path& driver, const AdapterOptions& options)>;

  std::optional<std::filesystem::path> driver;  // in place of driver_path()
  OpenAdapter open_adapter;                     // in place of open_adapter()
  const wireguard::Clock* clock = nullptr;      // must outlive the tunnel
  std::optional<bool> offloads;                 // in place of kOffloadsEnv
};

class Tunnel {
 public:
  // Brings the tunnel up for `profile`. Every failure releases what was
  // created so far and leaves no adapter behind.
  static std::expected<Tunnel, VpnError> start(const TunnelConfig& profile);
  static std::expected<Tunnel, VpnError> start(const TunnelConfig& profile, const TunnelHooks& hooks);

  Tunnel(Tunnel&&) noexcept;
  Tunnel& operator=(Tunnel&&) noexcept;
  ~Tunnel();  // stops

  // Stops the threads and releases the adapter (the interface disappears),
  // the socket and the engine. Returns within about one socket time-out;
  // later calls do nothing. Called by the owner.
  void stop();

  // The engine's counters; nullopt once stopped. Safe on any thread, also
  // while the owner stops the tunnel.
  std::optional<TunnelCounters> stats() const;

  // The interface the system created ("wg0").
  const std::string& interface_name() const;
  // The local UDP port the socket is bound to.
  std::uint16_t local_port() const;

 private:
  struct Shared;
  explicit Tunnel(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

// The adapter driver the tunnel needs; nullopt when it cannot be determined.
std::optional<std::filesystem::path> driver_path();
// True when driver_path() names something that exists.
bool driver_available();

// A local socket that could not be opened, as the tunnel's start and the
// handshake probe both report it.
VpnError socket_open_error(const UdpSocket::OpenError& error);

// A WireGuard key text (standard base64, canonical padding) as its 32 bytes.
std::expected<wireguard::Key, VpnError> key_bytes(std::string_view text);

}  // namespace vpn::embedded
