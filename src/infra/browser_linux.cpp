// The Linux opener: xdg-open, started as a grandchild so that nothing waits
// for it and no zombie is left; a pipe closed on exec tells whether it started.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "infra/browser.hpp"

extern char** environ;

namespace infra::browser {
namespace {
constexpr const char* kOpener = "/usr/bin/xdg-open";
}

std::expected<void, std::string> open(std::string_view url) {
  // A leading '-' would be read by the opener as an option, and an embedded NUL would cut the
  // argument short, so both are refused.
  if (url.empty() || url.front() == '-') return std::unexpected(std::string("not a URL"));
  std::string target(url);
  if (target.find('\0') != std::string::npos) return std::unexpected(std::string("not a URL"));
  int report[2];
  // The write end closes by itself when exec succeeds, so the parent reads either an errno value
  // or end-of-file.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  char* argv[] = {const_cast<char*>(kOpener), target.data(), nullptr};

  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::string(std::strerror(e)));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    // The middle child exits at once. The parent's waitpid then returns promptly, and the
    // grandchild is reparented, so no zombie remains.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(1);
    }
    if (grandchild > 0) ::_exit(0);
    ::setsid();
    // Only standard input is redirected to /dev/null; stdout and stderr are inherited.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      if (null_fd > 0) ::close(null_fd);
    }
    ::execve(kOpener, argv, environ);
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A full errno value means the second fork or execve failed; end-of-file means the opener
  // started.
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    return std::unexpected(std::string(kOpener) + ": " + std::strerror(exec_error));
  }
  return {};
}

}  // namespace infra::browser
