/*
 * Child processes start through posix_spawn with no shell. spawn_process sets up the standard
 * streams and a clean signal state; spawn_tool feeds input and collects both outputs over three
 * pipes in one poll loop bounded by a deadline, then reaps the child. run and output wrap
 * spawn_tool: the first turns failures into VpnError and log events, the second returns standard
 * output only on success. The remaining functions only build Windows command-line and PowerShell
 * text.
 */
#include "vpn/embedded/tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "infra/log.hpp"
#include "infra/redact.hpp"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace vpn::embedded {

namespace fs = std::filesystem;

namespace {

constexpr infra::log::Target kLog{"tollgate::vpn::embedded"};

// Joined with single spaces for the log only; spaces inside one argument are not marked.
std::string join_args(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

// Leaves -1 behind, which spawn_tool's loop reads as closed and poll ignores.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::expected<pid_t, int> spawn_process(const std::vector<std::string>& argv, std::array<int, 3> stdio,
                                        bool new_session) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // A slot at -1 gets /dev/null: read-only for standard input, write-only for the two outputs.
  for (int fd = 0; fd < 3; ++fd) {
    if (stdio[fd] >= 0) ::posix_spawn_file_actions_adddup2(&actions, stdio[fd], fd);
    else ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // A clean signal state: nothing blocked or ignored is inherited.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&attr, flags);
  // posix_spawn takes non-const char pointers, so the strings are copied to give writable storage.
  std::vector<std::string> copies = argv;
  std::vector<char*> pointers;
  for (std::string& a : copies) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  // Unlike posix_spawnp, posix_spawn uses argv[0] as given, with no PATH search.
  int rc = ::posix_spawn(&pid, pointers[0], &actions, &attr, pointers.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

std::expected<ToolRun, std::string> spawn_tool(const fs::path& program, const std::vector<std::string>& args,
                                               std::string_view input, std::chrono::milliseconds limit) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps all six ends out of the child; only the three duplicated onto 0, 1 and 2
  // survive exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]);
    return std::unexpected(std::string(std::strerror(e)));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return std::unexpected(std::string(std::strerror(e)));
  }
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto spawned = spawn_process(argv, {in[0], out[1], err[1]}, false);
  int rc = spawned ? 0 : spawned.error();
  pid_t pid = spawned.value_or(-1);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return std::unexpected(std::string(std::strerror(rc)));
  }

  int writer = in[1];
  // With no input the writer closes at once; otherwise it is non-blocking so a full pipe cannot
  // stall the loop while output waits.
  if (input.empty()) close_fd(writer);
  else ::fcntl(writer, F_SETFL, O_NONBLOCK);
  int readers[2] = {out[0], err[0]};
  ToolRun result;
  std::string* sinks[2] = {&result.out, &result.err};
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  std::array<char, 8192> buf;
  while (readers[0] >= 0 || readers[1] >= 0 || writer >= 0) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    // Slots 0 and 1 are the readers and slot 2 the writer; closed ones stay in place as -1, which
    // poll skips.
    for (int fd : readers) fds[n++] = pollfd{fd, POLLIN, 0};
    fds[n++] = pollfd{writer, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline the child is killed and the loop ends without reading more output; the
    // code becomes -1.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int r = ::poll(fds.data(), n, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    for (int i = 0; i < 2; ++i) {
      // revents also reports hang-up, after which read returns 0 and that reader closes.
      if (readers[i] < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(readers[i], buf.data(), buf.size());
      if (got > 0) sinks[i]->append(buf.data(), static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) close_fd(readers[i]);
    }
    if (writer >= 0 && fds[2].revents != 0) {
      ssize_t put = ::write(writer, input.data(), input.size());
      if (put > 0) input.remove_prefix(static_cast<std::size_t>(put));
      // The writer closes once all input is written or on a hard error; EAGAIN just waits for the
      // next POLLOUT.
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || input.empty()) close_fd(writer);
    }
  }
  for (int& fd : readers) close_fd(fd);
  close_fd(writer);
  int status = 0;
  // Reaps the child, retrying when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, or killed at the deadline, gives -1.
  result.code = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::expected<void, VpnError> run(const fs::path& program, const std::vector<std::string>& args,
                                  std::string_view input) {
  auto ran = spawn_tool(program, args, input);
  if (!ran) return std::unexpected(VpnError::tunnel_up(program.string() + ": " + ran.error()));
  std::string joined = join_args(args);
  if (ran->code != 0) {
    // Only the summary of standard error reaches the log and the error text.
    std::string summary = infra::redact::summarize(ran->err);
    kLog.warn(summary, {{"tool", tool_name(program)}, {"args", joined}, {"code", ran->code}});
    return std::unexpected(VpnError::tunnel_up(program.string() + " failed: " + summary));
  }
  kLog.debug("ran", {{"tool", tool_name(program)}, {"args", joined}});
  return {};
}

std::optional<std::string> output(const fs::path& program, const std::vector<std::string>& args) {
  auto ran = spawn_tool(program, args);
  // Standard error is dropped; a failed start and a non-zero exit both give nullopt.
  if (!ran || ran->code != 0) return std::nullopt;
  return std::move(ran->out);
}

std::string tool_name(const fs::path& program) {
  fs::path name = program.filename();
  return name.empty() ? program.string() : name.string();
}

// Backslashes are counted and written once the next character is known: before a quote each is
// doubled and one more escapes the quote, elsewhere they stay single, and at the end they are
// doubled before the closing quote. So `C:\dir\` becomes "C:\dir\\" and `a\"b` becomes "a\\\"b".
std::string process_argument(std::string_view text) {
  std::string out = "\"";
  std::size_t pending = 0;
  for (char c : text) {
    if (c == '\\') {
      ++pending;
      continue;
    }
    out.append(c == '"' ? 2 * pending + 1 : pending, '\\');
    out += c;
    pending = 0;
  }
  out.append(2 * pending, '\\');
  out += '"';
  return out;
}

// No surrounding quotes are added: "it's" becomes "it''s".
std::string quote(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string system32(std::optional<std::string_view> reported, std::string_view relative) {
  std::string base = reported && !reported->empty() && reported->size() <= 32767 ? std::string(*reported)
                                                                                 : std::string("C:\\Windows\\System32");
  if (relative.empty()) return base;
  // For example, reported "D:\Windows\system32" and relative "wsl.exe" give
  // "D:\Windows\system32\wsl.exe"; a base already ending in a separator gets no second one.
  if (base.back() != '\\' && base.back() != '/') base += '\\';
  return base + std::string(relative);
}

}  // namespace vpn::embedded
