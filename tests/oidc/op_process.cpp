/*
 * Starts the test OpenID provider as a node child process and manages its lifetime. The
 * constructor makes a fresh state directory and generates signing keys with a shell script. It
 * then forks and execs node with stdin on a pipe, stdout and stderr on the log file and descriptor
 * 3 on a ready pipe, optionally inside a named network namespace. It blocks until the child writes
 * a READY line carrying the issuer URL; otherwise it stops the child and throws with the log. stop
 * and the destructor signal, wait for and reap the child, and the destructor also deletes the
 * state directory.
 */
#include "oidc/op_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace oidctest {
namespace fs = std::filesystem;

namespace {

// Tries each PATH entry in order for an executable node, using a fixed list when PATH is unset.
// For PATH "/a:/b" it tries /a/node, then /b/node, and stops after the last entry, which has no
// colon after it. An empty entry yields the relative path "node".
fs::path find_node() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw std::runtime_error("node is not installed (scripts/setup.sh installs it)");
}

// QV_TEST_TMP only when it is set and non-empty, else the system temporary directory.
fs::path scratch_base() {
  const char* base = std::getenv("QV_TEST_TMP");
  return base && *base ? fs::path(base) : fs::temp_directory_path();
}

// dup2 that also works when the descriptor already has the wanted number
// (dup2 would then leave its close-on-exec flag set).
bool move_fd(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs a program to its end (no shell); its output goes to `log`.
void run_to_end(std::vector<std::string> args, const fs::path& log) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Append mode lets several runs share one log file; close-on-exec keeps this descriptor out of
  // the child except through its copies on 1 and 2.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log.string());
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Exit code 127 marks a failed redirection or exec, which the parent then sees as a non-zero
    // exit.
    if (!move_fd(log_fd, 1) || !move_fd(log_fd, 2)) ::_exit(127);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(log_fd);
  if (pid < 0) throw std::runtime_error("fork failed");
  int status = 0;
  // Retries only on EINTR; reaping here leaves no zombie behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal or any non-zero exit code throws, and the message uses the first two
  // arguments.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(args[0] + " " + args[1] + " failed; see " + log.string());
  }
}

}  // namespace

// Fixed at build time by the QV_OIDC_DIR macro.
fs::path op_dir() { return QV_OIDC_DIR; }

OpProcess::OpProcess(const testsupport::CertFiles& tls, std::vector<std::string> extra_args,
                     std::chrono::milliseconds ready_timeout, const std::string& netns) {
  if (!fs::exists(op_dir() / "node_modules" / "oidc-provider")) {
    throw std::runtime_error("oidc-provider is not installed in " + op_dir().string() +
                             " (scripts/test_deps.sh runs npm ci there)");
  }
  static std::atomic<int> counter{0};
  // The process id keeps concurrent test processes apart, and the counter keeps successive
  // instances in one process apart.
  state_dir_ = scratch_base() / ("oidc-op-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Clears anything left under the same name by an earlier process whose pid was reused.
  fs::remove_all(state_dir_);
  fs::create_directories(state_dir_);
  log_file_ = state_dir_ / "op.log";

  // The signing keys come from openssl, before the provider starts.
  run_to_end({"/bin/sh", (op_dir() / "mkkeys.sh").string(), (state_dir_ / "keys").string(), "3"}, log_file_);

  const fs::path node = find_node();
  std::vector<std::string> args{node.string(),     (op_dir() / "op.mjs").string(),
                                "--cert",          tls.cert.string(),
                                "--key",           tls.key.string(),
                                "--state-dir",     state_dir_.string(),
                                "--ready-fd",      "3",
                                "--exit-with-stdin"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int ready[2];
  int input[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(input, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::runtime_error("pipe failed");
  }
  // O_TRUNC discards what the key script appended to the log; that output is kept only when the
  // script fails, because run_to_end then throws before this point.
  int log_fd = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string netns_path = netns.empty() ? std::string() : "/var/run/netns/" + netns;
  const pid_t parent = ::getpid();
  // A failed open skips the fork and leaves pid_ at -1, which is reported below as "could not
  // start node".
  pid_ = log_fd < 0 ? -1 : ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never arrive; a changed
    // parent pid reveals that, and the child leaves.
    if (::getppid() != parent) ::_exit(127);
    if (!netns_path.empty()) {
      const int ns = ::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
      // Exit code 126 marks a namespace that cannot be opened or entered, kept apart from 127 for
      // redirection or exec failures.
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
      ::close(ns);
    }
    // Descriptor 3 must match the --ready-fd argument, and stdin must be the pipe's read end so
    // that --exit-with-stdin sees it close.
    if (!move_fd(input[0], 0) || !move_fd(log_fd, 1) || !move_fd(log_fd, 2) || !move_fd(ready[1], 3)) ::_exit(127);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(ready[1]);
  if (log_fd >= 0) ::close(log_fd);
  // The write end stays open for the child's whole life; closing it, in stop, is the child's
  // signal to exit.
  stdin_fd_ = input[1];
  if (pid_ < 0) {
    ::close(ready[0]);
    close_fd(stdin_fd_);
    throw std::runtime_error("could not start node");
  }

  // Wait for "READY <issuer>\n" on the ready pipe; EOF means the child died.
  std::string line;
  // One deadline bounds the whole wait: each poll gets only the time still left, so EINTR retries
  // and partial reads cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + ready_timeout;
  bool ok = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ready[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[256];
    const ssize_t got = ::read(ready[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes means every write end of the ready pipe is closed; a read error also ends the
    // wait without success.
    if (got <= 0) break;
    line.append(buf, static_cast<std::size_t>(got));
    // The line may arrive in pieces, so bytes accumulate until a newline appears; anything after
    // it is dropped by the substr below.
    if (line.find('\n') != std::string::npos) {
      ok = true;
      break;
    }
  }
  ::close(ready[0]);
  // With no newline, find returns npos and the whole partial text is kept for the error message.
  line = line.substr(0, line.find('\n'));
  if (!ok || !line.starts_with("READY https://")) {
    // A short grace keeps a hung child from delaying the error; the log is read after the stop so
    // it holds everything the child wrote.
    stop(std::chrono::seconds(2));
    const std::string printed = output();
    std::error_code ignored;
    fs::remove_all(state_dir_, ignored);
    throw std::runtime_error("the OpenID provider did not start (" + line + "):\n" + printed);
  }
  issuer_ = line.substr(6);
}

OpProcess::~OpProcess() {
  stop();
  std::error_code ignored;
  // Removal errors are ignored so the destructor cannot throw.
  fs::remove_all(state_dir_, ignored);
}

// Reads the whole log afresh on each call, so it includes anything written since the previous
// call.
std::string OpProcess::output() const {
  std::ifstream in(log_file_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void OpProcess::stop(std::chrono::milliseconds grace) {
  // With no child, only the stdin pipe may still need closing; this path is also what makes
  // repeated calls harmless.
  if (pid_ <= 0) {
    close_fd(stdin_fd_);
    return;
  }
  const pid_t pid = pid_;
  // Clearing pid_ before signalling means a second stop skips straight to the branch above.
  pid_ = -1;
  // A pidfd lets us wait for the exit with a deadline instead of polling.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::kill(pid, SIGTERM);
  // Closing stdin right after SIGTERM gives the child a second reason to exit.
  close_fd(stdin_fd_);
  bool exited = false;
  // Without a pidfd, exited stays false and SIGKILL follows at once, with no grace period.
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(grace.count()));
    } while (n < 0 && errno == EINTR);
    // poll returns a positive count once the process has exited; zero means the grace time ran
    // out.
    exited = n > 0;
    ::close(pidfd);
  }
  if (!exited) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace oidctest
