// Throwaway network namespaces for tunnel tests: two namespaces joined by a
// veth pair, processes started inside them, sockets opened inside them, and
// wireguard-go as a peer. Everything is removed when the objects go away,
// and leftovers of a test process that died are removed by the next run.
// Never touches the machine's own namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qvtest {

using namespace std::chrono_literals;

struct RunResult {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string output;  // stdout and stderr together
  bool ok() const { return status == 0; }
};

// Runs a program to completion (killed after `timeout`).
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s);

// Why a namespace test cannot run here, or nullopt when it can.
std::optional<std::string> netns_unavailable();

// A child process whose output is collected; it dies with the test process
// (parent-death signal) and is stopped by PID when this object goes away.
class Process {
 public:
  static std::expected<std::unique_ptr<Process>, std::string> spawn(const std::vector<std::string>& argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the collected output contains `needle`; false at the
  // deadline or when the process exits first without printing it.
  bool wait_for_output(std::string_view needle, std::chrono::milliseconds timeout);
  std::string output() const;
  // The output once the pipe reports its end (the process has exited and the
  // reader has taken every line), or what there is at the deadline.
  std::string final_output(std::chrono::milliseconds timeout = 2s);
  // SIGTERM, then SIGKILL after `grace`; returns the exit status (-1 when killed).
  int stop(std::chrono::milliseconds grace = 3s);
  // Waits for the process to exit by itself; nullopt at the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();

 private:
  Process() = default;
  void reap(int options);
  pid_t pid_ = -1;
  int pipe_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool eof_ = false;
};

// One uniquely named network namespace with its loopback up.
class Netns {
 public:
  static std::expected<std::unique_ptr<Netns>, std::string> create(std::string_view tag);
  ~Netns();  // kills every process inside by PID, then deletes the namespace
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  // argv prefixed with "ip netns exec <name>".
  std::vector<std::string> exec_argv(const std::vector<std::string>& argv) const;
  RunResult exec(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s) const;
  // `ip -n <name> args...`
  RunResult ip(const std::vector<std::string>& args) const;
  // A socket created inside the namespace (it stays there wherever it is used).
  int socket(int domain, int type, int protocol = 0) const;

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Removes namespaces (and their processes) left by test processes that died.
void remove_stale_namespaces();

// Two namespaces joined by one veth pair: "va" 10.77.0.1/24 in `a`, "vb"
// 10.77.0.2/24 in `b`.
struct Testbed {
  static constexpr const char* kWireA = "10.77.0.1";
  static constexpr const char* kWireB = "10.77.0.2";
  static std::expected<Testbed, std::string> create();

  std::unique_ptr<Netns> a;
  std::unique_ptr<Netns> b;
};

// A fresh WireGuard key pair (base64).
struct KeyPair {
  std::string private_key;
  std::string public_key;
  static KeyPair generate();
};

// A scratch directory under the test's temporary area, removed on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `name` (mode 0600) and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// wireguard-go running as "wg0" in a namespace, with a private /run so its
// control socket never meets another instance's.
class WireguardGo {
 public:
  static std::expected<std::unique_ptr<WireguardGo>, std::string> start(const Netns& ns);
  ~WireguardGo();

  // `wg args...` against this instance.
  RunResult wg(const std::vector<std::string>& args) const;
  // Configures the device: key, listen port 0 (the system picks), one peer,
  // the tunnel address and MTU, link up. Returns the bound UDP port.
  std::expected<std::uint16_t, std::string> configure(const ScratchDir& dir, const std::string& private_key,
                                                      const std::string& peer_public_key,
                                                      const std::string& peer_allowed_ips,
                                                      const std::string& address, int mtu = 1420,
                                                      const std::optional<std::string>& peer_endpoint = {});
  Process& process() { return *process_; }

 private:
  const Netns* ns_ = nullptr;
  std::unique_ptr<Process> process_;
};

}  // namespace qvtest
