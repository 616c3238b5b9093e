// The idle window: CPU share over a measured interval, resident memory, frame
// time at the 120 ms cadence and time to the first frame of quorvelink on its
// providers-unavailable screen and, with --connected, on the signed-in
// connection screen while Connected in the demo stack (tests/demo: the timer
// runs, traffic is sampled), beside a bare Dear ImGui window with the same
// stack and the same cadence, all measured over the same interval in this run
// under one Xvfb. Prints figures and ratios; not a pass/fail test.
//
//   bench_idle_window [--seconds 30] [--warmup 3] [--starts 5] [--connected] [--a11y]
//
// --connected needs root and the sign-in tests' desktop session: run it as
// `tests/auth/e2e_session.sh bench_idle_window --connected` (its ctest entry
// does). The window signs in once through the browser with auto-connect on;
// the measured run restores that session and connects by itself, with no
// accessibility trace.
//
// With --a11y (run it under dbus-run-session, or inside e2e_session.sh with
// --connected) quorvelink is measured twice: without a session bus (its
// accessibility bridge off) and with the session's accessibility bus, its
// registry and a screen-reader stand-in that listens to every object, focus
// and window event, as Orca does; the connected window then has the bus too.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo/stack.hpp"
#include "harness.hpp"

using namespace gui_test;

namespace {

struct Subject {
  std::string name;
  std::vector<std::string> argv;
  Env env;
  std::string ready;  // the line that says it is in the state to measure
  bool first_frame = true;  // measure the time to the first frame too
};

long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

struct Figures {
  double cpu_percent = 0;
  double rss_mib = 0;
  double peak_mib = 0;
  double first_frame_ms = 0;
  double frames_per_s = 0;
  double frame_mean_ms = 0;
  double frame_max_ms = 0;
};

// Frame statistics lines ("frames=N mean_ms=M max_ms=X", one a second) logged
// from line `from` on, into `f`.
void frame_figures(const std::vector<std::string>& lines, double seconds, Figures& f) {
  static const std::regex stats(R"(frame[._]stats frames=(\d+) mean_ms=([0-9.]+) max_ms=([0-9.]+))");
  long frames = 0;
  double total = 0;
  for (const std::string& l : lines) {
    std::smatch m;
    if (!std::regex_search(l, m, stats)) continue;
    const long n = std::stol(m[1]);
    frames += n;
    total += static_cast<double>(n) * std::stod(m[2]);
    f.frame_max_ms = std::max(f.frame_max_ms, std::stod(m[3]));
  }
  f.frames_per_s = static_cast<double>(frames) / seconds;
  f.frame_mean_ms = frames > 0 ? total / static_cast<double>(frames) : 0;
}

const gui_test::Node* labelled(const Frame& f, const std::string& label) {
  for (const auto& n : f.nodes) {
    if (n.label == label && n.enabled && n.role != "tooltip") return &n;
  }
  return nullptr;
}

// Clicks `label` once the window shows it; false when it never does.
bool press(App& app, const std::string& label, Ms timeout = 60s) {
  const std::size_t mark = app.mark();
  auto frames = app.frames();
  std::optional<Frame> f;
  if (!frames.empty() && labelled(frames.back(), label)) f = frames.back();
  if (!f) f = app.wait_frame([&](const Frame& fr) { return labelled(fr, label) != nullptr; }, timeout, mark);
  if (!f) {
    std::fprintf(stderr, "the window never showed \"%s\"\n", label.c_str());
    return false;
  }
  app.click(*labelled(*f, label));
  return true;
}

// The connected subject: the demo stack, and a session signed in once with
// auto-connect on, so that a start without the accessibility trace connects by itself.
struct Connected {
  std::unique_ptr<demo::Stack> stack;
  std::filesystem::path dir;
  std::filesystem::path tmp;
  Env env;
  ~Connected() {
    std::error_code ec;
    if (!tmp.empty()) std::filesystem::remove_all(tmp, ec);
  }

  static std::unique_ptr<Connected> prepare(const Xvfb& x, const Env& common) {
    if (auto why = demo::Stack::unavailable()) {
      std::fprintf(stderr, "--connected: %s\n", why->c_str());
      return nullptr;
    }
    // An account whose plan is chosen already: sign-in leads straight to the connection screen.
    auto stack = demo::Stack::create({.executable = app_path(), .billing = demo::Options::plan_chosen()});
    if (!stack) {
      std::fprintf(stderr, "--connected: the demo stack: %s\n", stack.error().c_str());
      return nullptr;
    }
    auto c = std::make_unique<Connected>();
    c->stack = std::move(*stack);
    c->dir = temp_dir("bench-connected");
    for (const char* d : {"home", "config", "state"}) std::filesystem::create_directories(c->dir / d);
    // The browser's sockets live in TMPDIR: keep its path short (108-byte limit).
    std::string pattern = "/tmp/qv-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
    c->tmp = pattern;
    if (const char* config = std::getenv("XDG_CONFIG_HOME")) {
      std::error_code ec;
      std::filesystem::copy_file(std::filesystem::path(config) / "mimeapps.list", c->dir / "config" / "mimeapps.list",
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
    std::ofstream(c->dir / "control.json") << R"({"user":"demo"})";
    run({"secret-tool", "clear", "service", "tollgate"});
    c->env = common;
    for (const auto& [k, v] : c->stack->window_env()) c->env[k] = v;
    c->env["HOME"] = (c->dir / "home").string();
    c->env["XDG_CONFIG_HOME"] = (c->dir / "config").string();
    c->env["XDG_STATE_HOME"] = (c->dir / "state").string();
    c->env["TMPDIR"] = c->tmp.string();
    c->env["QV_BROWSER_CONTROL"] = (c->dir / "control.json").string();
    c->env["QV_BROWSER_REPORT"] = (c->dir / "report.jsonl").string();

    // Sign in through the browser and switch auto-connect on, with the trace.
    App::Options o;
    o.env = c->env;
    o.prefix = c->stack->in_client({});
    App app(x, o);
    const bool ok = app.wait_shown(60s) && press(app, std::string("Continue with ") + demo::kProviderName) &&
                    press(app, "Choose a plan") && press(app, "Account and preferences") &&
                    press(app, "Connect after sign-in") &&
                    app.wait_frame(
                        [](const Frame& f) {
                          for (const auto& n : f.nodes) {
                            if (n.label == "Connect after sign-in" && n.checked == "true") return true;
                          }
                          return false;
                        },
                        20s);
    app.stop();
    if (!ok) {
      std::fprintf(stderr, "--connected: signing in failed\n");
      return nullptr;
    }
    return c;
  }

  Subject subject() const {
    Env env = this->env;
    env["TOLLGATE_LOG"] = std::nullopt;
    env["TOLLGATE_A11Y_TRACE"] = std::nullopt;
    std::vector<std::string> argv = stack->in_client({app_path().string()});
    return {"quorvelink connected", argv, env, "vpn.connected", false};
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double first_frame(const Subject& s, int starts) {
  std::vector<double> times;
  for (int i = 0; i < starts; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto p = Process::start(s.argv, s.env);
    if (p->wait_line_containing(s.ready, 60s)) {
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    p->stop();
  }
  return median(times);
}

}  // namespace

// A screen reader's share of the work: it registers for the events (so the
// app's bridge sends them) and reads the tree once.
constexpr const char* kListener = R"(
import pyatspi, sys
def on_event(event):
    pass
pyatspi.Registry.registerEventListener(on_event, "object:", "focus:", "window:")
for app in pyatspi.Registry.getDesktop(0):
    if app is not None:
        for window in app:
            [child.name for child in window]
print("listening", flush=True)
pyatspi.Registry.start()
)";

int main(int argc, char** argv) {
  int seconds = 30, warmup = 3, starts = 5;
  bool a11y = false;
  bool connected = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--a11y") {
      a11y = true;
      continue;
    }
    if (a == "--connected") {
      connected = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const int v = std::atoi(argv[++i]);
    if (a == "--seconds") seconds = v;
    if (a == "--warmup") warmup = v;
    if (a == "--starts") starts = v;
  }
  if (a11y && std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    std::fprintf(stderr, "--a11y: run under dbus-run-session\n");
    return 1;
  }
  auto x = Xvfb::start(1280, 1024);
  const auto dir = temp_dir("bench-idle");
  const Env common{{"DISPLAY", x->display()},
                   {"LIBGL_ALWAYS_SOFTWARE", "1"},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"TOLLGATE_FRAME_STATS", "1"}};
  Env app_env = common;
  app_env["TOLLGATE_PROVIDERS"] = (dir / "missing.json").string();
  app_env["TOLLGATE_LOG"] = std::nullopt;
  app_env["TOLLGATE_A11Y_TRACE"] = std::nullopt;
  std::vector<Subject> subjects{
      {"bare ImGui window", {QV_BARE_WINDOW_PATH}, common, "bare.shown"},
      {"quorvelink", {app_path().string()}, app_env, "window.shown"},
  };
  std::unique_ptr<Process> listener;
  if (a11y) {
    // The bus launcher and registry start on demand, with the display and a
    // runtime directory of this run's own (the accessibility bus's socket).
    const auto runtime = temp_dir("rt");
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    app_env["XDG_RUNTIME_DIR"] = runtime.string();
    const RunResult r = run({"dbus-update-activation-environment", "DISPLAY=" + x->display(),
                             "XDG_RUNTIME_DIR=" + runtime.string()});
    if (r.status != 0) {
      std::fprintf(stderr, "dbus-update-activation-environment failed: %s\n", r.err.c_str());
      return 1;
    }
    subjects[1].name = "quorvelink, no bus";
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      subjects[1].env[name] = std::nullopt;
    }
    subjects.push_back({"quorvelink + AT-SPI", {app_path().string()}, app_env, "window.shown"});
    listener = Process::start({"/usr/bin/python3", "-c", kListener}, common);
    if (!listener->wait_line_containing("listening", 30s)) {
      std::fprintf(stderr, "the screen-reader stand-in did not start: %s\n", listener->error_text().c_str());
      return 1;
    }
  }
  std::unique_ptr<Connected> stack;
  if (connected) {
    stack = Connected::prepare(*x, common);
    if (!stack) return 1;
    subjects.push_back(stack->subject());
  }

  // Idle: both windows open at once, measured over the same interval.
  std::vector<std::unique_ptr<Process>> running;
  for (const Subject& s : subjects) {
    running.push_back(Process::start(s.argv, s.env));
    if (!running.back()->wait_line_containing(s.ready, 120s)) {
      std::fprintf(stderr, "%s did not show a window: %s\n", s.name.c_str(), running.back()->error_text().c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(warmup));  // past start-up work
  std::vector<long> before;
  std::vector<std::size_t> marks;
  for (const auto& p : running) {
    before.push_back(cpu_ticks(p->pid()));
    marks.push_back(p->line_count());
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the measured interval
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::vector<Figures> figures(subjects.size());
  for (std::size_t i = 0; i < running.size(); ++i) {
    const pid_t pid = running[i]->pid();
    figures[i].cpu_percent = 100.0 * static_cast<double>(cpu_ticks(pid) - before[i]) / hz / elapsed;
    figures[i].rss_mib = static_cast<double>(status_kb(pid, "VmRSS")) / 1024.0;
    figures[i].peak_mib = static_cast<double>(status_kb(pid, "VmHWM")) / 1024.0;
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    running[i]->wait_line_containing("\x01never\x02", 1200ms, running[i]->line_count());  // the last second's stats
    const auto lines = running[i]->lines_from(marks[i]);
    frame_figures(lines, elapsed + 1.2, figures[i]);
    running[i]->stop(20s);
  }
  running.clear();
  stack.reset();
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (subjects[i].first_frame) figures[i].first_frame_ms = first_frame(subjects[i], starts);
  }

  std::printf("idle window over %d s at the 120 ms cadence (Xvfb, Mesa llvmpipe), first frame: median of %d starts;\n"
              "frame time: from the wake-up to the presented frame\n",
              seconds, starts);
  std::printf("%-28s %8s %8s %9s %9s %13s %12s %14s\n", "", "CPU %", "RSS MiB", "peak MiB", "frames/s",
              "frame mean ms", "frame max ms", "first frame ms");
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    std::printf("%-28s %8.2f %8.1f %9.1f %9.2f %13.3f %12.3f %14.0f\n", subjects[i].name.c_str(),
                figures[i].cpu_percent, figures[i].rss_mib, figures[i].peak_mib, figures[i].frames_per_s,
                figures[i].frame_mean_ms, figures[i].frame_max_ms, figures[i].first_frame_ms);
  }
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (std::size_t i = 1; i < subjects.size(); ++i) {
    const std::string name = subjects[i].name + " / bare";
    std::printf("%-28s %8.2f %8.2f %9.2f %9.2f %13.2f %12.2f %14.2f\n", name.c_str(),
                ratio(figures[i].cpu_percent, figures[0].cpu_percent), ratio(figures[i].rss_mib, figures[0].rss_mib),
                ratio(figures[i].peak_mib, figures[0].peak_mib), ratio(figures[i].frames_per_s, figures[0].frames_per_s),
                ratio(figures[i].frame_mean_ms, figures[0].frame_mean_ms),
                ratio(figures[i].frame_max_ms, figures[0].frame_max_ms),
                subjects[i].first_frame ? ratio(figures[i].first_frame_ms, figures[0].first_frame_ms) : 0.0);
  }
  if (listener) listener->stop();
  return 0;
}
