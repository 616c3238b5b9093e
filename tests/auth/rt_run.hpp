// Runs a task on a shared multi-threaded runtime (worker and blocking pools)
// and waits for its value from the test thread. No time limit: a sign-in
// through a real browser takes as long as it takes, and ctest's own time-out
// ends a hang.
#pragma once

#include <future>
#include <memory>

#include "infra/runtime.hpp"
#include "support/block_on.hpp"

namespace authtest {

inline infra::rt::Runtime& runtime() {
  static const std::shared_ptr<infra::rt::Runtime> rt = testsupport::make_runtime(2, 4);
  return *rt;
}

template <class T>
std::future<infra::rt::Value<T>> start(infra::rt::Task<T> task) {
  return testsupport::start(runtime(), std::move(task));
}

template <class T>
infra::rt::Value<T> run(infra::rt::Task<T> task) {
  return start(std::move(task)).get();
}

}  // namespace authtest
