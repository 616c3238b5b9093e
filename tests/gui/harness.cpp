/*
 * Runs and watches child processes for GUI tests. It starts an Xvfb server and then the app on
 * that display, drives the app's window with xdotool and checks screenshots with ImageMagick.
 * Process spawns each child in its own process group. Two reader threads per Process fill
 * out_lines_ and err_text_ under mu_ and wake waiters through cv_. App reads the app's
 * accessibility trace from those lines and parses it into Frames. Xvfb must outlive every App that
 * uses it, and wait_shown must succeed before click, key, resize or screenshot, because they
 * target window_.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

// The process environment that build_env starts from before applying a child's changes.
extern char** environ;

namespace gui_test {
namespace {

// Copies the current environment into a map and applies `changes`: a value sets the key and
// nullopt removes it. Example: {{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", nullopt}} sets DISPLAY and
// drops WAYLAND_DISPLAY. Entries without '=' are dropped, and the output is sorted by key.
std::vector<std::string> build_env(const Env& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Points into the strings of `v`, so `v` must stay alive and unchanged until the spawn call
// returns; the trailing nullptr ends the array as exec-style calls require.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Has no destructor; callers close both ends themselves.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of spawned children except where dup2 places them on fds 1 to
    // 3. A duplicated fd does not inherit the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    r = fds[0];
    w = fds[1];
  }
};

// Spawns argv with stdout/stderr on the given fds (and `extra` dup'ed to fd 3),
// in its own process group.
pid_t spawn(std::vector<std::string> argv, const Env& env, int out_fd, int err_fd, int extra_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Gives the child an empty stdin so it never reads the test runner's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of 0 makes the child's pid its group id, so kill(-pid) also reaches anything
  // it starts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> envs = build_env(env);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(envs);
  pid_t pid = -1;
  // posix_spawnp returns an error number rather than setting errno; strerror(rc) below relies on
  // that.
  const int rc = posix_spawnp(&pid, c_argv[0], &actions, &attr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Follows the shell convention for signals: a SIGKILL death (signal 9) decodes as 137. Stopped or
// continued states give nullopt.
std::optional<int> decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return std::nullopt;
}

// Decodes \n, \r, \t and \xHH escapes, so "a\x41" becomes "aA"; any other escaped char stands for
// itself, so \" gives a quote. A backslash at the very end is kept as is.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'x':
        // The 'x' is at index i, so both hex digits need i+2 to be in range.
        if (i + 2 < s.size()) {
          out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        }
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// ---- Process ----------------------------------------------------------------------

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv, const Env& env, int fd3) {
  // Each reader thread captures a raw pointer to the Process. This is sound because the destructor
  // and wait_exit join the threads before the object can go away.
  std::unique_ptr<Process> p(new Process());
  Pipe out, err;
  p->pid_ = spawn(argv, env, out.w, err.w, fd3);
  // The parent's write ends are closed, so the readers see EOF once the child and everything
  // holding its copies have exited.
  close(out.w);
  close(err.w);
  p->out_reader_ = std::thread([raw = p.get(), fd = out.r] { raw->read_loop(fd, true); });
  p->err_reader_ = std::thread([raw = p.get(), fd = err.r] { raw->read_loop(fd, false); });
  return p;
}

// Runs on its own thread until EOF. Stdout is split into complete lines, and waiters are woken
// only when at least one whole line has arrived. Stderr is kept as raw text. The read end is
// closed here, not by the starter.
void Process::read_loop(int fd, bool is_stdout) {
  std::string partial;
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried, not treated as the end of the stream.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    if (!is_stdout) {
      err_text_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    bool added = false;
    while ((nl = partial.find('\n')) != std::string::npos) {
      out_lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      added = true;
    }
    if (added) cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  if (is_stdout) {
    // Output without a trailing newline still becomes the last line. out_closed_ then tells
    // wait_line that no more lines will come.
    if (!partial.empty()) out_lines_.push_back(partial);
    out_closed_ = true;
  }
  cv_.notify_all();
}

Process::~Process() {
  // A child that was never reaped is killed along with its whole group and then reaped. Without
  // this, the reader joins below could block on descendants that still hold the pipes.
  if (!status_) {
    kill(-pid_, SIGKILL);  // its own process group
    int raw = 0;
    waitpid(pid_, &raw, 0);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

std::optional<pid_t> Process::child_pid() const {
  // This Linux /proc file lists the children of the main thread; only the first pid is read.
  std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  pid_t child = 0;
  if (in >> child) return child;
  return std::nullopt;
}

std::optional<std::size_t> Process::wait_line(const std::function<bool(const std::string&)>& match, Ms timeout,
                                              std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t next = from;
  while (true) {
    std::vector<std::string> fresh;
    bool closed = false;
    {
      std::unique_lock lock(mu_);
      // Wake on every new line; `match` runs unlocked (it may read the lines).
      cv_.wait_until(lock, deadline, [&] { return out_lines_.size() > next || out_closed_; });
      if (out_lines_.size() > next) {
        fresh.assign(out_lines_.begin() + static_cast<std::ptrdiff_t>(next), out_lines_.end());
      }
      closed = out_closed_;
    }
    for (const std::string& line : fresh) {
      if (match(line)) return next;
      ++next;
    }
    // Gives up only when a pass brought no new lines, so lines that arrive just before the stream
    // closes or the deadline passes are still tested.
    if (fresh.empty() && (closed || std::chrono::steady_clock::now() >= deadline)) return std::nullopt;
  }
}

std::optional<std::size_t> Process::wait_line_containing(const std::string& text, Ms timeout, std::size_t from) {
  return wait_line([&](const std::string& l) { return l.find(text) != std::string::npos; }, timeout, from);
}

std::vector<std::string> Process::lines() const {
  std::lock_guard lock(mu_);
  return out_lines_;
}

// Gives an empty vector when `first` is at or past the end.
std::vector<std::string> Process::lines_from(std::size_t first) const {
  std::lock_guard lock(mu_);
  if (first >= out_lines_.size()) return {};
  return {out_lines_.begin() + static_cast<std::ptrdiff_t>(first), out_lines_.end()};
}

std::size_t Process::line_count() const {
  std::lock_guard lock(mu_);
  return out_lines_.size();
}

std::string Process::error_text() const {
  std::lock_guard lock(mu_);
  return err_text_;
}

// Once an exit status has been reaped it is cached, and later calls return it at once. The readers
// are joined after reaping, so lines() is complete once this returns a value.
std::optional<int> Process::wait_exit(Ms timeout) {
  if (status_) return status_;
  // A pidfd becomes readable when the process ends.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  // If the pidfd cannot be opened, this reports "not exited" and does not fail.
  if (pidfd < 0) return std::nullopt;
  pollfd pfd{pidfd, POLLIN, 0};
  // Waits at most `timeout`; a return of 0 means the process is still running.
  const int ready = poll(&pfd, 1, static_cast<int>(timeout.count()));
  close(pidfd);
  if (ready <= 0) return std::nullopt;
  int raw = 0;
  if (waitpid(pid_, &raw, 0) != pid_) return std::nullopt;
  status_ = decode_status(raw);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return status_;
}

// Sends SIGTERM to the main process only. If it has not exited within `timeout`, the whole group
// gets SIGKILL with another 5 s to exit. nullopt means it still did not end.
std::optional<int> Process::stop(Ms timeout) {
  if (status_) return status_;
  kill(pid_, SIGTERM);
  auto s = wait_exit(timeout);
  if (!s) {
    kill(-pid_, SIGKILL);
    s = wait_exit(5s);
  }
  return s;
}

RunResult run(const std::vector<std::string>& argv, const Env& env, Ms timeout) {
  auto p = Process::start(argv, env);
  RunResult r;
  // -1 stands for "did not finish in time". The process is then stopped so that its output can
  // still be collected.
  r.status = p->wait_exit(timeout).value_or(-1);
  if (r.status == -1) p->stop(1s);
  // Each line is joined back with "\n", including a last line that had none.
  for (const auto& l : p->lines()) r.out += l + "\n";
  r.err = p->error_text();
  return r;
}

// ---- Xvfb --------------------------------------------------------------------------

std::unique_ptr<Xvfb> Xvfb::start(int width, int height, std::optional<int> dpi) {
  std::unique_ptr<Xvfb> x(new Xvfb());
  Pipe display_fd;
  // -displayfd: Xvfb picks a free display and writes its number once it
  // accepts clients. -noreset keeps the resource database (Xft.dpi) when the
  // last client leaves.
  const std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-screen", "0",
                                      std::to_string(width) + "x" + std::to_string(height) + "x24",
                                      "-nolisten", "tcp", "-noreset"};
  // The pipe's write end becomes Xvfb's fd 3, which matches "-displayfd 3".
  x->process_ = Process::start(argv, {}, display_fd.w);
  close(display_fd.w);

  std::string number;
  pollfd pfd{display_fd.r, POLLIN, 0};
  // Reads until a newline arrives. Each wait lasts up to 15 s, and EOF or a timeout ends the loop
  // with whatever has been read.
  while (number.find('\n') == std::string::npos) {
    if (poll(&pfd, 1, 15000) <= 0) break;
    char buf[32];
    const ssize_t n = read(display_fd.r, buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  close(display_fd.r);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) throw std::runtime_error("Xvfb did not start: " + x->process_->error_text());
  x->display_ = ":" + number;
  if (dpi) {
    // xrdb reads the resources from a file.
    const auto file = temp_dir("xrdb") / "resources";
    std::ofstream(file) << "Xft.dpi: " << *dpi << "\n";
    // DISPLAY is the only variable changed for xrdb; the rest of the environment comes from this
    // process.
    const RunResult r = run({"xrdb", "-merge", file.string()}, {{"DISPLAY", x->display_}});
    if (r.status != 0) throw std::runtime_error("xrdb failed: " + r.err);
  }
  return x;
}

Xvfb::~Xvfb() {
  // Allows a 5 s grace period after SIGTERM before the whole group is killed.
  if (process_) process_->stop(5s);
}

RunResult x_run(const Xvfb& x, std::vector<std::string> argv) {
  return run(argv, {{"DISPLAY", x.display()}});
}

// ---- log parsing ------------------------------------------------------------------------

std::map<std::string, std::string> log_fields(const std::string& line) {
  std::map<std::string, std::string> out;
  // Fields follow the message; keys are plain words followed by '='.
  std::size_t i = line.find(": ");
  if (i == std::string::npos) return out;
  i += 2;
  while (i < line.size()) {
    const std::size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    std::size_t key_start = line.rfind(' ', eq);
    key_start = key_start == std::string::npos ? i : key_start + 1;
    const std::string key = line.substr(key_start, eq - key_start);
    std::size_t j = eq + 1;
    std::string value;
    if (j < line.size() && line[j] == '"') {
      std::size_t k = j + 1;
      while (k < line.size() && line[k] != '"') k += line[k] == '\\' ? 2 : 1;
      value = unescape(std::string_view(line).substr(j + 1, k - j - 1));
      j = k + 1;
    } else {
      const std::size_t sp = line.find(' ', j);
      value = line.substr(j, sp == std::string::npos ? std::string::npos : sp - j);
      j = sp == std::string::npos ? line.size() : sp;
    }
    out[key] = value;
    i = j;
  }
  return out;
}

// Returns the first exact match. The pointer is valid only while this Frame is alive and its nodes
// are unchanged.
const Node* Frame::find(const std::string& role, const std::string& label) const {
  for (const Node& n : nodes) {
    if (n.role == role && n.label == label) return &n;
  }
  return nullptr;
}

const Node* Frame::find_containing(const std::string& role, const std::string& text) const {
  for (const Node& n : nodes) {
    if (n.role == role && n.label.find(text) != std::string::npos) return &n;
  }
  return nullptr;
}

// ---- App ------------------------------------------------------------------------------------

std::filesystem::path app_path() { return QV_APP_PATH; }

// Starts the app on Xvfb `x` with debug and accessibility-trace logging, software GL, and Wayland
// disabled so it uses X.
App::App(const Xvfb& x, const Options& options) : x_(x) {
  Env env{
      {"DISPLAY", x.display()},
      {"TOLLGATE_LOG", "tollgate=debug,warn"},
      {"TOLLGATE_A11Y_TRACE", "1"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},  // Mesa's llvmpipe
      {"WAYLAND_DISPLAY", std::nullopt},
  };
  // The window's VPN manager looks at the staging directory (and the legacy
  // one under the temporary directory) and the profile directory at start:
  // each app gets its own, so no test sees another's tunnel files. A test
  // that wants particular ones sets them in `options.env`.
  static std::atomic<int> apps{0};
  // The counter gives each App in this test process a distinct directory, and temp_dir empties it
  // first.
  const auto vpn_dir = temp_dir("vpn-" + std::to_string(apps++));
  for (const char* sub : {"state", "tmp", "profiles"}) std::filesystem::create_directories(vpn_dir / sub);
  env["XDG_STATE_HOME"] = (vpn_dir / "state").string();
  env["TMPDIR"] = (vpn_dir / "tmp").string();
  env["TOLLGATE_VPN_PROFILES"] = (vpn_dir / "profiles").string();
  // These entries are applied last, so they can override the defaults above; a nullopt removes the
  // variable.
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> argv{app_path().string()};
  if (options.under_strace_delay) {
    // strace holds back only the open of that one file, as a slow disk would.
    argv = {"strace", "-f",          "-qq", "--seccomp-bpf", "-o", "/dev/null", "-P", options.delayed_path,
            "-e",     "trace=openat", "-e",
            "inject=openat:delay_enter=" + std::to_string(std::chrono::microseconds(options.delay).count()),
            app_path().string()};
  }
  // The prefix goes in front of everything, including strace when it is used.
  argv.insert(argv.begin(), options.prefix.begin(), options.prefix.end());
  process_ = Process::start(argv, env);
}

App::~App() {
  if (process_) stop();
}

// If the started process has a child, as it does with strace or a prefix wrapper, that child gets
// SIGTERM first. The started process then gets SIGTERM, and finally its group gets SIGKILL if 15 s
// pass.
std::optional<int> App::stop() {
  if (!process_) return std::nullopt;
  if (const auto child = process_->child_pid(); child && process_->pid() != *child) {
    kill(*child, SIGTERM);  // the app under strace; strace ends with it
  }
  return process_->stop(15s);
}

// Sets window_, which click, key, resize and screenshot all use. A "window.shown" line without a
// decimal window= field throws.
std::optional<unsigned long> App::wait_shown(Ms timeout) {
  const auto line = process_->wait_line_containing("window.shown", timeout);
  if (!line) return std::nullopt;
  const auto fields = log_fields(process_->lines()[*line]);
  window_ = std::stoul(fields.at("window"));
  return window_;
}

std::vector<Frame> App::frames() const { return frames_from(0); }

// `first` indexes all frames parsed so far, not log lines. A frame is complete once its header's
// "nodes" count of node lines with the same frame number has been seen. frames_mu_ serialises
// callers because parsed_ and parsed_lines_ are shared.
std::vector<Frame> App::frames_from(std::size_t first) const {
  // Parses only the lines logged since the last call; a frame whose nodes are
  // not all logged yet is parsed again from its first line next time.
  std::lock_guard lock(frames_mu_);
  const std::size_t base = parsed_lines_;
  const auto lines = process_->lines_from(base);
  std::optional<Frame> current;
  std::size_t current_start = 0;
  std::size_t expected = 0;
  std::size_t i = base;
  for (; i < base + lines.size(); ++i) {
    const std::string& l = lines[i - base];
    // A new header drops any frame still being assembled, even if its nodes are incomplete.
    if (l.find(": a11y.frame ") != std::string::npos) {
      const auto f = log_fields(l);
      current = Frame{};
      current_start = i;
      current->number = std::stoull(f.at("frame"));
      current->focus_visible = f.at("focus_visible") == "true";
      expected = std::stoul(f.at("nodes"));
      current->last_line = i;
      if (expected == 0) {
        parsed_.push_back(*current);
        current.reset();
      }
    } else if (current && l.find(": a11y.node ") != std::string::npos) {
      const auto f = log_fields(l);
      // Skips node lines from another frame number so they cannot join this frame.
      if (std::stoull(f.at("frame")) != current->number) continue;
      Node n;
      n.role = f.at("role");
      n.label = f.at("label");
      n.x = std::stoi(f.at("x"));
      n.y = std::stoi(f.at("y"));
      n.w = std::stoi(f.at("w"));
      n.h = std::stoi(f.at("h"));
      n.enabled = f.at("enabled") == "true";
      n.focused = f.at("focused") == "true";
      n.checked = f.at("checked");
      current->nodes.push_back(std::move(n));
      current->last_line = i;
      if (current->nodes.size() == expected) {
        parsed_.push_back(std::move(*current));
        current.reset();
      }
    }
  }
  parsed_lines_ = current ? current_start : i;
  if (first >= parsed_.size()) return {};
  return {parsed_.begin() + static_cast<std::ptrdiff_t>(first), parsed_.end()};
}

// Uses wait_line only to wake on each a11y line, then tests frames that became complete since the
// last check. Only frames whose last line is at or after `from` count. Returns the first match, or
// nullopt on timeout or when output ends.
std::optional<Frame> App::wait_frame(const std::function<bool(const Frame&)>& match, Ms timeout,
                                     std::size_t from) {
  std::optional<Frame> found;
  std::size_t seen = 0;  // frames already looked at
  const auto hit = process_->wait_line(
      [&](const std::string& l) {
        if (l.find(": a11y.") == std::string::npos) return false;
        const auto fresh = frames_from(seen);
        // Keeps count of frames already tested, so none is passed to `match` twice.
        seen += fresh.size();
        for (const Frame& f : fresh) {
          if (f.last_line >= from && match(f)) {
            found = f;
            return true;
          }
        }
        return false;
      },
      timeout, from);
  if (!hit) return std::nullopt;
  return found;
}

void App::click(const Node& node) { click_at(node.cx(), node.cy()); }

// The coordinates are relative to window_; button 1 is clicked after the move.
void App::click_at(int x, int y) {
  x_run(x_, {"xdotool", "mousemove", "--window", std::to_string(window_), std::to_string(x), std::to_string(y),
             "click", "1"});
}

void App::key(const std::string& keys) {
  // Keys go to the window with the input focus; without a window manager
  // nobody else gives it.
  x_run(x_, {"xdotool", "windowfocus", "--sync", std::to_string(window_)});
  // `keys` uses xdotool's key syntax. The 30 ms delay is between successive keystrokes.
  x_run(x_, {"xdotool", "key", "--delay", "30", keys});
}

void App::resize(int width, int height) {
  x_run(x_, {"xdotool", "windowsize", std::to_string(window_), std::to_string(width), std::to_string(height)});
}

// Captures the window with xwd and converts it to PNG through a shell pipe. The path is returned
// whether or not the command succeeded.
std::filesystem::path App::screenshot(const std::string& name) {
  const auto path = shots_dir() / (name + ".png");
  run({"sh", "-c", "xwd -silent -id " + std::to_string(window_) + " | convert xwd:- '" + path.string() + "'"},
      {{"DISPLAY", x_.display()}});
  return path;
}

// ---- files and pixels ---------------------------------------------------------------------

std::filesystem::path shots_dir() {
  const char* dir = std::getenv("QV_GUI_SHOTS");
  // Without QV_GUI_SHOTS this is "shots" beside the per-pid temp dirs; creating "shots-<pid>" is a
  // side effect of finding that base.
  std::filesystem::path p = dir != nullptr ? dir : (temp_dir("shots").parent_path() / "shots");
  std::filesystem::create_directories(p);
  return p;
}

// Gives <base>/<name>-<pid>, deleted and recreated on every call. Calling it twice with the same
// name therefore loses the first call's files.
std::filesystem::path temp_dir(const std::string& name) {
  const char* base = std::getenv("QV_TEST_TMP");
  std::filesystem::path p = std::filesystem::path(base != nullptr ? base : "/tmp/qv-gui-test") /
                            (name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

std::optional<Rgb> pixel(const std::filesystem::path& png, int x, int y) {
  // Each fx expression prints one channel scaled to 0..255, so output such as "255 128 0" parses
  // into r, g and b.
  const RunResult r = run({"convert", png.string(), "-format",
                           "%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.r)] "
                           "%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.g)] "
                           "%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.b)]",
                           "info:"});
  if (r.status != 0) return std::nullopt;
  std::istringstream in(r.out);
  Rgb c;
  if (!(in >> c.r >> c.g >> c.b)) return std::nullopt;
  return c;
}

// With w > 0, only the w x h area at (x, y) is measured; otherwise the whole image is. fx:mean
// lies in 0..1. Empty output from a successful convert makes stod throw.
std::optional<double> mean_brightness(const std::filesystem::path& png, int x, int y, int w, int h) {
  std::vector<std::string> argv{"convert", png.string()};
  if (w > 0) {
    argv.push_back("-crop");
    argv.push_back(std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y));
  }
  argv.insert(argv.end(), {"-format", "%[fx:mean]", "info:"});
  const RunResult r = run(argv);
  if (r.status != 0) return std::nullopt;
  return std::stod(r.out);
}

// The check is inclusive per channel: (200,10,10) and (205,10,10) are near with tolerance 5 but
// not with 4.
bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

}  // namespace gui_test
