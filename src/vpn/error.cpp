/*
 * Backs VpnError's text and equality, the Direction wire names, and the variant names of both kind
 * enums. The table below has one row per VpnError::Kind and is reached by the kind's numeric
 * value. Each row supplies the name that kind_name returns and the fixed text that to_text starts
 * from; detail kinds append their detail after that text. The constructor drops a detail given to
 * any other kind, so equals only needs to compare details for the six detail kinds.
 */
#include "vpn/error.hpp"

#include <array>
#include <utility>

namespace vpn {

namespace {

// One row per error kind. The name serves logs and tests; the text is either the whole message or,
// for a detail kind, the prefix that ends in ": ".
struct KindInfo {
  std::string_view name;
  std::string_view text;  // for detail kinds: the prefix before the detail
};

// Indexed by static_cast<size_t>(Kind), so the rows must keep the enum's order. A twentieth row
// fails to compile against kVariantCount, while a missing row would silently leave an empty name
// and text at the end.
constexpr std::array<KindInfo, VpnError::kVariantCount> kKinds{{
    {"Protection", "VPN leak protection: "},
    {"NotProvisioned", "no tunnel profile is provisioned for this account"},
    {"QuotaReached", "the account's VPN data allowance has been used"},
    {"RateLimited", "too many requests to the VPN service"},
    {"ProfileUnreadable", "the tunnel profile could not be read: "},
    {"InvalidProfile", "the tunnel profile is not valid WireGuard configuration: "},
    {"WrongAccount", "this tunnel profile is assigned to a different account"},
    {"SignInRejected", "the VPN service did not accept this sign-in"},
    {"Service", "the VPN service could not provide a profile: "},
    {"NotInstalled", "WireGuard is not installed"},
    {"DriverMissing", "the tunnel driver is missing"},
    {"ToolsMissing", "WireGuard is installed, but without its command-line tools"},
    {"ElevationDeclined", "administrator approval was declined"},
    {"TunnelUp", "the tunnel could not be brought up: "},
    {"TunnelDown", "the tunnel could not be brought down: "},
    {"ConnectionLost", "the connection to the VPN server was lost"},
    {"Busy", "a tunnel operation is already in progress"},
    {"Cancelled", "the connection was cancelled"},
    {"Unsupported", "tunnels are not supported on this platform"},
}};

}  // namespace

std::string_view wire_name(Direction direction) {
  switch (direction) {
    case Direction::Download:
      return "download";
    case Direction::Upload:
      return "upload";
    case Direction::DownloadAndUpload:
      return "download_and_upload";
  }
  // Reached only when direction holds a byte outside the three enumerators, for example one cast
  // from a wider integer; the combined name is the fallback.
  return "download_and_upload";
}

// Exact, case-sensitive inverse of wire_name, so "Download" or " upload" gives nullopt rather than
// a guess.
std::optional<Direction> direction_from_wire(std::string_view name) {
  if (name == "download") return Direction::Download;
  if (name == "upload") return Direction::Upload;
  if (name == "download_and_upload") return Direction::DownloadAndUpload;
  return std::nullopt;
}

VpnError::VpnError(Kind kind, std::string detail) : kind_(kind) {
  // A detail passed with a kind that carries none is discarded. For example, VpnError(Kind::Busy,
  // "x") keeps an empty detail and compares equal to VpnError::busy().
  if (carries_detail(kind)) detail_ = std::move(detail);
}

// Worked example: tunnel_up("exit 1") yields "the tunnel could not be brought up: exit 1". A
// detail kind built with an empty detail ends in ": " with nothing after it.
std::string VpnError::to_text() const {
  const KindInfo& info = kKinds[index()];
  std::string text(info.text);
  if (carries_detail(kind_)) text += detail_;
  return text;
}

// For a kind that is neither a detail kind nor QuotaReached, the kind alone decides equality. The
// default quota_ of such kinds is never compared.
bool VpnError::equals(const VpnError& other) const {
  if (kind_ != other.kind_) return false;
  if (carries_detail(kind_)) return detail_ == other.detail_;
  if (kind_ == Kind::QuotaReached) return quota_ == other.quota_;
  return true;
}

// No range check: kind must be one of the nineteen enumerators, or the table index runs past its
// end.
std::string_view kind_name(VpnError::Kind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

// Ready, Connecting and Connected always carry a name. Failed carries an optional one, which is
// returned as it is, so a Failed state may also give nullopt. The string is returned as a copy.
std::optional<std::string> VpnState::profile() const {
  if (auto* r = get<Ready>()) return r->profile;
  if (auto* c = get<Connecting>()) return c->profile;
  if (auto* c = get<Connected>()) return c->profile;
  if (auto* f = get<Failed>()) return f->profile;
  return std::nullopt;
}

// The pointer points into this state's variant, so it stays valid only while this VpnState lives
// and holds the same alternative.
const VpnError* VpnState::error() const {
  if (auto* u = get<Unavailable>()) return &u->error;
  if (auto* f = get<Failed>()) return &f->error;
  return nullptr;
}

// Listed in the order of VpnState::Kind. VpnState::kind() casts the variant index to that enum, so
// the variant's alternatives, the enum and this list must all keep the same order.
std::string_view kind_name(VpnState::Kind kind) {
  static constexpr std::array<std::string_view, 9> kNames{
      "Unavailable", "NoProfile",     "Preparing",  "Ready", "Connecting",
      "Connected",   "Disconnecting", "Cancelling", "Failed"};
  return kNames[static_cast<std::size_t>(kind)];
}

}  // namespace vpn
