/*
 * Runs the elevated helper and the release mode on top of one process-wide Context: whichever of
 * init_helper_log, run_helper, run_release or report_error runs first opens the staging directory
 * of the staged path and takes the lease, and every later call sees that same directory, lease or
 * error. run_helper reads and checks the profile, replays any journal an earlier helper left,
 * starts the tunnel and hands it to connect, then watch until the profile is deleted or the parent
 * ends, then teardown. Every network change is journalled before it is relied on, so a failure at
 * any step can be undone by recover_network. run_release only replays that journal and releases
 * protection.
 */
#include "vpn/embedded/mod.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "infra/log.hpp"
#include "vpn/catalog.hpp"
#include "vpn/config.hpp"
#include "vpn/embedded/datapath.hpp"
#include "vpn/embedded/launch.hpp"
#include "vpn/embedded/network.hpp"
#include "vpn/embedded/protocol.hpp"
#include "vpn/embedded/staging.hpp"
#include "vpn/protection/filter.hpp"
#include "vpn/protection/mod.hpp"

namespace vpn::embedded {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Helper log lines go under this target.
constexpr infra::log::Target kLog{"tollgate::vpn::embedded"};
// How often watch publishes the tunnel counters.
constexpr auto kStatsEvery = std::chrono::seconds(2);

// What init_helper_log opened for the rest of the process.
struct Context {
  // Set once by open_context and kept for the rest of the process; report_error can still use it
  // when the lease later failed.
  std::optional<StagingDir> dir;
  // Held until the process ends, so "helper.pid" and the lock last as long as the helper does.
  std::optional<HelperLease> lease;
  std::optional<VpnError> error;  // why there is no directory or lease
};

// A function-local static: created on first use, shared by every entry point of this file.
Context& context() {
  static Context c;
  return c;
}

// The user who asked for elevation: pkexec names them; a process started
// directly by root has no one else to trust.
std::optional<uid_t> requester() {
  // Not running as root means no elevation happened; the caller's own real id is the requester.
  if (::geteuid() != 0) return ::getuid();
  // Under root, only pkexec's variable can name the asking user, and it must be a whole decimal
  // number: "1000" gives 1000, "1000x" or "" gives nullopt.
  if (const char* v = std::getenv("PKEXEC_UID"); v != nullptr) {
    char* end = nullptr;
    unsigned long uid = std::strtoul(v, &end, 10);
    if (end != v && *end == '\0' && uid < 0xFFFFFFFFul) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

// Runs its body at most once: after a directory or an error has been recorded, later calls return
// at once.
void open_context(std::string_view staged_path) {
  Context& c = context();
  if (c.dir || c.error) return;
  // The directory is opened and checked against the requester before anything in it is read or
  // written.
  auto dir = StagingDir::open_checked(directory_of(fs::path(staged_path)), requester());
  if (!dir) {
    // The directory stays unset here, so report_error writes nothing either.
    c.error = VpnError::protection(dir.error());
    return;
  }
  // The directory is kept even if the lease then fails, so report_error can still reach
  // "helper.error".
  c.dir.emplace(std::move(*dir));
  auto lease = HelperLease::acquire(*c.dir);
  if (!lease) {
    c.error = lease.error();
    return;
  }
  c.lease.emplace(std::move(*lease));
}

// A fresh "helper.log": created under a temporary name, renamed over the old
// one, kept open. -1 when that fails.
int open_log(const StagingDir& dir) {
  // A random name with O_EXCL never reuses or follows an existing file; the rename then swaps the
  // whole log in one step.
  std::string temp = "helper." + random_hex16() + ".tmp";
  int fd = ::openat(dir.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0644);
  if (fd < 0) return -1;
  // On failure the temporary file is removed, so no stray "helper.*.tmp" remains.
  if (::renameat(dir.fd(), temp.c_str(), dir.fd(), kLogFile) != 0) {
    ::unlinkat(dir.fd(), temp.c_str(), 0);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The system's text for an OS error, used in messages.
std::string os_text(const std::error_code& ec) { return ec.message(); }

// Opens the context if needed; an error means either the directory or the lease is missing.
std::expected<const StagingDir*, VpnError> leased_dir(std::string_view staged_path) {
  open_context(staged_path);
  Context& c = context();
  if (c.error) return std::unexpected(*c.error);
  return &*c.dir;
}

// No parent given means nothing to watch (false); a negative id counts as gone at once, and so
// does 0, since process_alive never calls it alive.
bool parent_gone(std::optional<std::int32_t> parent) {
  return parent && (*parent < 0 || !process_alive(*parent));
}

// Protection armed, interface set, journalled, routes and DNS, DNS proven,
// "tunnel.state" published. The record is what teardown must undo.
std::expected<Network, VpnError> connect(const StagingDir& dir, const TunnelConfig& profile, const Tunnel& tunnel) {
  // Each step below is recorded before the next can leave changes behind.
  const std::string& name = tunnel.interface_name();
  auto policy = protection::Policy::make(name, profile);
  if (!policy) return std::unexpected(policy.error());
  // "pending" is written before the firewall rules go in, so a crash during install still leaves a
  // marker; an existing marker is kept as it is.
  if (!dir.exists(protection::kArmedFile) && !dir.publish(protection::kArmedFile, protection::kArmedPending)) {
    return std::unexpected(VpnError::protection("cannot record protection recovery state"));
  }
  if (auto r = protection::install(*policy); !r) return std::unexpected(r.error());
  // Switched to "active" only after install succeeded.
  if (!dir.publish(protection::kArmedFile, protection::kArmedActive)) {
    return std::unexpected(VpnError::protection("cannot confirm protection state"));
  }
  // Failures before the journal is written return without an undo; run_helper's recover_network
  // then finds no journal and the tunnel is stopped.
  if (!interface_index(name)) return std::unexpected(VpnError::tunnel_up("the tunnel interface did not appear"));
  if (auto r = configure_interface(name, profile); !r) return std::unexpected(r.error());

  auto record = record_network(name, profile.masks_all_traffic());
  if (!record) return std::unexpected(record.error());
  // The journal now names the interface and the DNS mode, so the changes made next can be reversed
  // even after a crash.
  if (auto r = protection::journal(dir, *record); !r) return std::unexpected(r.error());

  // Undoes the routes and DNS; the recovery state is cleared only when the restore worked.
  auto undo = [&] {
    if (restore(*record)) protection::recovered(dir);
  };
  if (auto r = establish(*record, profile, dir, *policy); !r) {
    undo();
    return std::unexpected(r.error());
  }
  if (auto r = protection::probe_dns(*policy); !r) {
    // Counters show whether the tunnel had a handshake or traffic when DNS failed.
    if (auto counters = tunnel.stats()) {
      kLog.warn("VPN DNS did not answer; tunnel counters at the time",
                {{"dns", policy->dns_text()},
                 {"last_handshake", counters->last_handshake},
                 {"received", counters->received},
                 {"sent", counters->sent}});
    } else {
      kLog.warn("VPN DNS did not answer; no tunnel counters", {{"dns", policy->dns_text()}});
    }
    undo();
    return std::unexpected(r.error());
  }
  // The state carries this helper's process id and the interface name; the window process waits
  // for this file in `up`.
  State state{static_cast<std::int32_t>(::getpid()), name};
  if (auto r = dir.publish(kStateFile, state.text()); !r) {
    return std::unexpected(VpnError::tunnel_up("could not publish state: " + os_text(r.error())));
  }
  return *record;
}

// Until the staged profile disappears or the window process ends;
// publishes the counters every 2 seconds meanwhile.
void watch(const StagingDir& dir, const std::string& staged_name, std::optional<std::int32_t> parent,
           const Tunnel& tunnel) {
  // The directory the handle holds, whatever its path now names.
  DirWatch changes("/proc/self/fd/" + std::to_string(dir.fd()));
  // Only positive ids are watched; other values are handled by parent_gone below.
  if (parent && *parent > 0) changes.watch_process(*parent);
  // Due at once, so the first counters are published on the first pass.
  auto next_stats = Clock::now();
  for (;;) {
    // Deleting the staged profile is how `pause` and `down` ask the helper to stop.
    if (!dir.exists(staged_name)) return;
    if (parent_gone(parent)) return;
    // Counters that cannot be read are skipped; publish errors are ignored and the next try is 2 s
    // later.
    if (Clock::now() >= next_stats) {
      if (auto c = tunnel.stats()) (void)dir.publish(kStatsFile, stats_text(c->last_handshake, c->received, c->sent));
      next_stats = Clock::now() + kStatsEvery;
    }
    // Waits until the next publish is due but never past the 400 ms poll: 1500 ms left waits 400,
    // 250 ms waits 250, an overdue time waits 1 ms instead of zero or a negative time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_stats - Clock::now());
    changes.wait(std::clamp(left, std::chrono::milliseconds(1), kPoll));
  }
}

// Runs in this order: restore, stop, file cleanup, release.
std::expected<void, VpnError> teardown(const StagingDir& dir, const std::string& staged_name,
                                       std::optional<std::int32_t> parent, Tunnel& tunnel, const Network& record) {
  if (parent_gone(parent)) kLog.warn("the application is gone and left the tunnel up; taking it down");
  kLog.info("tearing the tunnel down");
  // Restore runs while the tunnel interface still exists; restore reverts resolved DNS only when
  // the interface is still there.
  auto restored = restore(record);
  if (restored) protection::recovered(dir);
  tunnel.stop();
  // These files are removed even when the restore failed, so the window process no longer sees the
  // tunnel as up.
  for (const std::string& name : {std::string(kStateFile), std::string(kStatsFile), staged_name}) {
    (void)dir.remove(name);
  }
  // A restore failure is returned before any release, so protection stays in place while the
  // network is unrestored.
  if (!restored) return restored;
  // The release file asks for protection to be dropped as well (`down`); without it (`pause`)
  // protection stays.
  if (dir.exists(protection::kReleaseFile)) return protection::release(dir);
  return {};
}

}  // namespace

// The filter comes from the environment variable, with the helper default when it is unset.
void init_helper_log(std::string_view staged_path) {
  auto filter = infra::log::Filter::from_env(infra::log::kFilterEnv, infra::log::kHelperDefault);
  open_context(staged_path);
  Context& c = context();
  // Only the lease holder replaces "helper.log", so a second helper never truncates the first
  // one's log.
  int fd = c.lease ? open_log(*c.dir) : -1;
  // Without the lease another helper owns "helper.log": standard error then.
  infra::log::install_fd(fd >= 0 ? fd : STDERR_FILENO, filter);
}

// No journal means nothing to undo, which counts as success.
std::expected<void, VpnError> recover_network(const StagingDir& dir) {
  if (!dir.exists(protection::kJournalFile)) return {};
  // The size is checked before reading, so an oversized journal is refused without being loaded.
  auto size = dir.size(protection::kJournalFile);
  if (!size) return std::unexpected(VpnError::protection("cannot inspect network recovery settings"));
  if (*size > kJournalLimit) return std::unexpected(VpnError::protection("network recovery settings are too large"));
  auto text = dir.read(protection::kJournalFile, kJournalLimit);
  if (!text) return std::unexpected(VpnError::protection("cannot read network recovery settings"));
  auto record = Network::from_json(*text);
  if (!record) return std::unexpected(VpnError::protection("network recovery settings are incomplete"));
  // On failure the function returns before `recovered` runs, so the journal stays for a later
  // attempt.
  if (auto r = restore(*record); !r) return r;
  protection::recovered(dir);
  return {};
}

// Each step stops at the first error and returns it; callers then hand it to report_error.
std::expected<void, VpnError> run_helper(std::string_view staged_path, std::optional<std::int32_t> parent) {
  auto leased = leased_dir(staged_path);
  if (!leased) return std::unexpected(leased.error());
  const StagingDir& dir = **leased;
  // Only the file name is used; it is read through the checked directory handle, not through the
  // given path.
  const std::string staged_name = fs::path(staged_path).filename().string();

  auto text = dir.read(staged_name, kMaxProfileBytes);
  if (!text) return std::unexpected(VpnError::profile_unreadable("staged profile: " + os_text(text.error())));
  auto profile = TunnelConfig::parse(*text);
  if (!profile) return std::unexpected(profile.error());
  if (auto ok = protection::validate(*profile); !ok) return std::unexpected(ok.error());
  if (auto tool = missing_tool()) return std::unexpected(VpnError::tunnel_up("the system tool " + *tool + " is missing"));
  // Leftovers of an earlier helper are undone before a new tunnel starts.
  if (auto r = recover_network(dir); !r) return r;

  auto tunnel = Tunnel::start(*profile);
  if (!tunnel) return std::unexpected(tunnel.error());
  kLog.info("tunnel interface created", {{"interface", tunnel->interface_name()}});

  auto record = connect(dir, *profile, *tunnel);
  if (!record) {
    (void)recover_network(dir);
    tunnel->stop();
    (void)dir.remove(staged_name);
    return std::unexpected(record.error());
  }
  watch(dir, staged_name, parent, *tunnel);
  return teardown(dir, staged_name, parent, *tunnel, *record);
}

// Needs the lease as well, so it never runs beside a live helper.
std::expected<void, VpnError> run_release(std::string_view staged_path) {
  auto leased = leased_dir(staged_path);
  if (!leased) return std::unexpected(leased.error());
  if (auto r = recover_network(**leased); !r) return r;
  return protection::release(**leased);
}

// Also works when the lease failed, because the directory stays open.
void report_error(std::string_view staged_path, const VpnError& error) {
  open_context(staged_path);
  Context& c = context();
  // Only through the checked handle: an unsafe directory gets nothing.
  if (c.dir) (void)c.dir->publish(kErrorFile, error_line(error));
}

}  // namespace vpn::embedded
