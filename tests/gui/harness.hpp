// Drives the real quorvelink window as a person would, under a private Xvfb:
// waits for the app's own signals (the first-frame event, the accessibility
// list it logs with TOLLGATE_A11Y_TRACE), finds controls by role and label,
// clicks and types with xdotool, and takes screenshots with xwd and
// ImageMagick. Shared by the GUI tests and the idle-window benchmark.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gui_test {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Environment changes for a child: a value sets, nullopt removes.
using Env = std::map<std::string, std::optional<std::string>>;

// A child process whose standard output and error are collected line by line.
class Process {
 public:
  // `fd3`, when given, becomes the child's descriptor 3.
  static std::unique_ptr<Process> start(const std::vector<std::string>& argv, const Env& env = {}, int fd3 = -1);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The first direct child of this process (for a program run under strace).
  std::optional<pid_t> child_pid() const;

  // Waits until a line from index `from` on satisfies `match`; returns its
  // index. Wakes on every new line, never polls.
  std::optional<std::size_t> wait_line(const std::function<bool(const std::string&)>& match, Ms timeout,
                                       std::size_t from = 0);
  std::optional<std::size_t> wait_line_containing(const std::string& text, Ms timeout, std::size_t from = 0);
  std::vector<std::string> lines() const;
  std::vector<std::string> lines_from(std::size_t first) const;
  std::size_t line_count() const;
  std::string error_text() const;  // standard error so far

  // Waits for the exit status (nullopt on timeout; killed by a signal: 128 + n).
  std::optional<int> wait_exit(Ms timeout);
  // SIGTERM, then the exit status; SIGKILL if it does not end in time.
  std::optional<int> stop(Ms timeout = 10s);

 private:
  Process() = default;
  void read_loop(int fd, bool is_stdout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_lines_;
  std::string err_text_;
  bool out_closed_ = false;
  std::thread out_reader_;
  std::thread err_reader_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs a command to its end (at most `timeout`).
RunResult run(const std::vector<std::string>& argv, const Env& env = {}, Ms timeout = 20s);

// A private X server on a free display number.
class Xvfb {
 public:
  // `dpi` is published as Xft.dpi (the content scale toolkits read).
  static std::unique_ptr<Xvfb> start(int width, int height, std::optional<int> dpi = std::nullopt);
  ~Xvfb();
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Process> process_;
  std::string display_;
};

// One entry of the app's accessibility list.
struct Node {
  std::string role;
  std::string label;
  int x = 0, y = 0, w = 0, h = 0;
  bool enabled = true;
  bool focused = false;
  std::string checked;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

struct Frame {
  std::uint64_t number = 0;
  bool focus_visible = false;
  std::vector<Node> nodes;
  std::size_t last_line = 0;  // index of its last log line

  const Node* find(const std::string& role, const std::string& label) const;        // exact label
  const Node* find_containing(const std::string& role, const std::string& text) const;
};

// Parsed "key=value" fields of one log line (values unquoted and unescaped).
std::map<std::string, std::string> log_fields(const std::string& line);

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The quorvelink window.
class App {
 public:
  struct Options {
    Env env;
    bool under_strace_delay = false;  // delay the open of `delayed_path`
    std::string delayed_path;
    Ms delay = 0ms;
    // Runs the app through this command (e.g. `ip netns exec NAME`), which
    // must exec it in the same process.
    std::vector<std::string> prefix;
  };
  App(const Xvfb& x, const Options& options);
  ~App();

  Process& process() { return *process_; }
  // Waits for the first shown frame; the X window id.
  std::optional<unsigned long> wait_shown(Ms timeout = 30s);
  unsigned long window() const { return window_; }
  // Waits for an accessibility frame, logged after line `from`, for which
  // `match` holds.
  std::optional<Frame> wait_frame(const std::function<bool(const Frame&)>& match, Ms timeout = 20s,
                                  std::size_t from = 0);
  std::vector<Frame> frames() const;
  std::size_t mark() const { return process_->line_count(); }

  void click(const Node& node);
  void click_at(int x, int y);
  void key(const std::string& keys);
  void resize(int width, int height);
  std::filesystem::path screenshot(const std::string& name);
  std::optional<int> stop();

  const Xvfb& x() const { return x_; }

 private:
  const Xvfb& x_;
  std::unique_ptr<Process> process_;
  unsigned long window_ = 0;
  std::vector<Frame> frames_from(std::size_t first) const;
  // Frames parsed so far, and where parsing stopped (a frame may be half logged).
  mutable std::mutex frames_mu_;
  mutable std::vector<Frame> parsed_;
  mutable std::size_t parsed_lines_ = 0;
};

// Where screenshots are kept (QV_GUI_SHOTS, else the test's temporary dir).
std::filesystem::path shots_dir();
// A fresh temporary directory for one test.
std::filesystem::path temp_dir(const std::string& name);
std::filesystem::path app_path();

// Pixel colour of a PNG; mean brightness (0..1) of a region (all when w = 0).
std::optional<Rgb> pixel(const std::filesystem::path& png, int x, int y);
std::optional<double> mean_brightness(const std::filesystem::path& png, int x = 0, int y = 0, int w = 0, int h = 0);
bool near(Rgb a, Rgb b, int tolerance = 12);

// Run an X client against a display.
RunResult x_run(const Xvfb& x, std::vector<std::string> argv);

}  // namespace gui_test
