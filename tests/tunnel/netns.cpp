/*
 * Builds throwaway Linux network-namespace fixtures for tunnel tests by running /usr/sbin/ip and
 * other tools as child processes. Process forks a child and merges its stdout and stderr into one
 * pipe. A reader thread drains that pipe into a mutex-guarded buffer and signals a condition
 * variable, and run() wraps spawn, wait and stop into one call. Netns names carry the test
 * process's PID and a counter, so remove_stale_namespaces can delete namespaces whose owner has
 * died. Testbed joins two namespaces with a veth pair, and WireguardGo starts wireguard-go inside
 * one, polls until `wg` can reach it, then configures it.
 */
#include "netns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "infra/crypto.hpp"

namespace qvtest {
namespace {

// An absolute path, so no PATH lookup is involved; netns_unavailable checks that it is executable
// before any test relies on it.
constexpr const char* kIp = "/usr/sbin/ip";
// Every namespace name starts with this prefix followed by the owning PID, and
// remove_stale_namespaces relies on that layout.
constexpr const char* kPrefix = "qvt-";

// Opened through the raw syscall and returns -1 on failure; wait() then skips polling and only
// does its non-blocking reaps.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Signal 0 only probes for the process; EPERM means the PID exists but belongs to another user, so
// it still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Blank lines are dropped, so trailing newlines in tool output add no empty entries.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The processes are killed before the namespace is deleted, so nothing keeps running in it once
// its name is gone; failures of either ip call are ignored.
void kill_namespace(const std::string& name) {
  RunResult pids = run({kIp, "netns", "pids", name}, 10s);
  for (const std::string& line : split_lines(pids.output)) {
    char* end = nullptr;
    long pid = std::strtol(line.c_str(), &end, 10);
    // `end != line` requires that at least one digit was parsed. `pid > 1` skips init and garbage
    // values, and the test process itself is never killed even if it appears in the list.
    if (end != line.c_str() && pid > 1 && pid != ::getpid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  run({kIp, "netns", "del", name}, 10s);
}

}  // namespace

// ---------------------------------------------------------------- processes

std::expected<std::unique_ptr<Process>, std::string> Process::spawn(const std::vector<std::string>& argv) {
  // The char* array is built before fork because the child may only make async-signal-safe calls,
  // and those exclude allocation.
  if (argv.empty()) return std::unexpected(std::string("empty command"));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of other programs this process starts. The dup2 calls
  // in the child give fds 1 and 2 copies without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  // Recorded before fork so the child can tell whether it has already been orphaned.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, no death signal will ever arrive, and the child would
    // now have a different parent; exiting here covers that window.
    if (::getppid() != parent) ::_exit(127);
    // The child inherits the forking thread's signal mask, so it is cleared to let SIGTERM and
    // SIGKILL from stop() act normally.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Standard input comes from /dev/null so the child never reads the test's own input; if the
    // open fails, stdin is left as inherited.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // With the parent's write end closed just above, the reader sees end of file only after the
  // child and any descendant holding the write end have closed it.
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->pipe_ = fds[0];
  // A raw pointer is captured because the Process lives on the heap and its destructor joins this
  // thread before any member is destroyed.
  Process* self = p.get();
  p->reader_ = std::thread([self] {
    std::array<char, 4096> buf;
    for (;;) {
      // A read interrupted by a signal is retried; any other error counts as end of file, the same
      // as a return of 0.
      ssize_t n = ::read(self->pipe_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(self->mutex_);
      if (n <= 0) {
        self->eof_ = true;
        self->changed_.notify_all();
        return;
      }
      self->output_.append(buf.data(), static_cast<std::size_t>(n));
      self->changed_.notify_all();
    }
  });
  return p;
}

// The order matters: stop the child if it is not yet reaped, join the reader so it no longer
// touches pipe_, and only then close the read end.
Process::~Process() {
  if (!status_) stop();
  // Anything still holding the pipe's write end (a grandchild) was in one of
  // our namespaces and is killed with it; the read end closes after the reader.
  if (reader_.joinable()) reader_.join();
  if (pipe_ >= 0) ::close(pipe_);
}

// status_ is set at most once. With WNOHANG, waitpid returns 0 while the child runs and status_
// stays empty. A child killed by a signal is recorded as -1.
void Process::reap(int options) {
  if (status_) return;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, options);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool Process::running() {
  reap(WNOHANG);
  return !status_;
}

// A pidfd becomes readable when the process exits, so poll waits for the exit up to `timeout`
// without sleeping in a loop. The second reap collects the status, and nullopt means the child is
// still running.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  reap(WNOHANG);
  if (status_) return status_;
  int fd = pidfd_open(pid_);
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    ::close(fd);
  }
  reap(WNOHANG);
  return status_;
}

// After SIGKILL a blocking reap is used, so status_ is always set by the time it is dereferenced.
int Process::stop(std::chrono::milliseconds grace) {
  reap(WNOHANG);
  if (!status_) {
    ::kill(pid_, SIGTERM);  // not reaped yet, so the PID is still ours
    if (!wait(grace)) {
      ::kill(pid_, SIGKILL);
      reap(0);
    }
  }
  return *status_;
}

// Searching the whole accumulated buffer finds a needle even when it arrived split across two
// reads. The predicate also stops at end of file, so the final find tells a real match from an
// exit without one.
bool Process::wait_for_output(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] {
    return output_.find(needle) != std::string::npos || eof_;
  }) && output_.find(needle) != std::string::npos;
}

std::string Process::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

// Waits for the reader to reach end of file and returns the buffer either way, complete or partial
// at the deadline.
std::string Process::final_output(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return eof_; });
  return output_;
}

// On a time-out the child is stopped with a 1 s grace and its status comes from stop(). A spawn
// failure yields status -1 with the error text as output.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  auto p = Process::spawn(argv);
  if (!p) return {-1, p.error()};
  RunResult result;
  auto status = (*p)->wait(timeout);
  result.status = status ? *status : (*p)->stop(1s);
  result.output = (*p)->final_output();
  if (!status) result.output += "\n(killed after the time-out)";
  return result;
}

// ---------------------------------------------------------------- namespaces

std::optional<std::string> netns_unavailable() {
  // The checks are ordered from cheapest to costliest; the last one actually runs `ip netns list`.
  if (::geteuid() != 0) return "needs root";
  if (::access(kIp, X_OK) != 0) return std::string(kIp) + " is missing";
  RunResult list = run({kIp, "netns", "list"}, 10s);
  if (!list.ok()) return "`ip netns` is unavailable: " + list.output;
  return std::nullopt;
}

// Only names with this process's prefix are considered. A name whose embedded PID is still alive
// belongs to a running test and is left alone.
void remove_stale_namespaces() {
  RunResult list = run({kIp, "netns", "list"}, 10s);
  for (const std::string& line : split_lines(list.output)) {
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kPrefix, 0) != 0) continue;
    // strtol stops at the first '-', so "qvt-4242-1-a" yields 4242.
    long pid = std::strtol(name.c_str() + std::strlen(kPrefix), nullptr, 10);
    if (pid > 0 && !alive(static_cast<pid_t>(pid))) kill_namespace(name);
  }
}

std::expected<std::unique_ptr<Netns>, std::string> Netns::create(std::string_view tag) {
  // The PID separates concurrent test processes and the counter separates namespaces within one
  // process, for example "qvt-4242-3-b".
  static int counter = 0;
  std::string name = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
                     std::string(tag);
  RunResult add = run({kIp, "netns", "add", name});
  if (!add.ok()) return std::unexpected("ip netns add " + name + ": " + add.output);
  std::unique_ptr<Netns> ns(new Netns(name));
  RunResult lo = ns->ip({"link", "set", "lo", "up"});
  // Returning here destroys `ns`, whose destructor deletes the namespace just added.
  if (!lo.ok()) return std::unexpected("lo up: " + lo.output);
  return ns;
}

Netns::~Netns() { kill_namespace(name_); }

std::vector<std::string> Netns::exec_argv(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {kIp, "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

RunResult Netns::exec(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  return run(exec_argv(argv), timeout);
}

RunResult Netns::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {kIp, "-n", name_};
  full.insert(full.end(), args.begin(), args.end());
  return run(full);
}

// A short-lived thread enters the namespace, so the test's own threads never change namespace. The
// socket keeps the namespace it was created in, and -1 is returned if the namespace file cannot be
// opened or entered.
int Netns::socket(int domain, int type, int protocol) const {
  int result = -1;
  std::string path = "/var/run/netns/" + name_;
  // setns() changes only the calling thread, which ends right after.
  std::thread([&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (::setns(fd, CLONE_NEWNET) == 0) result = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    ::close(fd);
  }).join();
  return result;
}

std::expected<Testbed, std::string> Testbed::create() {
  // Leftovers of dead test runs are removed first. If `b` or any later step fails, `bed` is
  // destroyed and its namespaces are deleted with it.
  remove_stale_namespaces();
  Testbed bed;
  auto a = Netns::create("a");
  if (!a) return std::unexpected(a.error());
  bed.a = std::move(*a);
  auto b = Netns::create("b");
  if (!b) return std::unexpected(b.error());
  bed.b = std::move(*b);
  // The veth pair is created in `a` with its peer end moved straight into `b`. Each end is
  // addressed and then brought up.
  std::vector<std::vector<std::string>> steps = {
      {"-n", bed.a->name(), "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", bed.b->name()},
      {"-n", bed.a->name(), "addr", "add", std::string(kWireA) + "/24", "dev", "va"},
      {"-n", bed.b->name(), "addr", "add", std::string(kWireB) + "/24", "dev", "vb"},
      {"-n", bed.a->name(), "link", "set", "va", "up"},
      {"-n", bed.b->name(), "link", "set", "vb", "up"},
  };
  for (auto& step : steps) {
    step.insert(step.begin(), kIp);
    RunResult r = run(step);
    // After kIp is inserted, step[3] and step[4] are the subcommand words, for example "ip link
    // add" or "ip addr add".
    if (!r.ok()) return std::unexpected("ip " + step[3] + " " + step[4] + ": " + r.output);
  }
  return bed;
}

// ---------------------------------------------------------------- keys, files

KeyPair KeyPair::generate() {
  std::array<std::uint8_t, 32> secret{};
  infra::crypto::random_bytes(secret);
  // Standard X25519 scalar clamping: the low three bits are cleared, the top bit is cleared, and
  // the bit below it is set.
  secret[0] &= 248;
  secret[31] = (secret[31] & 127) | 64;
  auto pub = infra::crypto::x25519_public_key(secret);
  // If deriving the public key fails, public_key is left empty.
  KeyPair pair{infra::crypto::base64_encode(secret), pub ? infra::crypto::base64_encode(*pub) : std::string()};
  return pair;
}

ScratchDir::ScratchDir() {
  // QV_TEST_TMP overrides /tmp as the parent directory, which is created if missing.
  const char* base = std::getenv("QV_TEST_TMP");
  std::filesystem::path root = base ? base : "/tmp";
  std::filesystem::create_directories(root);
  std::string pattern = (root / "tunnel-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place. On failure path_ stays empty, and the destructor then
  // removes nothing.
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::filesystem::path ScratchDir::write(const std::string& name, const std::string& content) const {
  auto file = path_ / name;
  // Mode 0600 with O_TRUNC, so a second write with the same name replaces the content.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, content.data(), content.size());
    ::close(fd);
  }
  return file;
}

// ---------------------------------------------------------------- wireguard-go

std::expected<std::unique_ptr<WireguardGo>, std::string> WireguardGo::start(const Netns& ns) {
  // `ip netns exec` runs the command in a mount namespace of its own; a tmpfs
  // on /run there gives this instance a private /run/wireguard.
  auto p = Process::spawn(ns.exec_argv(
      {"/bin/sh", "-c",
       "mount -t tmpfs -o size=1m,mode=0755 qvwg /run || exit 97; "
       "export LOG_LEVEL=error; exec wireguard-go -f wg0"}));
  // If the tmpfs mount fails, the shell exits with 97 and the loop below reports the exit along
  // with the output.
  if (!p) return std::unexpected(p.error());
  std::unique_ptr<WireguardGo> wg(new WireguardGo());
  wg->ns_ = &ns;
  wg->process_ = std::move(*p);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls every 20 ms for up to 10 s. An early exit of the process ends the wait at once instead
  // of at the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!wg->process_->running()) return std::unexpected("wireguard-go exited: " + wg->process_->output());
    if (wg->wg({"show", "wg0"}).ok()) return wg;
    // No readiness signal to wait on: wireguard-go only creates its socket.
    std::this_thread::sleep_for(20ms);
  }
  return std::unexpected("wireguard-go did not come up: " + wg->process_->output());
}

WireguardGo::~WireguardGo() {
  if (process_) process_->stop();
}

RunResult WireguardGo::wg(const std::vector<std::string>& args) const {
  // nsenter joins the mount and network namespaces of the spawned process, so `wg` sees the same
  // private /run as this instance.
  std::vector<std::string> full = {"nsenter", "-t", std::to_string(process_->pid()), "-m", "-n", "wg"};
  full.insert(full.end(), args.begin(), args.end());
  return run(full);
}

std::expected<std::uint16_t, std::string> WireguardGo::configure(const ScratchDir& dir, const std::string& private_key,
                                                                 const std::string& peer_public_key,
                                                                 const std::string& peer_allowed_ips,
                                                                 const std::string& address, int mtu,
                                                                 const std::optional<std::string>& peer_endpoint) {
  // The private key is passed to `wg set` as a file path, inside the caller's scratch directory.
  auto key_file = dir.write("wg-go.key", private_key + "\n");
  // Port 0 lets the system choose; the chosen port is read back afterwards.
  std::vector<std::string> set = {"set", "wg0", "private-key", key_file.string(), "listen-port", "0",
                                  "peer", peer_public_key, "allowed-ips", peer_allowed_ips};
  if (peer_endpoint) {
    set.push_back("endpoint");
    set.push_back(*peer_endpoint);
  }
  RunResult r = wg(set);
  if (!r.ok()) return std::unexpected("wg set: " + r.output);
  RunResult port = wg({"show", "wg0", "listen-port"});
  if (!port.ok()) return std::unexpected("wg show: " + port.output);
  // strtol reads the leading number of output such as "51820\n"; 0 or anything outside 1..65535
  // counts as failure.
  long value = std::strtol(port.output.c_str(), nullptr, 10);
  if (value <= 0 || value > 65535) return std::unexpected("no listen port: " + port.output);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"addr", "add", address, "dev", "wg0"}, {"link", "set", "wg0", "mtu", std::to_string(mtu), "up"}}) {
    RunResult ip = ns_->ip(args);
    if (!ip.ok()) return std::unexpected("ip " + args[0] + ": " + ip.output);
  }
  // Reached only after the address is added and the link is up with the given MTU.
  return static_cast<std::uint16_t>(value);
}

}  // namespace qvtest
