// The window process's asynchronous runtime, on Boost.Asio with C++20
// coroutines: a worker pool for tasks, a separate blocking pool, timers,
// races, watch and one-shot channels, and locks that may be held across waits.
//
// Cancellation: every wait in this header (sleep, blocking, watch, oneshot,
// locks, join) is an Asio per-operation cancellation point. When a task loses
// a race, its current or next wait completes with operation_aborted and the
// task unwinds from there; what it already did stands. A wait woken or granted
// just as its task loses takes nothing: the value, change or lock stays for
// the next one. That unwinding is the runtime's own mechanism and never
// reaches a caller as a value.
//
// Threads: each spawned task runs on its own strand of the worker pool (and
// `executor()` hands out a fresh strand), because Asio's cancellation slots
// must only be used from one thread at a time. Channels and locks may be used
// from any thread, the GUI thread included, through their non-waiting calls.
//
// Shutdown: dropping the runtime stops both pools, joins their threads and
// destroys every task still suspended in it (its destructors run; nothing
// after its wait does). Queued blocking jobs that never started are dropped,
// so their receivers see Closed. The runtime may be dropped anywhere, one of
// its own threads included (see `build`).
//
// Compiler: g++ 12 miscompiles `if (co_await x)` and `if (!co_await x)` in
// these coroutines (the frame is corrupted on resume). Bind the result first:
// `const bool ok = co_await x; if (ok) ...`. `while (co_await x)` is fine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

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

// What a blocking job of type F delivers.
template <class F>
using JobResult = std::expected<Value<std::invoke_result_t<F>>, JobError>;

template <class T>
class JoinHandle;

namespace oneshot {
template <class T>
class Receiver;
}

// ---- the waiting primitive every channel and lock is built on ---------------

namespace detail {

struct RuntimeCore;  // pools and threads (runtime.cpp)
struct WaitNode;     // one suspended wait (runtime.cpp)
struct WaitAccess;

// The state a channel or lock shares between its handles derives from this:
// one mutex guards both that state and a FIFO queue of suspended waits.
class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  WaitCore();
  virtual ~WaitCore();
  WaitCore(const WaitCore&) = delete;
  WaitCore& operator=(const WaitCore&) = delete;

  // Holds the mutex; waits resumed while it was held are posted to their
  // executors once it is released.
  class Lock {
   public:
    explicit Lock(WaitCore& core);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    WaitCore& core_;
  };

  // The calls below need the Lock held.
  bool has_waiters_locked() const;
  int front_tag_locked() const;  // the oldest wait's tag; needs a waiter
  void wake_all_locked();        // every wait resumes
  // The oldest wait resumes owning whatever the caller reserved for it. If its
  // coroutine is destroyed before it resumes, lost_grant_locked gets it back.
  void grant_front_locked();

 protected:
  // A wait that was resumed successfully never ran (the runtime shut down).
  virtual void lost_grant_locked(int tag);
  // A wait left the queue because it was cancelled.
  virtual void waiter_cancelled_locked();

 private:
  friend struct WaitAccess;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<WaitNode>> waiters_;
  std::vector<std::shared_ptr<WaitNode>> pending_;  // resumed, not yet posted
};

// A condition checked under the core's Lock; refers to a callable that
// outlives the wait (a local of the waiting coroutine).
class Check {
 public:
  template <class F>
  explicit Check(F& f) noexcept
      : object_(std::addressof(f)),
        call_([](void* o) { return static_cast<bool>((*static_cast<F*>(o))()); }) {}
  bool operator()() const { return call_(object_); }

 private:
  void* object_;
  bool (*call_)(void*);
};

// Returns at once when `ready()` holds (it may take ownership of something as
// it returns true); otherwise queues with `tag` and returns once woken or
// granted. Throws system_error(operation_aborted) when cancelled while queued.
Task<void> wait(std::shared_ptr<WaitCore> core, Check ready, int tag = 0);

// Runs both on the caller's executor; 0 or 1 for the one that finished first
// (rethrowing its exception), after the other has been cancelled and unwound.
Task<std::size_t> race_indexed(Task<void> first, Task<void> second);

class TaskState : public WaitCore {
 public:
  bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  void mark_finished_locked() {
    finished_.store(true, std::memory_order_release);
    wake_all_locked();
  }

 private:
  std::atomic<bool> finished_{false};
};

template <class T>
class OneshotState : public WaitCore {
 public:
  std::optional<T> value;
  bool sender_gone = false;
};

template <class T>
class JoinState : public TaskState {
 public:
  std::optional<Value<T>> result;
};

// Lives in a spawned task's frame: however the frame ends (finished, threw,
// or destroyed unrun at shutdown), the handle reports finished.
template <class T>
class FinishOnExit {
 public:
  explicit FinishOnExit(std::shared_ptr<JoinState<T>> state) : state_(std::move(state)) {}
  FinishOnExit(FinishOnExit&&) noexcept = default;
  FinishOnExit& operator=(FinishOnExit&&) = delete;
  ~FinishOnExit() {
    if (!state_) return;
    WaitCore::Lock lock(*state_);
    if (!state_->finished()) state_->mark_finished_locked();
  }
  void finish(Value<T> value) {
    WaitCore::Lock lock(*state_);
    state_->result.emplace(std::move(value));
    state_->mark_finished_locked();
  }

 private:
  std::shared_ptr<JoinState<T>> state_;
};

template <class T>
Task<void> run_task(Task<T> task, FinishOnExit<T> finish) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    finish.finish(std::monostate{});
  } else {
    T value = co_await std::move(task);
    finish.finish(std::move(value));
  }
}

template <class F>
JobResult<F> run_job(F& f) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::move(f)();
      return std::monostate{};
    } else {
      return std::move(f)();
    }
  } catch (const std::exception& e) {
    return std::unexpected(JobError{e.what()});
  } catch (...) {
    return std::unexpected(JobError{"unknown exception"});
  }
}

template <class T>
Task<void> store_result(Task<T> task, std::optional<Value<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out.emplace();
  } else {
    T value = co_await std::move(task);
    out.emplace(std::move(value));
  }
}

}  // namespace detail

// ---- the runtime -------------------------------------------------------------

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  struct Options {
    unsigned workers = 0;           // 0: the machine's hardware concurrency, at least 2
    unsigned blocking_threads = 8;  // the blocking pool's size
  };

  // Builds and starts both pools. Releasing the last reference stops both
  // pools and joins their threads. When that happens on one of the runtime's
  // own threads, which cannot join itself, the runtime stops at once and a
  // thread of its own joins the pools and then destroys it: until then its
  // other threads may still use it (`current()`), and it refuses new work.
  static std::expected<std::shared_ptr<Runtime>, std::string> build(Options options);
  static std::expected<std::shared_ptr<Runtime>, std::string> build() { return build(Options{}); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();           // the worker pool (a fresh strand on it each call)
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
  // A task that ends by an exception is logged (its type, not its text) and
  // its handle reports finished. After shutdown the task is dropped unrun.
  template <class T>
  JoinHandle<T> spawn(Task<T> task);

  // Runs `f` on the blocking pool; the result arrives through the receiver
  // (for the GUI thread, which checks it without waiting).
  template <class F>
  oneshot::Receiver<JobResult<F>> spawn_blocking(F f);

  void shutdown();  // stops accepting work, then joins

 private:
  // Only the releaser destroys a runtime, never on one of its own threads.
  struct Release {
    void operator()(Runtime* runtime) const;
  };
  explicit Runtime(Options options);
  ~Runtime();
  bool spawn_erased(Task<void> task);
  bool post_blocking(std::move_only_function<void()> job);

  std::unique_ptr<detail::RuntimeCore> core_;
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
  JoinHandle() = default;  // no task: finished, joins to nullopt

  bool is_finished() const { return !state_ || state_->finished(); }  // never waits
  // Waits for the result; nullopt when the task ended by an exception or was
  // cancelled. Copies share the task; a result that cannot be copied goes to
  // the first join.
  Task<std::optional<Value<T>>> join() { return join_state(state_); }

 private:
  friend class Runtime;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}
  static Task<std::optional<Value<T>>> join_state(std::shared_ptr<detail::JoinState<T>> state);

  std::shared_ptr<detail::JoinState<T>> state_;
};

// ---- watch channel: a latest-value cell with change notification ----------

namespace detail {

template <class T>
class WatchState : public WaitCore {
 public:
  explicit WatchState(T initial) : value(std::move(initial)) {}
  T value;
  std::uint64_t version = 0;
  bool closed = false;  // every sender is gone
};

// Shared by all copies of a sender; the last one closes the channel.
template <class T>
class WatchCloser {
 public:
  explicit WatchCloser(std::shared_ptr<WatchState<T>> state) : state_(std::move(state)) {}
  WatchCloser(const WatchCloser&) = delete;
  WatchCloser& operator=(const WatchCloser&) = delete;
  ~WatchCloser() {
    WaitCore::Lock lock(*state_);
    state_->closed = true;
    state_->wake_all_locked();
  }

 private:
  std::shared_ptr<WatchState<T>> state_;
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  void send(T value);                                      // replace and wake every receiver
  // Modify in place, then wake. `modify` runs under the channel's lock: it
  // must not touch this channel.
  template <class F> void send_modify(F&& modify);
  T borrow() const;                                        // a copy of the newest value
  WatchReceiver<T> subscribe() const;                      // sees the next change
  // Copyable: the channel closes when the last copy is gone.

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  WatchSender(std::shared_ptr<detail::WatchState<T>> state,
              std::shared_ptr<detail::WatchCloser<T>> closer)
      : state_(std::move(state)), closer_(std::move(closer)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<detail::WatchCloser<T>> closer_;
};

template <class T>
class WatchReceiver {
 public:
  T borrow() const;             // newest value, never waits; does not mark it seen
  T borrow_and_update();        // newest value, marked seen
  bool has_changed() const;     // a value newer than the last one seen
  // Waits until a value newer than the last one seen exists and marks it
  // seen; false once the sender is gone and nothing newer is left.
  // The receiver must outlive the wait.
  Task<bool> changed();
  // Copyable: each copy remembers what it has seen.

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

// ---- one-shot channel ------------------------------------------------------

namespace oneshot {

enum class TryRecvError { Empty, Closed };

template <class T>
class Sender {
 public:
  Sender() = default;  // not connected: send does nothing
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { close(); }

  void send(T value) &&;  // dropping an unsent sender closes the channel

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<rt::detail::OneshotState<T>> state) : state_(std::move(state)) {}
  void close();

  std::shared_ptr<rt::detail::OneshotState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // not connected: Closed
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;

  // Empty: not yet; Closed: the sender went away without sending (or the
  // value was already taken).
  std::expected<T, TryRecvError> try_recv();
  Task<std::optional<T>> recv() { return recv_state(state_); }  // nullopt when closed

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<rt::detail::OneshotState<T>> state) : state_(std::move(state)) {}
  static Task<std::optional<T>> recv_state(std::shared_ptr<rt::detail::OneshotState<T>> state);

  std::shared_ptr<rt::detail::OneshotState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

}  // namespace oneshot

// ---- locks that may be held across waits -----------------------------------

template <class T>
class Mutex {
  class State;

 public:
  // Movable; T& via * and ->; unlocks when destroyed.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Guard() { release(); }
    T& operator*() const { return state_->value; }
    T* operator->() const { return std::addressof(state_->value); }

   private:
    friend class Mutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release() {
      if (auto state = std::move(state_)) {
        rt::detail::WaitCore::Lock lock(*state);
        state->unlock_locked();
      }
    }
    std::shared_ptr<State> state_;
  };

  explicit Mutex(T value = T{}) : state_(std::make_shared<State>(std::move(value))) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Task<Guard> lock() { return lock_state(state_); }  // FIFO, cancellation-safe
  std::optional<Guard> try_lock();

 private:
  class State : public rt::detail::WaitCore {
   public:
    explicit State(T v) : value(std::move(v)) {}
    T value;
    bool locked = false;

    bool try_acquire_locked() {
      if (locked || has_waiters_locked()) return false;
      locked = true;
      return true;
    }
    void unlock_locked() {
      locked = false;
      pump_locked();
    }
    void pump_locked() {
      if (!locked && has_waiters_locked()) {
        locked = true;  // handed straight to the oldest waiter
        grant_front_locked();
      }
    }

   protected:
    void lost_grant_locked(int) override { unlock_locked(); }
    void waiter_cancelled_locked() override { pump_locked(); }
  };

  static Task<Guard> lock_state(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

template <class T>
class RwLock {
  class State;

 public:
  class ReadGuard;   // const T&
  class WriteGuard;  // T&
  explicit RwLock(T value = T{}) : state_(std::make_shared<State>(std::move(value))) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  Task<ReadGuard> read() { return read_state(state_); }    // many readers; a waiting writer blocks new readers
  Task<WriteGuard> write() { return write_state(state_); }
  std::optional<ReadGuard> try_read();  // never waits: nullopt while a writer holds or waits

 private:
  static constexpr int kRead = 0;
  static constexpr int kWrite = 1;

  class State : public rt::detail::WaitCore {
   public:
    explicit State(T v) : value(std::move(v)) {}
    T value;
    std::size_t readers = 0;
    bool writer = false;

    bool try_read_locked() {
      if (writer || has_waiters_locked()) return false;
      ++readers;
      return true;
    }
    bool try_write_locked() {
      if (writer || readers > 0 || has_waiters_locked()) return false;
      writer = true;
      return true;
    }
    void release_locked(int tag) {
      if (tag == kRead) {
        --readers;
      } else {
        writer = false;
      }
      pump_locked();
    }
    // Hands the lock to the oldest waiters: one writer, or every reader up to
    // the next waiting writer.
    void pump_locked() {
      while (has_waiters_locked() && !writer) {
        if (front_tag_locked() == kWrite) {
          if (readers == 0) {
            writer = true;
            grant_front_locked();
          }
          return;
        }
        ++readers;
        grant_front_locked();
      }
    }

   protected:
    void lost_grant_locked(int tag) override { release_locked(tag); }
    void waiter_cancelled_locked() override { pump_locked(); }
  };

  template <int Tag>
  class BasicGuard {
   public:
    BasicGuard(BasicGuard&&) noexcept = default;
    BasicGuard& operator=(BasicGuard&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~BasicGuard() { release(); }

   protected:
    explicit BasicGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release() {
      if (auto state = std::move(state_)) {
        rt::detail::WaitCore::Lock lock(*state);
        state->release_locked(Tag);
      }
    }
    std::shared_ptr<State> state_;
  };

  static Task<ReadGuard> read_state(std::shared_ptr<State> state);
  static Task<WriteGuard> write_state(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;

 public:
  class ReadGuard : public BasicGuard<kRead> {
   public:
    const T& operator*() const { return this->state_->value; }
    const T* operator->() const { return std::addressof(this->state_->value); }

   private:
    friend class RwLock;
    explicit ReadGuard(std::shared_ptr<State> state) : BasicGuard<kRead>(std::move(state)) {}
  };

  class WriteGuard : public BasicGuard<kWrite> {
   public:
    T& operator*() const { return this->state_->value; }
    T* operator->() const { return std::addressof(this->state_->value); }

   private:
    friend class RwLock;
    explicit WriteGuard(std::shared_ptr<State> state) : BasicGuard<kWrite>(std::move(state)) {}
  };
};

// ---- template definitions ----------------------------------------------------

template <class T>
JoinHandle<T> Runtime::spawn(Task<T> task) {
  auto state = std::make_shared<detail::JoinState<T>>();
  // When the runtime refuses the task, destroying its frame finishes the handle.
  spawn_erased(detail::run_task(std::move(task), detail::FinishOnExit<T>(state)));
  return JoinHandle<T>(std::move(state));
}

template <class F>
oneshot::Receiver<JobResult<F>> Runtime::spawn_blocking(F f) {
  auto [sender, receiver] = oneshot::channel<JobResult<F>>();
  // A refused job is destroyed with its sender, which closes the channel.
  post_blocking([f = std::move(f), sender = std::move(sender)]() mutable {
    std::move(sender).send(detail::run_job(f));
  });
  return std::move(receiver);
}

template <class F, class R>
Task<std::expected<Value<R>, JobError>> blocking(F f) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) co_return std::unexpected(JobError{"no runtime on this thread"});
  auto receiver = runtime->spawn_blocking(std::move(f));
  std::optional<std::expected<Value<R>, JobError>> result = co_await receiver.recv();
  if (!result) co_return std::unexpected(JobError{"the job was dropped before it ran"});
  co_return std::move(*result);
}

template <class A, class B>
Task<std::variant<Value<A>, Value<B>>> race(Task<A> a, Task<B> b) {
  std::optional<Value<A>> first;
  std::optional<Value<B>> second;
  const std::size_t winner = co_await detail::race_indexed(detail::store_result(std::move(a), first),
                                                           detail::store_result(std::move(b), second));
  if (winner == 0) co_return std::variant<Value<A>, Value<B>>(std::in_place_index<0>, std::move(*first));
  co_return std::variant<Value<A>, Value<B>>(std::in_place_index<1>, std::move(*second));
}

template <class T>
Task<std::optional<Value<T>>> timeout(Duration d, Task<T> task) {
  std::variant<Value<T>, std::monostate> result = co_await race(std::move(task), sleep(d));
  if (result.index() != 0) co_return std::nullopt;
  co_return std::optional<Value<T>>(std::in_place, std::move(std::get<0>(result)));
}

template <class T>
Task<std::optional<Value<T>>> JoinHandle<T>::join_state(std::shared_ptr<detail::JoinState<T>> state) {
  if (!state) co_return std::nullopt;
  auto ready = [&state] { return state->finished(); };
  co_await detail::wait(state, detail::Check(ready));
  std::optional<Value<T>> out;
  {
    detail::WaitCore::Lock lock(*state);
    if constexpr (std::is_copy_constructible_v<Value<T>>) {
      out = state->result;
    } else {
      out = std::move(state->result);
      state->result.reset();
    }
  }
  co_return out;
}

template <class T>
void WatchSender<T>::send(T value) {
  detail::WaitCore::Lock lock(*state_);
  state_->value = std::move(value);
  ++state_->version;
  state_->wake_all_locked();
}

template <class T>
template <class F>
void WatchSender<T>::send_modify(F&& modify) {
  detail::WaitCore::Lock lock(*state_);
  std::forward<F>(modify)(state_->value);
  ++state_->version;
  state_->wake_all_locked();
}

template <class T>
T WatchSender<T>::borrow() const {
  detail::WaitCore::Lock lock(*state_);
  return state_->value;
}

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  detail::WaitCore::Lock lock(*state_);
  return WatchReceiver<T>(state_, state_->version);
}

template <class T>
T WatchReceiver<T>::borrow() const {
  detail::WaitCore::Lock lock(*state_);
  return state_->value;
}

template <class T>
T WatchReceiver<T>::borrow_and_update() {
  detail::WaitCore::Lock lock(*state_);
  seen_ = state_->version;
  return state_->value;
}

template <class T>
bool WatchReceiver<T>::has_changed() const {
  detail::WaitCore::Lock lock(*state_);
  return state_->version != seen_;
}

template <class T>
Task<bool> WatchReceiver<T>::changed() {
  std::shared_ptr<detail::WatchState<T>> state = state_;
  const std::uint64_t seen = seen_;
  auto ready = [&state, seen] { return state->version != seen || state->closed; };
  for (;;) {
    co_await detail::wait(state, detail::Check(ready));
    detail::WaitCore::Lock lock(*state);
    if (state->version != seen) {
      seen_ = state->version;
      co_return true;
    }
    if (state->closed) co_return false;
  }
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  auto closer = std::make_shared<detail::WatchCloser<T>>(state);
  return {WatchSender<T>(state, std::move(closer)), WatchReceiver<T>(state, 0)};
}

namespace oneshot {

template <class T>
void Sender<T>::send(T value) && {
  std::shared_ptr<rt::detail::OneshotState<T>> state = std::move(state_);
  if (!state) return;
  rt::detail::WaitCore::Lock lock(*state);
  state->value.emplace(std::move(value));
  state->sender_gone = true;
  state->wake_all_locked();
}

template <class T>
void Sender<T>::close() {
  std::shared_ptr<rt::detail::OneshotState<T>> state = std::move(state_);
  if (!state) return;
  rt::detail::WaitCore::Lock lock(*state);
  state->sender_gone = true;
  state->wake_all_locked();
}

template <class T>
std::expected<T, TryRecvError> Receiver<T>::try_recv() {
  if (!state_) return std::unexpected(TryRecvError::Closed);
  rt::detail::WaitCore::Lock lock(*state_);
  if (state_->value) {
    std::expected<T, TryRecvError> out(std::in_place, std::move(*state_->value));
    state_->value.reset();
    return out;
  }
  return std::unexpected(state_->sender_gone ? TryRecvError::Closed : TryRecvError::Empty);
}

template <class T>
Task<std::optional<T>> Receiver<T>::recv_state(std::shared_ptr<rt::detail::OneshotState<T>> state) {
  if (!state) co_return std::nullopt;
  auto ready = [&state] { return state->value.has_value() || state->sender_gone; };
  co_await rt::detail::wait(state, rt::detail::Check(ready));
  std::optional<T> out;
  {
    rt::detail::WaitCore::Lock lock(*state);
    out = std::move(state->value);
    state->value.reset();
  }
  co_return out;
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<rt::detail::OneshotState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace oneshot

template <class T>
std::optional<typename Mutex<T>::Guard> Mutex<T>::try_lock() {
  detail::WaitCore::Lock lock(*state_);
  if (!state_->try_acquire_locked()) return std::nullopt;
  return Guard(state_);
}

template <class T>
Task<typename Mutex<T>::Guard> Mutex<T>::lock_state(std::shared_ptr<State> state) {
  auto ready = [&state] { return state->try_acquire_locked(); };
  co_await detail::wait(state, detail::Check(ready));
  co_return Guard(std::move(state));
}

template <class T>
std::optional<typename RwLock<T>::ReadGuard> RwLock<T>::try_read() {
  detail::WaitCore::Lock lock(*state_);
  if (!state_->try_read_locked()) return std::nullopt;
  return ReadGuard(state_);
}

template <class T>
Task<typename RwLock<T>::ReadGuard> RwLock<T>::read_state(std::shared_ptr<State> state) {
  auto ready = [&state] { return state->try_read_locked(); };
  co_await detail::wait(state, detail::Check(ready), kRead);
  co_return ReadGuard(std::move(state));
}

template <class T>
Task<typename RwLock<T>::WriteGuard> RwLock<T>::write_state(std::shared_ptr<State> state) {
  auto ready = [&state] { return state->try_write_locked(); };
  co_await detail::wait(state, detail::Check(ready), kWrite);
  co_return WriteGuard(std::move(state));
}

}  // namespace infra::rt
