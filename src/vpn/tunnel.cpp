#include "vpn/tunnel.hpp"

#include <fstream>

#include "vpn/catalog.hpp"

namespace vpn {

namespace fs = std::filesystem;

TunnelSite TunnelSite::current() { return TunnelSite{staging_dir(), legacy_staging_dir(), std::nullopt}; }

std::expected<void, std::error_code> write_private(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::make_error_code(std::errc::io_error));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return {};
}

bool has_staged_profile(const TunnelSite& site) {
  std::error_code ec;
  return fs::is_regular_file(staged_path(site.staging), ec);
}

void unstage(const TunnelSite& site) {
  std::error_code ec;
  fs::remove(staged_path(site.staging), ec);
}

bool is_up(const TunnelSite&) { return false; }
std::optional<TunnelStats> live_stats(const TunnelSite&) { return std::nullopt; }
bool protection_pending(const TunnelSite& site) {
  std::error_code ec;
  return fs::exists(site.staging / "protection.armed", ec);
}
void cleanup_legacy(const TunnelSite&) {}
void pause_on_exit(const TunnelSite&) {}
void take_down_on_exit(const TunnelSite&) {}

std::expected<Tools, VpnError> Tools::locate(const TunnelSite& site) { return Tools(site); }
std::string Tools::describe() { return "built-in (quorvelink wireguard)"; }
std::expected<void, VpnError> Tools::up(std::string_view) const {
  return std::unexpected(VpnError::unsupported());
}
std::expected<void, VpnError> Tools::down() const { return {}; }
std::expected<void, VpnError> Tools::pause() const { return {}; }

}  // namespace vpn
