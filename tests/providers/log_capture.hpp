// Sends this test process's log to a temporary file so tests can read the
// events their code logged.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "infra/log.hpp"

namespace test_support_log {

inline const std::string& log_file() {
  static const std::string path = [] {
    std::string templ = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
                        "/qv-providers-log-XXXXXX";
    const int fd = ::mkstemp(templ.data());
    ::unlink(templ.c_str());
    // Keep a path the test can read through /proc, since the file is unlinked.
    auto filter = infra::log::Filter::parse("tollgate=debug,warn");
    infra::log::install_fd(fd, *filter);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

// Everything logged since the previous call.
inline std::string take_log() {
  static std::size_t seen = 0;
  std::ifstream in(log_file());
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::string fresh = all.size() > seen ? all.substr(seen) : std::string();
  seen = all.size();
  return fresh;
}

}  // namespace test_support_log
