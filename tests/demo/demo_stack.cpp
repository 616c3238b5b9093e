// Brings up the demo stack (stack.hpp), starts the window inside its client
// namespace, and takes every piece down again when the window closes, or when
// this program is interrupted (SIGINT, SIGTERM, SIGHUP: the window is asked to
// close first, so it restores the namespace's network itself).
//
//   demo_stack --app PATH [--used-up] [--consent] [--plan-chosen] [-- WINDOW ARGS...]
//
// --plan-chosen starts the billing account with its plan already chosen, so
// sign-in leads straight to the connection screen (no plans gate).
//
// The window inherits this program's environment (a desktop session: DISPLAY,
// the session bus, the default browser) plus what the stack adds. Exit status:
// the window's, or 2 when the stack could not be built.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "stack.hpp"

extern char** environ;

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(signal_pipe[1], &b, 1);
}

int received_signal() {
  unsigned char b = 0;
  return ::read(signal_pipe[0], &b, 1) == 1 ? b : 0;
}

int usage() {
  std::cerr << "usage: demo_stack --app PATH [--used-up] [--consent] [--plan-chosen] [-- WINDOW ARGS...]\n";
  return 2;
}

// Starts argv with this environment plus `extra`; the pid or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!extra.contains(name)) env_text.push_back(entry);
  }
  for (const auto& [k, v] : extra) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, cargv[0], nullptr, nullptr, cargv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Waits for `pid` or a signal; the exit status, or nullopt when a signal came first.
std::optional<int> wait_window(pid_t pid, int pidfd) {
  for (;;) {
    pollfd fds[2] = {{signal_pipe[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (fds[0].revents & POLLIN) {
      received_signal();
      return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  demo::Options options;
  std::vector<std::string> window_args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--app" && i + 1 < argc) {
      options.executable = argv[++i];
    } else if (a == "--used-up") {
      options.used_up = true;
    } else if (a == "--consent") {
      options.auto_consent = false;
    } else if (a == "--plan-chosen") {
      options.billing = demo::Options::plan_chosen();
    } else if (a == "--") {
      window_args.assign(argv + i + 1, argv + argc);
      break;
    } else {
      return usage();
    }
  }
  if (options.executable.empty()) return usage();
  options.executable = std::filesystem::absolute(options.executable);

  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  if (auto why = demo::Stack::unavailable()) {
    std::cerr << "demo stack: cannot run here: " << *why << "\n";
    return 2;
  }
  std::cout << "Starting the demo stack..." << std::endl;
  auto stack = demo::Stack::create(options);
  if (!stack) {
    std::cerr << "demo stack: " << stack.error() << "\n";
    return 2;
  }
  if (received_signal() != 0) {
    std::cout << "Interrupted; taking the demo stack down." << std::endl;
    return 130;
  }
  std::cout << "Demo stack is up:\n"
            << (*stack)->describe() << "Sign in with \"Continue with " << demo::kProviderName
            << "\": in the browser window that opens, log in as user \"" << demo::kUser << "\" with password \""
            << demo::kPassword << "\" (any name and password are accepted).\n"
            << (options.billing.selection_required
                    ? "Then pick a plan: \"Continue with Free\", or \"Get ...\" to open the checkout page in the "
                      "browser and press Pay there (the window moves on within 5 seconds).\n"
                    : "")
            << "Then Connect. Closing the window takes the whole stack down." << std::endl;

  std::vector<std::string> window{options.executable.string()};
  window.insert(window.end(), window_args.begin(), window_args.end());
  const pid_t pid = spawn((*stack)->in_client(window), (*stack)->window_env());
  if (pid < 0) {
    std::cerr << "demo stack: cannot start the window: " << std::strerror(errno) << "\n";
    return 2;
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::optional<int> status = wait_window(pid, pidfd);
  if (!status) {
    // Interrupted: let the window take its tunnel down, then end it for good.
    ::kill(pid, SIGTERM);
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) ::kill(pid, SIGKILL);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    status = 130;
  }
  if (pidfd >= 0) ::close(pidfd);
  std::cout << "The window closed; taking the demo stack down." << std::endl;
  stack->reset();
  std::cout << "Demo stack removed." << std::endl;
  return *status;
}
