/*
 * Runs the tunnel helper as a separate process, elevated when needed, and follows its progress
 * through files in a staging directory. up clears old status files, launches the helper and waits
 * until the state file names a live process, an error file appears or the child exits. pause
 * removes the staged profile and waits for the helper's process to end. down writes a release
 * request, pauses, and launches a release helper if protection is still pending. HelperLease is
 * the helper's side: an exclusive flock plus a published pid file. DirWatch lets each wait sleep
 * in poll until the directory changes or the watched process ends, and the loops re-check the
 * files after every wake.
 */
#include "vpn/embedded/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "infra/text.hpp"
#include "vpn/embedded/protocol.hpp"
#include "vpn/embedded/tools.hpp"
#include "vpn/protection/mod.hpp"

namespace vpn::embedded {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  // Errors are ignored, so a file that is already gone is fine.
  fs::remove(file, ec);
}

bool entry_exists(const fs::path& file) {
  std::error_code ec;
  // symlink_status counts a dangling symlink as present. An error reads as absent.
  return fs::exists(fs::symlink_status(file, ec));
}

// The child's exit code once it has ended (-1 for a signal), else nullopt.
std::optional<int> poll_child(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    // With WNOHANG, 0 means the child is still running. Any other error, such as a child already
    // collected, also yields nullopt.
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reaps the child in the background, so it never stays a zombie.
void reap_later(const HelperProcess& child) {
  // A pid of 0 or less means there is nothing to reap. down sets the pid to -1 once it has
  // collected the child itself.
  if (child.pid <= 0) return;
  pid_t pid = child.pid;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// 126 and 127 are the elevation program's own: dismissed or not authorized.
bool declined(const HelperProcess& child, int code) { return child.prompted && (code == 126 || code == 127); }

std::chrono::milliseconds until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The wait is clamped to [0, kPoll], so loops re-check the files at least every kPoll. Time past
  // the deadline gives 0.
  return std::clamp(left, std::chrono::milliseconds(0), kPoll);
}

std::optional<VpnError> reported_error(const fs::path& dir) {
  // An error file that is absent or cannot be read means no error has been reported.
  auto text = read_status(dir / kErrorFile);
  if (!text) return std::nullopt;
  return helper_error(*text);
}

}  // namespace

// ---- processes ---------------------------------------------------------------

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  // kill(pid, 0) only probes whether the process exists. EPERM still means the process exists, for
  // example an elevated helper owned by another user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; only its parent has not collected it yet.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // If the stat file cannot be read, the kill result alone decides.
  if (!std::getline(stat, line)) return true;
  // The state letter comes two characters after the last ')', since the command name in
  // parentheses may itself contain ')' or spaces: in "42 (a) b) Z 1", rfind finds the ')' before "
  // Z".
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  return line[close + 2] != 'Z';
}

std::expected<fs::path, std::string> current_executable() {
  std::error_code ec;
  // The executable path comes from the /proc/self/exe link; if it cannot be read, its error
  // message is returned.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return exe;
}

std::expected<HelperProcess, VpnError> launch_helper(const fs::path& executable, const fs::path& profile,
                                                     bool release, const LaunchOptions& options) {
  // Auto prompts only when the effective user is not root.
  bool prompt = options.elevation == Elevation::Prompt ||
                (options.elevation == Elevation::Auto && ::geteuid() != 0);
  std::vector<std::string> args;
  // The arguments are the prompt program (when prompting), this executable, the mode flag, the
  // profile, and this process's pid.
  if (prompt) args.push_back(options.prompt.string());
  args.push_back(executable.string());
  args.push_back(release ? "--vpn-release" : "--vpn-helper");
  args.push_back(profile.string());
  args.push_back(std::to_string(::getpid()));
  // Its own session: a Ctrl-C meant for the window must not kill the helper
  // before it has put the network back.
  auto spawned = spawn_process(args, {-1, -1, -1}, true);
  if (!spawned) {
    const std::string why = std::strerror(spawned.error());
    // When prompting, a spawn failure is attributed to the prompt program by its file name.
    if (prompt) return std::unexpected(VpnError::tunnel_up(options.prompt.filename().string() + ": " + why));
    return std::unexpected(VpnError::tunnel_up("could not start the tunnel helper: " + why));
  }
  return HelperProcess{*spawned, prompt};
}

// ---- the window process's operations ------------------------------------------

bool is_up(const fs::path& dir) {
  auto state = State::read(dir);
  // A state file with a negative pid never counts as up.
  return state && state->pid >= 0 && process_alive(state->pid);
}

std::optional<TunnelStats> stats(const fs::path& dir) {
  if (!is_up(dir)) return std::nullopt;
  // Stats are read only while the helper is up, so a stats file left by an earlier helper is not
  // reported.
  auto text = read_status(dir / kStatsFile);
  if (!text) return std::nullopt;
  return parse_stats(*text);
}

std::expected<void, VpnError> up(const fs::path& staged, const LaunchOptions& options) {
  fs::path exe;
  if (options.executable) {
    exe = *options.executable;
  } else {
    auto found = current_executable();
    if (!found) return std::unexpected(VpnError::tunnel_up("cannot locate this executable: " + found.error()));
    exe = *found;
  }
  const fs::path dir = directory_of(staged);
  // The files from an earlier run are removed first, so their contents cannot be read as this
  // launch's outcome.
  for (const char* name : {kStateFile, kErrorFile, protection::kReleaseFile}) remove_quietly(dir / name);

  // The watch is added before the launch, so the inotify queue keeps directory events that happen
  // before the first wait.
  DirWatch watch(dir);
  auto child = launch_helper(exe, staged, false, options);
  if (!child) return std::unexpected(child.error());
  watch.watch_process(child->pid);

  const auto deadline = Clock::now() + options.up_deadline;
  bool seen = false;
  while (Clock::now() < deadline) {
    // The checks run in a fixed order. A reported error wins over an up state, and both are
    // checked before the child's exit.
    if (auto error = reported_error(dir)) {
      reap_later(*child);
      return std::unexpected(*error);
    }
    if (is_up(dir)) {
      reap_later(*child);
      return {};
    }
    // The pid file is sampled before the exit check. `seen` records whether it ever appeared,
    // which separates "started, then stopped" from "never started".
    bool pid_written = entry_exists(dir / kPidFile);
    if (auto code = poll_child(child->pid)) {
      // The error file is read once more after the exit, since the helper writes it before
      // exiting.
      if (auto error = reported_error(dir)) return std::unexpected(*error);
      if (declined(*child, *code)) return std::unexpected(VpnError::elevation_declined());
      return std::unexpected(
          VpnError::tunnel_up("the tunnel helper exited with status " + std::to_string(*code)));
    }
    bool staged_exists = entry_exists(staged);
    seen = seen || pid_written;
    watch.wait(until(deadline));
    // With a child of our own its exit is the definite end (its error file
    // is written before it exits); without one the profile's removal is.
    if (!staged_exists && child->pid <= 0) break;
  }
  reap_later(*child);
  // After the deadline, a reported error still beats the generic messages below.
  if (auto error = reported_error(dir)) return std::unexpected(*error);
  if (seen) {
    return std::unexpected(VpnError::tunnel_up(
        "the tunnel helper started but stopped before the connection was ready; its reason is in helper.log"));
  }
  return std::unexpected(
      VpnError::tunnel_up("the tunnel helper did not start; approve the administrator prompt and try again"));
}

std::expected<void, VpnError> pause(const fs::path& dir, const LaunchOptions& options) {
  std::optional<std::int32_t> id;
  // The pid file is preferred; the state file's pid is the fallback.
  if (auto text = read_status(dir / kPidFile)) id = parse_pid(infra::text::trim(*text));
  if (!id) {
    if (auto state = State::read(dir)) id = state->pid;
  }
  DirWatch watch(dir);
  // The staged profile is removed even when no helper pid is known, and that case returns success
  // at once.
  remove_quietly(dir / kStagedFile);
  if (!id || *id < 0) return {};
  watch.watch_process(*id);
  const auto deadline = Clock::now() + options.pause_deadline;
  // The loop ends when the helper is gone; if it is still alive at the deadline, pause fails.
  while (process_alive(*id)) {
    if (Clock::now() >= deadline) {
      return std::unexpected(VpnError::tunnel_down("the tunnel helper did not stop; protection remains armed"));
    }
    watch.wait(until(deadline));
  }
  return {};
}

std::expected<void, VpnError> down(const fs::path& dir, const LaunchOptions& options) {
  // There is nothing to do when no helper is up and no protection is pending.
  if (!is_up(dir) && !protection::pending(dir)) return {};
  {
    // The request file is truncated and written before pausing. A failed flush aborts before
    // anything is stopped.
    std::ofstream request(dir / protection::kReleaseFile, std::ios::binary | std::ios::trunc);
    request << protection::kReleaseRequest;
    if (!request.flush()) return std::unexpected(VpnError::protection("cannot request protection release"));
  }
  if (auto paused = pause(dir, options); !paused) return paused;
  // If nothing is pending after the pause, the request file is removed and the disconnect is done.
  if (!protection::pending(dir)) {
    remove_quietly(dir / protection::kReleaseFile);
    return {};
  }

  // The helper is gone but left protection in place: a release process.
  fs::path exe;
  if (options.executable) {
    exe = *options.executable;
  } else {
    auto found = current_executable();
    if (!found) return std::unexpected(VpnError::protection("cannot locate recovery helper"));
    exe = *found;
  }
  // Any old error file is removed, so only this release helper's error is read below.
  remove_quietly(dir / kErrorFile);
  DirWatch watch(dir);
  auto child = launch_helper(exe, dir / kStagedFile, true, options);
  if (!child) return std::unexpected(child.error());
  watch.watch_process(child->pid);
  const auto deadline = Clock::now() + options.up_deadline;
  // The loop also ends once protection is no longer pending, even while the release helper is
  // still running.
  while (Clock::now() < deadline && protection::pending(dir)) {
    if (auto error = reported_error(dir)) {
      reap_later(*child);
      return std::unexpected(*error);
    }
    auto code = poll_child(child->pid);
    if (!code) {
      watch.wait(until(deadline));
      continue;
    }
    // The child is marked as collected so that reap_later skips it. Exit code 0 only ends the
    // loop; the pending check below decides the result.
    child->pid = -1;  // collected
    if (*code == 0) break;
    if (auto error = reported_error(dir)) return std::unexpected(*error);
    if (declined(*child, *code)) return std::unexpected(VpnError::elevation_declined());
    return std::unexpected(VpnError::protection("network recovery failed; internet protection remains in place"));
  }
  reap_later(*child);
  if (!protection::pending(dir)) {
    remove_quietly(dir / protection::kReleaseFile);
    return {};
  }
  return std::unexpected(VpnError::protection("network recovery did not complete; retry Disconnect"));
}

// ---- the lease -----------------------------------------------------------------

std::expected<HelperLease, VpnError> HelperLease::acquire(const StagingDir& dir) {
  // The open and the lock both fail on the same message. LOCK_NB makes a second helper fail at
  // once instead of waiting for the lock.
  auto fd = dir.open_file(kLockFile);
  if (!fd) return std::unexpected(VpnError::protection("another VPN helper may still be running"));
  if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(*fd);
    return std::unexpected(VpnError::protection("another VPN helper may still be running"));
  }
  // The fd is closed on each failure path. Success keeps it open inside the lease, so the lock
  // lasts as long as the lease.
  if (!dir.publish(kPidFile, std::to_string(::getpid()))) {
    ::close(*fd);
    return std::unexpected(VpnError::protection("cannot publish helper recovery state"));
  }
  return HelperLease(&dir, *fd);
}

// The source is emptied so that only one lease removes the pid file and closes the fd.
HelperLease::HelperLease(HelperLease&& other) noexcept : dir_(other.dir_), fd_(other.fd_) {
  other.dir_ = nullptr;
  other.fd_ = -1;
}

HelperLease::~HelperLease() {
  if (fd_ < 0) return;
  // The pid file is removed before close releases the lock, so the pid file never outlives the
  // lock.
  if (dir_ != nullptr) (void)dir_->remove(kPidFile);
  ::close(fd_);
}

// ---- waking early ----------------------------------------------------------------

DirWatch::DirWatch(const fs::path& dir) {
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // If either inotify call fails, inotify_ stays -1. poll ignores negative fds, so wait then wakes
  // only on the process or the timeout.
  if (inotify_ >= 0 && ::inotify_add_watch(inotify_, dir.c_str(),
                                           IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE) < 0) {
    ::close(inotify_);
    inotify_ = -1;
  }
}

DirWatch::~DirWatch() {
  if (inotify_ >= 0) ::close(inotify_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

void DirWatch::watch_process(pid_t pid) {
  if (pidfd_ >= 0) ::close(pidfd_);
  // pidfd_open gives an fd that becomes readable when the process ends. A pid of 0 or less, or a
  // failed call, leaves -1.
  pidfd_ = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
}

void DirWatch::wait(std::chrono::milliseconds timeout) {
  std::array<pollfd, 2> fds{pollfd{inotify_, POLLIN, 0}, pollfd{pidfd_, POLLIN, 0}};
  // Either an event or the timeout returns; callers re-check their files in both cases.
  int r = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  if (r > 0 && (fds[0].revents & POLLIN) != 0) {
    std::array<char, 4096> drain;
    // The fd is non-blocking, so the read loop ends once the queue is empty. The events are
    // discarded; only the wakeup matters.
    while (::read(inotify_, drain.data(), drain.size()) > 0) {
    }
  }
  if (r > 0 && fds[1].revents != 0) {
    // The process has ended; stop watching it so later waits do not spin.
    ::close(pidfd_);
    pidfd_ = -1;
  }
}

}  // namespace vpn::embedded
