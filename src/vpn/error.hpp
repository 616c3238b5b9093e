// The VPN side's one error type, the published VPN state and the records the
// screens read next to it. Nothing here performs I/O.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vpn {

// Which traffic direction a quota or a usage window counts.
enum class Direction : std::uint8_t { Download, Upload, DownloadAndUpload };

// "download", "upload", "download_and_upload".
std::string_view wire_name(Direction direction);
// The value for an exact wire name, or nullopt.
std::optional<Direction> direction_from_wire(std::string_view name);

// What an exhausted allowance looks like; carried by QuotaReached.
struct Quota {
  std::optional<Direction> direction;  // absent when nobody said
  bool daily = false;
  bool monthly = false;
  std::optional<std::uint64_t> resets_at;  // seconds since the Unix epoch

  bool operator==(const Quota&) const = default;
};

class VpnError {
 public:
  // The order is part of the type: the connection screen keys its hints by it.
  enum class Kind : std::uint8_t {
    Protection,         // detail
    NotProvisioned,
    QuotaReached,       // quota record
    RateLimited,
    ProfileUnreadable,  // detail
    InvalidProfile,     // detail
    WrongAccount,
    SignInRejected,
    Service,            // detail
    NotInstalled,
    DriverMissing,
    ToolsMissing,
    ElevationDeclined,
    TunnelUp,           // detail
    TunnelDown,         // detail
    ConnectionLost,
    Busy,
    Cancelled,
    Unsupported,
  };
  static constexpr std::size_t kVariantCount = 19;

  // True for the six kinds that carry a detail text.
  static constexpr bool carries_detail(Kind kind) {
    switch (kind) {
      case Kind::Protection:
      case Kind::ProfileUnreadable:
      case Kind::InvalidProfile:
      case Kind::Service:
      case Kind::TunnelUp:
      case Kind::TunnelDown:
        return true;
      default:
        return false;
    }
  }

  // A kind without payload. For a detail kind the detail is empty; for
  // QuotaReached the record is all defaults.
  explicit VpnError(Kind kind) : kind_(kind) {}
  // A detail kind with its detail (ignored for the others).
  VpnError(Kind kind, std::string detail);
  explicit VpnError(Quota quota) : kind_(Kind::QuotaReached), quota_(quota) {}

  static VpnError protection(std::string detail) { return {Kind::Protection, std::move(detail)}; }
  static VpnError not_provisioned() { return VpnError(Kind::NotProvisioned); }
  static VpnError quota_reached(Quota quota) { return VpnError(quota); }
  static VpnError rate_limited() { return VpnError(Kind::RateLimited); }
  static VpnError profile_unreadable(std::string detail) { return {Kind::ProfileUnreadable, std::move(detail)}; }
  static VpnError invalid_profile(std::string detail) { return {Kind::InvalidProfile, std::move(detail)}; }
  static VpnError wrong_account() { return VpnError(Kind::WrongAccount); }
  static VpnError sign_in_rejected() { return VpnError(Kind::SignInRejected); }
  static VpnError service(std::string detail) { return {Kind::Service, std::move(detail)}; }
  static VpnError not_installed() { return VpnError(Kind::NotInstalled); }
  static VpnError driver_missing() { return VpnError(Kind::DriverMissing); }
  static VpnError tools_missing() { return VpnError(Kind::ToolsMissing); }
  static VpnError elevation_declined() { return VpnError(Kind::ElevationDeclined); }
  static VpnError tunnel_up(std::string detail) { return {Kind::TunnelUp, std::move(detail)}; }
  static VpnError tunnel_down(std::string detail) { return {Kind::TunnelDown, std::move(detail)}; }
  static VpnError connection_lost() { return VpnError(Kind::ConnectionLost); }
  static VpnError busy() { return VpnError(Kind::Busy); }
  static VpnError cancelled() { return VpnError(Kind::Cancelled); }
  static VpnError unsupported() { return VpnError(Kind::Unsupported); }

  Kind kind() const { return kind_; }
  // The variant's position in the order above (0-18).
  std::size_t index() const { return static_cast<std::size_t>(kind_); }
  // The detail text; empty for kinds without one.
  const std::string& detail() const { return detail_; }
  // The quota record for QuotaReached, else nullptr.
  const Quota* quota() const { return kind_ == Kind::QuotaReached ? &quota_ : nullptr; }

  // The fixed text with the detail inserted verbatim.
  std::string to_text() const;
  // Same kind and, for detail kinds, byte-equal texts; for QuotaReached all
  // four quota fields equal.
  bool equals(const VpnError& other) const;
  bool operator==(const VpnError& other) const { return equals(other); }

 private:
  Kind kind_;
  std::string detail_;
  Quota quota_{};
};

// The variant name, for logs and tests ("QuotaReached").
std::string_view kind_name(VpnError::Kind kind);

// The display record derived from a profile (see TunnelConfig::summary).
struct TunnelSummary {
  std::string address;
  std::string endpoint;
  std::vector<std::string> allowed_ips;
  std::string peer_public_key;
  std::string private_key_fingerprint;
  std::optional<std::string> dns;
  std::optional<std::string> public_key;  // derived; absent when the private key is not 32 bytes
  std::optional<std::string> preshared_key_fingerprint;
  std::uint16_t mtu = 0;
  bool full_tunnel = false;

  bool operator==(const TunnelSummary&) const = default;
};

// The connection screen's details panel: the summary plus two values.
struct TunnelDetails : TunnelSummary {
  std::optional<std::chrono::nanoseconds> handshake_rtt;  // of the last preflight handshake
  std::chrono::system_clock::time_point loaded_at{};       // when the profile was selected

  bool operator==(const TunnelDetails&) const = default;
};

// The published VPN state: a complete value each time, readers take a copy.
struct VpnState {
  struct Unavailable {
    VpnError error;
    bool operator==(const Unavailable&) const = default;
  };
  struct NoProfile {
    bool operator==(const NoProfile&) const = default;
  };
  struct Preparing {
    bool operator==(const Preparing&) const = default;
  };
  struct Ready {
    std::string profile;
    bool full_tunnel = false;
    bool operator==(const Ready&) const = default;
  };
  struct Connecting {
    std::string profile;
    bool operator==(const Connecting&) const = default;
  };
  struct Connected {
    std::string profile;
    bool is_protected = false;  // the egress check confirmed the tunnel ("protected")
    std::optional<boost::asio::ip::address> public_ip;  // absent when the lookup failed
    bool operator==(const Connected&) const = default;
  };
  struct Disconnecting {
    bool operator==(const Disconnecting&) const = default;
  };
  struct Cancelling {
    bool operator==(const Cancelling&) const = default;
  };
  struct Failed {
    std::optional<std::string> profile;
    VpnError error;
    bool operator==(const Failed&) const = default;
  };

  enum class Kind : std::uint8_t {
    Unavailable,
    NoProfile,
    Preparing,
    Ready,
    Connecting,
    Connected,
    Disconnecting,
    Cancelling,
    Failed,
  };

  using Value = std::variant<Unavailable, NoProfile, Preparing, Ready, Connecting, Connected,
                             Disconnecting, Cancelling, Failed>;
  Value value = NoProfile{};

  VpnState() = default;
  template <class V>
    requires std::is_constructible_v<Value, V&&>
  VpnState(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  Kind kind() const { return static_cast<Kind>(value.index()); }
  template <class V>
  bool is() const { return std::holds_alternative<V>(value); }
  template <class V>
  const V* get() const { return std::get_if<V>(&value); }

  // The profile's display name for the variants that carry one.
  std::optional<std::string> profile() const;
  // The error of Unavailable and Failed.
  const VpnError* error() const;

  bool operator==(const VpnState&) const = default;
};

std::string_view kind_name(VpnState::Kind kind);

}  // namespace vpn
