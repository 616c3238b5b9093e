// Drives a VpnManager from a test thread: a runtime of its own, tasks run to
// their end, every published state recorded, and the log read back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "infra/log.hpp"
#include "infra/runtime.hpp"
#include "support/block_on.hpp"
#include "vpn/error.hpp"
#include "vpn/manager.hpp"

namespace vpntest {

namespace rt = infra::rt;
using namespace std::chrono_literals;

inline std::shared_ptr<rt::Runtime> make_runtime() { return testsupport::make_runtime(2, 4); }

// Runs `task` on the runtime and waits for it here; two minutes without an
// end is a fault of the code under test.
template <class T>
rt::Value<T> block_on(rt::Runtime& runtime, rt::Task<T> task) {
  return testsupport::block_on(runtime, std::move(task), std::chrono::minutes(2));
}

// Starts `task` on the runtime; `finished()` tells when it is done.
class Running {
 public:
  Running(rt::Runtime& runtime, rt::Task<void> task) : future_(testsupport::start(runtime, std::move(task))) {}
  bool wait(std::chrono::milliseconds timeout) { return future_.wait_for(timeout) == std::future_status::ready; }

 private:
  std::future<std::monostate> future_;
};

// Every state the manager publishes, in order, as the watch channel delivers
// them (a state replaced before the recorder ran is seen only in its newest form).
class StateLog {
 public:
  StateLog(rt::Runtime& runtime, const vpn::VpnManager& manager) : shared_(std::make_shared<Shared>()) {
    shared_->states.push_back(manager.state());
    runtime.spawn(record(manager.subscribe(), shared_));
  }

  std::vector<vpn::VpnState> states() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->states;
  }
  std::vector<vpn::VpnState::Kind> kinds() const {
    std::vector<vpn::VpnState::Kind> out;
    for (const auto& s : states()) out.push_back(s.kind());
    return out;
  }

  // Waits until a recorded state satisfies `pred`; the first match, or nullopt.
  std::optional<vpn::VpnState> wait_for(const std::function<bool(const vpn::VpnState&)>& pred,
                                        std::chrono::milliseconds timeout, std::size_t from = 0) const {
    std::unique_lock lock(shared_->mutex);
    std::optional<vpn::VpnState> found;
    shared_->changed.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < shared_->states.size(); ++i) {
        if (pred(shared_->states[i])) {
          found = shared_->states[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<vpn::VpnState> wait_for_kind(vpn::VpnState::Kind kind, std::chrono::milliseconds timeout,
                                             std::size_t from = 0) const {
    return wait_for([kind](const vpn::VpnState& s) { return s.kind() == kind; }, timeout, from);
  }
  // Waits until the recorded kinds contain `want` in this order.
  bool saw_in_order(const std::vector<vpn::VpnState::Kind>& want, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, timeout, [&] {
      std::size_t i = 0;
      for (const auto& s : shared_->states) {
        if (i < want.size() && s.kind() == want[i]) ++i;
      }
      return i == want.size();
    });
  }
  std::size_t size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->states.size();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<vpn::VpnState> states;
  };

  static rt::Task<void> record(rt::WatchReceiver<vpn::VpnState> rx, std::shared_ptr<Shared> shared) {
    for (;;) {
      const bool open = co_await rx.changed();
      if (!open) co_return;
      vpn::VpnState s = rx.borrow_and_update();
      std::lock_guard lock(shared->mutex);
      shared->states.push_back(std::move(s));
      shared->changed.notify_all();
    }
  }

  std::shared_ptr<Shared> shared_;
};

inline std::string describe(const vpn::VpnState& s) {
  std::string out(vpn::kind_name(s.kind()));
  if (auto p = s.profile()) out += " profile=" + *p;
  if (const auto* e = s.error()) out += " error=" + e->to_text();
  if (const auto* c = s.get<vpn::VpnState::Connected>()) {
    out += c->is_protected ? " protected" : " unprotected";
    if (c->public_ip) out += " ip=" + c->public_ip->to_string();
  }
  return out;
}

inline std::string describe(const std::vector<vpn::VpnState>& states) {
  std::string out;
  for (const auto& s : states) out += describe(s) + "\n";
  return out;
}

// The process's log, sent to a file the test reads back.
class LogFile {
 public:
  static LogFile& get() {
    static LogFile file;
    return file;
  }
  // Everything logged since the previous call.
  std::string take() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::string fresh = all.size() > seen_ ? all.substr(seen_) : std::string();
    seen_ = all.size();
    return fresh;
  }
  std::string all() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  LogFile() {
    std::string templ = "/tmp/qv-manager-log-XXXXXX";
    const int fd = ::mkstemp(templ.data());
    ::unlink(templ.c_str());
    infra::log::install_fd(fd, *infra::log::Filter::parse("tollgate=debug,warn"));
    path_ = "/proc/self/fd/" + std::to_string(fd);
  }
  std::string path_;
  std::size_t seen_ = 0;
};

}  // namespace vpntest
