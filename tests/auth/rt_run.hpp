// Runs a task on a shared multi-threaded runtime (worker and blocking pools)
// and waits for its value from the test thread.
#pragma once

#include <future>
#include <memory>

#include "infra/runtime.hpp"

namespace authtest {

inline infra::rt::Runtime& runtime() {
  static const std::shared_ptr<infra::rt::Runtime> rt = *infra::rt::Runtime::build({.workers = 2, .blocking_threads = 4});
  return *rt;
}

template <class T>
std::future<T> start(infra::rt::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  runtime().spawn([](infra::rt::Task<T> t, std::shared_ptr<std::promise<T>> p) -> infra::rt::Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      p->set_value();
    } else {
      T value = co_await std::move(t);
      p->set_value(std::move(value));
    }
  }(std::move(task), promise));
  return future;
}

template <class T>
T run(infra::rt::Task<T> task) {
  return start(std::move(task)).get();
}

}  // namespace authtest
