// The window process's side of the tunnel: the staged profile in the staging
// directory and the `Tools` facade that starts, pauses and stops the elevated
// helper. Every operation here blocks (file system, helper processes, polls);
// callers run them on the runtime's blocking pool, except the take-down when
// the window closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vpn/error.hpp"

namespace vpn {

// The helper's live counters, as it publishes them in "tunnel.stats".
struct TunnelStats {
  std::uint64_t received = 0;  // bytes received through the tunnel ("rx")
  std::uint64_t sent = 0;      // bytes sent ("tx")
  std::optional<std::chrono::system_clock::time_point> last_handshake;  // absent before the first

  bool operator==(const TunnelStats&) const = default;
};

// Where the tunnel lives for one window process. `current()` is the real
// place; tests point a site at their own directories and helper executable.
struct TunnelSite {
  std::filesystem::path staging;  // the staging directory
  std::filesystem::path legacy;   // where earlier versions staged profiles
  // The program started as the helper; nullopt: this executable.
  std::optional<std::filesystem::path> helper;

  // staging_dir(), legacy_staging_dir(), this executable.
  static TunnelSite current();
};

// ---- staging ---------------------------------------------------------------

// Creates or truncates `path` and writes all bytes; the file gets the
// default permissions of its directory.
std::expected<void, std::error_code> write_private(const std::filesystem::path& path, std::string_view bytes);

// The staged profile exists as a file.
bool has_staged_profile(const TunnelSite& site = TunnelSite::current());
// Deletes the staged profile if it exists; a failure logs a warning
// "staged tunnel configuration could not be removed".
void unstage(const TunnelSite& site = TunnelSite::current());

// A helper reports the tunnel up in the staging directory.
bool is_up(const TunnelSite& site = TunnelSite::current());
// The helper's counters while the tunnel is up.
std::optional<TunnelStats> live_stats(const TunnelSite& site = TunnelSite::current());
// Internet protection is (or may be) armed: "protection.armed" exists.
bool protection_pending(const TunnelSite& site = TunnelSite::current());

// Takes down a helper left running from the legacy staging directory
// (pause there, errors ignored); nothing when it is the staging directory.
void cleanup_legacy(const TunnelSite& site = TunnelSite::current());

// Helper pause when a tunnel is up or a profile is staged; errors ignored.
void pause_on_exit(const TunnelSite& site = TunnelSite::current());

// The full take-down when the application closes: nothing when no tunnel is
// up, no profile staged and no protection pending; else Tools::down (or
// DriverMissing without the tunnel driver), a failure logged as a warning.
void take_down_on_exit(const TunnelSite& site = TunnelSite::current());

// ---- the facade ------------------------------------------------------------

// Having one means the tunnel driver was found.
class Tools {
 public:
  // Tools for `site`, or DriverMissing when the tunnel driver is missing.
  static std::expected<Tools, VpnError> locate(const TunnelSite& site = TunnelSite::current());

  // Names the tunnel backend for the log: "built-in (...)".
  static std::string describe();

  // Stages `profile_text` (the canonical profile) and starts the helper;
  // returns once it reports the tunnel up. On failure nothing stays staged.
  std::expected<void, VpnError> up(std::string_view profile_text) const;
  // Stops the helper, releases internet protection, unstages.
  std::expected<void, VpnError> down() const;
  // Stops the helper and keeps internet protection armed.
  std::expected<void, VpnError> pause() const;

  const TunnelSite& site() const { return site_; }

 private:
  explicit Tools(TunnelSite site) : site_(std::move(site)) {}
  TunnelSite site_;
};

}  // namespace vpn
