// The idle window: CPU share over a measured interval, resident memory and
// time to the first frame of quorvelink (on its providers-unavailable
// screen), beside a bare Dear ImGui window with the same stack and the same
// 120 ms cadence, both measured in this run under one Xvfb. Prints figures and
// ratios; not a pass/fail test.
//
// With --a11y (run it under dbus-run-session) quorvelink is measured twice:
// without a session bus (its accessibility bridge off) and with the session's
// accessibility bus, its registry and a screen-reader stand-in that listens
// to every object, focus and window event, as Orca does.
//
//   bench_idle_window [--seconds 30] [--warmup 3] [--starts 5] [--a11y]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

using namespace gui_test;

namespace {

struct Subject {
  std::string name;
  std::vector<std::string> argv;
  Env env;
  std::string ready;  // the first-frame line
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
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--a11y") {
      a11y = true;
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
  const Env common{{"DISPLAY", x->display()}, {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"WAYLAND_DISPLAY", std::nullopt}};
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

  // Idle: both windows open at once, measured over the same interval.
  std::vector<std::unique_ptr<Process>> running;
  for (const Subject& s : subjects) {
    running.push_back(Process::start(s.argv, s.env));
    if (!running.back()->wait_line_containing(s.ready, 60s)) {
      std::fprintf(stderr, "%s did not show a window: %s\n", s.name.c_str(), running.back()->error_text().c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(warmup));  // past start-up work
  std::vector<long> before;
  for (const auto& p : running) before.push_back(cpu_ticks(p->pid()));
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
    running[i]->stop();
  }
  running.clear();
  for (std::size_t i = 0; i < subjects.size(); ++i) figures[i].first_frame_ms = first_frame(subjects[i], starts);

  std::printf("idle window over %d s at the 120 ms cadence (Xvfb, Mesa llvmpipe), first frame: median of %d starts\n",
              seconds, starts);
  std::printf("%-28s %10s %10s %12s %14s\n", "", "CPU %", "RSS MiB", "peak MiB", "first frame ms");
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    std::printf("%-28s %10.2f %10.1f %12.1f %14.0f\n", subjects[i].name.c_str(), figures[i].cpu_percent,
                figures[i].rss_mib, figures[i].peak_mib, figures[i].first_frame_ms);
  }
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (std::size_t i = 1; i < subjects.size(); ++i) {
    const std::string label = subjects[i].name + " / bare";
    std::printf("%-28s %10.2f %10.2f %12.2f %14.2f\n", label.c_str(), ratio(figures[i].cpu_percent, figures[0].cpu_percent),
                ratio(figures[i].rss_mib, figures[0].rss_mib), ratio(figures[i].peak_mib, figures[0].peak_mib),
                ratio(figures[i].first_frame_ms, figures[0].first_frame_ms));
  }
  if (listener) listener->stop();
  return 0;
}
