// Drives the tunnel data path from the command line, inside a test
// namespace: `up` brings the tunnel up for a profile, gives "wg0" the
// profile's addresses and routes, and runs until SIGTERM; `probe` runs the
// preflight handshake. Tests and the throughput benchmark use it as "our
// engine" process.
//
//   tunnel_driver up PROFILE [--clock-scale N] [--offload-flags N]
//   tunnel_driver probe PROFILE
//
// Output lines: "ready port=P", "stats last_handshake=S rx=B tx=B" (also on
// SIGUSR1), "stopped ms=M", "start error: TEXT", "probe ok rtt_us=U",
// "probe error: TEXT elapsed_ms=M". Events of the data path go to stderr.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "infra/log.hpp"
#include "vpn/config.hpp"
#include "vpn/embedded/datapath.hpp"
#include "vpn/preflight.hpp"

namespace {

using namespace std::chrono;

constexpr const char* kIp = "/usr/sbin/ip";

// Runs the engine's timers `scale` times faster than real time, so that a
// test sees rekeying within seconds. Wall-clock time stays real.
class ScaledClock final : public vpn::wireguard::Clock {
 public:
  explicit ScaledClock(long scale) : scale_(scale), base_(steady_clock::now().time_since_epoch()) {}
  nanoseconds now() const override {
    auto real = steady_clock::now().time_since_epoch();
    return base_ + (real - base_) * scale_;
  }
  nanoseconds unix_time() const override { return system_clock::now().time_since_epoch(); }

 private:
  long scale_;
  nanoseconds base_;
};

void say(const std::string& line) {
  std::string out = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, out.data(), out.size());
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) {
    auto b = part.find_first_not_of(" \t");
    auto e = part.find_last_not_of(" \t");
    if (b != std::string::npos) parts.push_back(part.substr(b, e - b + 1));
  }
  return parts;
}

// Runs `ip args...` directly (no shell), its output on stderr.
bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), kIp);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, kIp, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  bool ok = rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    say("ip failed: " + line);
  }
  return ok;
}

std::expected<vpn::TunnelConfig, std::string> load(const char* path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(std::string("cannot read ") + path);
  std::stringstream text;
  text << in.rdbuf();
  auto config = vpn::TunnelConfig::parse(text.str());
  if (!config) return std::unexpected(config.error().to_text());
  return *config;
}

void print_stats(const vpn::embedded::Tunnel& tunnel) {
  auto s = tunnel.stats();
  if (!s) {
    say("stats none");
    return;
  }
  say("stats last_handshake=" + std::to_string(s->last_handshake) + " rx=" + std::to_string(s->received) +
      " tx=" + std::to_string(s->sent));
}

int up(const vpn::TunnelConfig& config, long clock_scale, unsigned offload_flags) {
  // Signals are taken with sigwait on this thread only; the tunnel's
  // threads inherit the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ScaledClock scaled(clock_scale);
  vpn::embedded::TunnelHooks hooks;
  if (clock_scale > 1) hooks.clock = &scaled;
  if (offload_flags) {
    // Flags the system does not know make it refuse the offloads.
    hooks.open_adapter = [offload_flags](const std::filesystem::path& driver,
                                         const vpn::embedded::AdapterOptions& options) {
      auto changed = options;
      changed.extra_offload_flags = offload_flags;
      return vpn::embedded::open_adapter(driver, changed);
    };
  }
  auto tunnel = vpn::embedded::Tunnel::start(config, hooks);
  if (!tunnel) {
    say("start error: " + tunnel.error().to_text());
    return 2;
  }
  const std::string& dev = tunnel->interface_name();
  bool ok = true;
  for (const auto& address : split(config.address, ',')) ok = ok && ip({"addr", "add", address, "dev", dev});
  ok = ok && ip({"link", "set", dev, "mtu", std::to_string(config.mtu), "up"});
  for (const auto& range : config.allowed_ips) ok = ok && ip({"route", "replace", range, "dev", dev});
  if (!ok) return 3;
  say("ready port=" + std::to_string(tunnel->local_port()));

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    print_stats(*tunnel);
    if (sig == SIGUSR1) continue;
    auto t0 = steady_clock::now();
    tunnel->stop();
    auto ms = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    say("stopped ms=" + std::to_string(ms));
    return 0;
  }
}

int probe(const vpn::TunnelConfig& config) {
  auto t0 = steady_clock::now();
  auto rtt = vpn::preflight::probe(config);
  auto elapsed = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  if (!rtt) {
    say("probe error: " + rtt.error().to_text() + " elapsed_ms=" + std::to_string(elapsed));
    return 1;
  }
  say("probe ok rtt_us=" + std::to_string(duration_cast<microseconds>(*rtt).count()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  infra::log::install_fd(STDERR_FILENO,
                         infra::log::Filter::from_env(infra::log::kFilterEnv, infra::log::kHelperDefault));
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s up|probe PROFILE [--clock-scale N] [--offload-flags N]\n", argv[0]);
    return 64;
  }
  std::string command = argv[1];
  long scale = 1;
  unsigned long offload_flags = 0;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--clock-scale") scale = std::max(1L, std::strtol(argv[i + 1], nullptr, 10));
    if (std::string(argv[i]) == "--offload-flags") offload_flags = std::strtoul(argv[i + 1], nullptr, 0);
  }
  auto config = load(argv[2]);
  if (!config) {
    say("profile error: " + config.error());
    return 64;
  }
  if (command == "up") return up(*config, scale, static_cast<unsigned>(offload_flags));
  if (command == "probe") return probe(*config);
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 64;
}
