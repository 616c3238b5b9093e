// The window process's asynchronous runtime, on Boost.Asio with C++20
// coroutines: a worker pool for tasks, a separate blocking pool, timers,
// races, watch and one-shot channels, and locks that may be held across waits.
//
// API CONTRACT (implementation pending): other modules code against the
// declarations below; the implementation keeps every signature.
//
// Cancellation: every wait in this header (sleep, blocking, watch, oneshot,
// locks, join) is an Asio per-operation cancellation point. When a task loses
// a race, its current or next wait completes with operation_aborted and the
// task unwinds from there; what it already did stands. That unwinding is the
// runtime's own mechanism and never reaches a caller as a value.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace infra::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Instant = Clock::time_point;

// void results are carried as std::monostate wherever a value is needed.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// A blocking job that ended abnormally (it threw).
struct JobError {
  std::string message;
};

template <class T>
class JoinHandle;

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  struct Options {
    unsigned workers = 0;           // 0: the machine's hardware concurrency, at least 2
    unsigned blocking_threads = 8;  // the blocking pool's size
  };

  // Builds and starts both pools.
  static std::expected<std::shared_ptr<Runtime>, std::string> build(Options options);
  static std::expected<std::shared_ptr<Runtime>, std::string> build() { return build(Options{}); }
  ~Runtime();  // stops both pools and joins their threads

  Executor executor();           // the worker pool
  Executor blocking_executor();  // the blocking pool

  // The runtime of the calling thread: set on worker and blocking threads, and
  // on a thread inside an `Enter` scope (the GUI thread while it builds the
  // application). Null elsewhere.
  static Runtime* current();

  class Enter {
   public:
    explicit Enter(Runtime& rt);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Runtime* previous_;
  };

  // Starts `task` on the worker pool. Dropping the handle leaves it running.
  template <class T>
  JoinHandle<T> spawn(Task<T> task);

  // Runs `f` on the blocking pool; the result arrives through the receiver
  // (for the GUI thread, which checks it without waiting).
  template <class F>
  auto spawn_blocking(F f);  // -> oneshot::Receiver<std::expected<Value<R>, JobError>>

  void shutdown();  // stops accepting work, then joins
};

// Awaits `f()` run on the current runtime's blocking pool, never on a worker.
// A thrown exception becomes JobError. Cancelling the wait abandons the
// result; the job itself runs to its end.
template <class F, class R = std::invoke_result_t<F>>
Task<std::expected<Value<R>, JobError>> blocking(F f);

Task<void> sleep(Duration d);
Task<void> sleep_until(Instant deadline);

// Whichever finishes first; the other is cancelled at its next waiting point
// and awaited until it has unwound.
template <class A, class B>
Task<std::variant<Value<A>, Value<B>>> race(Task<A> a, Task<B> b);

// nullopt when `d` elapsed first.
template <class T>
Task<std::optional<Value<T>>> timeout(Duration d, Task<T> task);

template <class T>
class JoinHandle {
 public:
  bool is_finished() const;  // never waits
  // Waits for the result; nullopt when the task ended by an exception or was
  // cancelled.
  Task<std::optional<Value<T>>> join();
};

// ---- watch channel: a latest-value cell with change notification ----------

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  void send(T value);                                      // replace and wake every receiver
  template <class F> void send_modify(F&& modify);         // modify in place, then wake
  T borrow() const;                                        // a copy of the newest value
  WatchReceiver<T> subscribe() const;
};

template <class T>
class WatchReceiver {
 public:
  T borrow() const;             // newest value, never waits; does not mark it seen
  T borrow_and_update();        // newest value, marked seen
  bool has_changed() const;     // a value newer than the last one seen
  // Waits until a value newer than the last one seen exists and marks it
  // seen; false once the sender is gone and nothing newer is left.
  Task<bool> changed();
  // Copyable: each copy remembers what it has seen.
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

// ---- one-shot channel ------------------------------------------------------

namespace oneshot {

enum class TryRecvError { Empty, Closed };

template <class T>
class Sender {
 public:
  void send(T value) &&;  // dropping an unsent sender closes the channel
};

template <class T>
class Receiver {
 public:
  // Empty: not yet; Closed: the sender went away without sending (or the
  // value was already taken).
  std::expected<T, TryRecvError> try_recv();
  Task<std::optional<T>> recv();  // nullopt when closed
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

}  // namespace oneshot

// ---- locks that may be held across waits -----------------------------------

template <class T>
class Mutex {
 public:
  class Guard;  // movable; T& via * and ->; unlocks when destroyed
  explicit Mutex(T value = T{});
  Task<Guard> lock();               // FIFO, cancellation-safe
  std::optional<Guard> try_lock();
};

template <class T>
class RwLock {
 public:
  class ReadGuard;   // const T&
  class WriteGuard;  // T&
  explicit RwLock(T value = T{});
  Task<ReadGuard> read();    // many readers; a waiting writer blocks new readers
  Task<WriteGuard> write();
};

}  // namespace infra::rt
