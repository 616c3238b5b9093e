// Starting the elevated tunnel helper and talking to it through the staging
// directory's files: `up` starts a helper and waits for "tunnel.state";
// `pause` deletes the staged profile and waits for the helper to go; `down`
// also asks for internet protection to be released, and runs a release
// process when protection outlives the helper. All of it blocks.
//
// Linux: the helper starts directly when this process is root, otherwise
// through /usr/bin/pkexec, which stays its parent (exit status 126 or 127:
// approval declined). Waits wake early on directory changes (inotify) and
// process exits (pidfd), with the 400 ms polls as the fallback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vpn/embedded/staging.hpp"
#include "vpn/error.hpp"
#include "vpn/tunnel.hpp"

namespace vpn::embedded {

inline constexpr const char* kPkexec = "/usr/bin/pkexec";
inline constexpr auto kPoll = std::chrono::milliseconds(400);

// How the helper gets its rights.
enum class Elevation : std::uint8_t { Auto, Direct, Prompt };

struct LaunchOptions {
  std::optional<std::filesystem::path> executable;  // nullopt: this executable
  std::filesystem::path prompt = kPkexec;           // the elevation program
  Elevation elevation = Elevation::Auto;            // Auto: Direct when root
  std::chrono::milliseconds up_deadline = std::chrono::seconds(90);
  std::chrono::milliseconds pause_deadline = std::chrono::seconds(15);
};

// The started child: the helper itself, or the elevation program that
// becomes it. Without a handle (pid -1) nothing was started here.
struct HelperProcess {
  pid_t pid = -1;
  bool prompted = false;  // started through the elevation program
};

// Starts `executable` with --vpn-helper (or --vpn-release), `profile` and
// this process's id, without waiting for it.
std::expected<HelperProcess, VpnError> launch_helper(const std::filesystem::path& executable,
                                                     const std::filesystem::path& profile, bool release,
                                                     const LaunchOptions& options = {});

std::expected<void, VpnError> up(const std::filesystem::path& staged, const LaunchOptions& options = {});
std::expected<void, VpnError> down(const std::filesystem::path& dir, const LaunchOptions& options = {});
std::expected<void, VpnError> pause(const std::filesystem::path& dir, const LaunchOptions& options = {});
bool is_up(const std::filesystem::path& dir);
std::optional<TunnelStats> stats(const std::filesystem::path& dir);

// A process that exists and is not a zombie (EPERM counts as alive). Ids
// of 0 or below are never alive.
bool process_alive(pid_t pid);

// This executable's path.
std::expected<std::filesystem::path, std::string> current_executable();

// The exclusive lease a helper or release process holds on the staging
// directory: "helper.lock" locked (flock), "helper.pid" published.
class HelperLease {
 public:
  // Protection "another VPN helper may still be running" when another
  // process holds it; "cannot publish helper recovery state" when
  // "helper.pid" cannot be written.
  static std::expected<HelperLease, VpnError> acquire(const StagingDir& dir);
  HelperLease(HelperLease&& other) noexcept;
  HelperLease& operator=(HelperLease&&) = delete;
  HelperLease(const HelperLease&) = delete;
  ~HelperLease();  // deletes "helper.pid", unlocks

 private:
  HelperLease(const StagingDir* dir, int fd) : dir_(dir), fd_(fd) {}
  const StagingDir* dir_;
  int fd_;
};

// Wakes on changes in one directory or the end of one process; the timeout
// is the fallback. Without inotify or pidfd it simply sleeps.
class DirWatch {
 public:
  explicit DirWatch(const std::filesystem::path& dir);
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Also wake when `pid` ends (any process; nullopt or <= 0: none).
  void watch_process(pid_t pid);
  // Sleeps until something changed or `timeout` passed.
  void wait(std::chrono::milliseconds timeout);

 private:
  int inotify_ = -1;
  int pidfd_ = -1;
};

}  // namespace vpn::embedded
