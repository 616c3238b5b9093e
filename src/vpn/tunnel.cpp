/*
 * Implements the window process's staging and helper control; every function takes a TunnelSite,
 * so the same code serves the real directories or a test's. The profile is written into the
 * staging directory with owner-only permissions, and Tools passes the staged path to the embedded
 * helper. Tools::up first pauses any helper still up in the legacy directory, prepares the staging
 * directory, writes the profile, then starts the helper and unstages if the start fails.
 * Tools::down unstages after stopping whatever the helper reports, while pause leaves the profile
 * staged.
 */
#include "vpn/tunnel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "infra/log.hpp"
#include "vpn/catalog.hpp"
#include "vpn/embedded/datapath.hpp"
#include "vpn/embedded/launch.hpp"
#include "vpn/protection/mod.hpp"

namespace vpn {

namespace fs = std::filesystem;

namespace {

constexpr infra::log::Target kLog{"tollgate::vpn::tunnel"};

// Only the executable is set from the site; every other launch option keeps its LaunchOptions
// default.
embedded::LaunchOptions options_for(const TunnelSite& site) {
  embedded::LaunchOptions options;
  options.executable = site.helper;
  return options;
}

// A purely lexical comparison with no file system access: "a/b/../b" equals "a/b", but two
// spellings that reach one directory through a link compare unequal.
bool same_dir(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

TunnelSite TunnelSite::current() { return TunnelSite{staging_dir(), legacy_staging_dir(), std::nullopt}; }

// O_NOFOLLOW refuses a link at the final path component, and O_TRUNC drops any earlier, longer
// profile before the new bytes go in.
std::expected<void, std::error_code> write_private(const fs::path& path, std::string_view bytes) {
  // The profile holds the private key: readable by its owner (and root) only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::error_code error;
  // The mode given to open applies only when the file is created and is reduced by the umask;
  // fchmod also brings an existing file to 0600.
  if (::fchmod(fd, 0600) != 0) error = std::error_code(errno, std::generic_category());
  // write may accept fewer bytes than asked, so the loop advances past what was written; EINTR
  // retries the same call.
  while (!error && !bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = std::error_code(errno, std::generic_category());
    else bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A close failure is reported only when nothing failed earlier, so the first error is the one
  // returned.
  if (::close(fd) != 0 && !error) error = std::error_code(errno, std::generic_category());
  if (error) return std::unexpected(error);
  return {};
}

bool has_staged_profile(const TunnelSite& site) {
  std::error_code ec;
  // symlink_status makes a link at the staged path count as no profile; any error also reads as
  // false.
  return fs::is_regular_file(fs::symlink_status(staged_path(site.staging), ec));
}

void unstage(const TunnelSite& site) {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so unstaging twice logs nothing.
  fs::remove(staged_path(site.staging), ec);
  if (ec) kLog.warn("staged tunnel configuration could not be removed", {{"error", ec.message()}});
}

bool is_up(const TunnelSite& site) { return embedded::is_up(site.staging); }

std::optional<TunnelStats> live_stats(const TunnelSite& site) { return embedded::stats(site.staging); }

bool protection_pending(const TunnelSite& site) { return protection::pending(site.staging); }

void cleanup_legacy(const TunnelSite& site) {
  // Pausing here when both paths match would stop the current tunnel instead of a leftover one.
  if (same_dir(site.legacy, site.staging)) return;
  if (embedded::is_up(site.legacy)) (void)embedded::pause(site.legacy, options_for(site));
}

void pause_on_exit(const TunnelSite& site) {
  if (is_up(site) || has_staged_profile(site)) (void)embedded::pause(site.staging, options_for(site));
}

void take_down_on_exit(const TunnelSite& site) {
  // Returns early when there is nothing to take down, so closing without a tunnel never looks for
  // the driver.
  if (!is_up(site) && !has_staged_profile(site) && !protection_pending(site)) return;
  kLog.info("the app is closing; disconnecting the vpn");
  auto tools = Tools::locate(site);
  // A missing driver is turned into the same result type as a failed down, so both reach the one
  // warning below.
  auto result = tools ? tools->down() : std::expected<void, VpnError>(std::unexpected(tools.error()));
  if (!result) kLog.warn("the vpn could not be disconnected on exit: " + result.error().to_text());
}

std::expected<Tools, VpnError> Tools::locate(const TunnelSite& site) {
  if (!embedded::driver_available()) return std::unexpected(VpnError::driver_missing());
  return Tools(site);
}

std::string Tools::describe() { return "built-in (quorvelink userspace WireGuard)"; }

std::expected<void, VpnError> Tools::up(std::string_view profile_text) const {
  cleanup_legacy(site_);
  std::error_code ec;
  fs::create_directories(site_.staging, ec);
  // Group and other write bits are removed on every up, including for a directory that already
  // existed.
  if (ec) return std::unexpected(VpnError::tunnel_up("could not create staging directory: " + ec.message()));
  // The elevated helper refuses a directory others can write.
  fs::permissions(site_.staging, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ec);
  // The helper refuses a path through a link, so it gets the resolved one
  // (a home directory reached through a link is common enough).
  fs::path dir = fs::canonical(site_.staging, ec);
  // When the path cannot be resolved, the unresolved staging path is used as it stands.
  if (ec) dir = site_.staging;
  const fs::path staged = staged_path(dir);
  if (auto written = write_private(staged, profile_text); !written) {
    return std::unexpected(VpnError::tunnel_up("could not stage configuration: " + written.error().message()));
  }
  auto started = embedded::up(staged, options_for(site_));
  // Only a failed start unstages; the file was written under the resolved path, which names the
  // same file as site_.staging.
  if (!started) unstage(site_);
  return started;
}

std::expected<void, VpnError> Tools::down() const {
  auto result = embedded::down(site_.staging, options_for(site_));
  // The profile is removed even when the helper reported a failure; that failure is still
  // returned.
  unstage(site_);
  return result;
}

// The staged profile stays in place, and is_up or has_staged_profile then drive the exit
// take-down.
std::expected<void, VpnError> Tools::pause() const { return embedded::pause(site_.staging, options_for(site_)); }

}  // namespace vpn
