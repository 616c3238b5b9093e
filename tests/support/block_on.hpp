// Runs a task on a runtime and waits for it on the test thread.
//
//   auto value = testsupport::block_on(*runtime, manager->connect());
//
// A task that does not finish within `limit` is a fault of the code under
// test (a deadlock or a lost wake-up): the process aborts with a message
// rather than hanging the suite. `start` hands back a future instead, for a
// test that does something else while the task runs.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "infra/runtime.hpp"

namespace testsupport {

template <class T>
infra::rt::Task<void> fulfil(infra::rt::Task<T> task, std::shared_ptr<std::promise<infra::rt::Value<T>>> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value({});
    } else {
      T value = co_await std::move(task);
      promise->set_value(std::move(value));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

// A runtime for a test; one that cannot be built ends the process.
inline std::shared_ptr<infra::rt::Runtime> make_runtime(unsigned workers = 2, unsigned blocking = 4) {
  auto built = infra::rt::Runtime::build({.workers = workers, .blocking_threads = blocking});
  if (!built) {
    std::fprintf(stderr, "runtime: %s\n", built.error().c_str());
    std::abort();
  }
  return *built;
}

// Starts `task` on the runtime; the future holds its value (or what it threw).
template <class T>
std::future<infra::rt::Value<T>> start(infra::rt::Runtime& runtime, infra::rt::Task<T> task) {
  auto promise = std::make_shared<std::promise<infra::rt::Value<T>>>();
  auto future = promise->get_future();
  runtime.spawn(fulfil(std::move(task), promise));
  return future;
}

template <class T>
infra::rt::Value<T> block_on(infra::rt::Runtime& runtime, infra::rt::Task<T> task,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto future = start(runtime, std::move(task));
  if (future.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "a task did not finish: deadlock or lost wake-up\n");
    std::abort();
  }
  return future.get();
}

}  // namespace testsupport
