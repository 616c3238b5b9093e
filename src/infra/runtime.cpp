#include "infra/runtime.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cxxabi.h>
#ifdef __linux__
#include <pthread.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <unordered_map>

#include "infra/log.hpp"

namespace infra::rt {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr log::Target kLog{"tollgate::infra::runtime"};

thread_local Runtime* tls_runtime = nullptr;
thread_local detail::RuntimeCore* tls_core = nullptr;

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && demangled != nullptr) ? demangled : type.name();
  std::free(demangled);  // NOLINT: allocated by the demangler
  return out;
}

// Only the exception's type and error code are logged: its text may carry
// anything, credentials included.
void log_exception(std::string_view message, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    kLog.error(message, {{"exception", type_name(typeid(e))},
                         {"category", e.code().category().name()},
                         {"code", e.code().value()}});
  } catch (const std::exception& e) {
    kLog.error(message, {{"exception", type_name(typeid(e))}});
  } catch (...) {
    kLog.error(message, {{"exception", "unknown"}});
  }
}

}  // namespace

namespace detail {

using Handler = std::move_only_function<void(error_code)>;

// Waits suspended on behalf of one runtime's coroutines, so that shutdown can
// destroy them while the runtime's executors still exist.
class Registry {
 public:
  void add(const std::shared_ptr<WaitNode>& node) {
    std::lock_guard lock(mutex_);
    nodes_.emplace(node.get(), node);
  }
  void remove(WaitNode* node) {
    std::lock_guard lock(mutex_);
    nodes_.erase(node);
  }
  std::vector<std::weak_ptr<WaitNode>> take_all() {
    std::lock_guard lock(mutex_);
    std::vector<std::weak_ptr<WaitNode>> out;
    out.reserve(nodes_.size());
    for (auto& [key, node] : nodes_) out.push_back(std::move(node));
    nodes_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<WaitNode*, std::weak_ptr<WaitNode>> nodes_;
};

struct WaitNode {
  Handler handler;
  Executor executor;
  int tag = 0;
  error_code result;
  bool linked = false;
  std::list<std::shared_ptr<WaitNode>>::iterator position;
  std::weak_ptr<WaitCore> core;
  std::shared_ptr<Registry> registry;
};

struct WaitAccess {
  static void link(WaitCore& core, const std::shared_ptr<WaitNode>& node) {
    node->position = core.waiters_.insert(core.waiters_.end(), node);
    node->linked = true;
  }
  static void unlink(WaitCore& core, WaitNode& node) {
    core.waiters_.erase(node.position);
    node.linked = false;
    if (node.registry) node.registry->remove(&node);
  }
  // Takes `node` out of the queue; it resumes with `result` once the Lock is released.
  static void resume(WaitCore& core, std::shared_ptr<WaitNode> node, error_code result) {
    if (node->linked) unlink(core, *node);
    node->result = result;
    core.pending_.push_back(std::move(node));
  }
  static std::vector<std::shared_ptr<WaitNode>> take_pending(WaitCore& core) {
    return std::exchange(core.pending_, {});
  }
  static std::mutex& mutex(WaitCore& core) { return core.mutex_; }
  static void lost_grant(WaitCore& core, int tag) { core.lost_grant_locked(tag); }
  static void cancelled(WaitCore& core) { core.waiter_cancelled_locked(); }
};

namespace {

// Rides with a successful resumption: if the runtime destroys it unrun, the
// wait's owner gets back what was reserved for it (a lock, for instance).
class GrantToken {
 public:
  GrantToken(std::shared_ptr<WaitCore> core, int tag) : core_(std::move(core)), tag_(tag) {}
  GrantToken(GrantToken&& other) noexcept : core_(std::move(other.core_)), tag_(other.tag_) {}
  GrantToken& operator=(GrantToken&&) = delete;
  ~GrantToken() {
    if (!core_) return;
    WaitCore::Lock lock(*core_);
    WaitAccess::lost_grant(*core_, tag_);
  }
  void consumed() { core_.reset(); }

 private:
  std::shared_ptr<WaitCore> core_;
  int tag_;
};

void deliver(WaitCore& core, std::shared_ptr<WaitNode> node) {
  Executor executor = std::move(node->executor);
  if (node->result) {
    asio::post(executor, [handler = std::move(node->handler), result = node->result]() mutable {
      handler(result);
    });
    return;
  }
  GrantToken token(core.shared_from_this(), node->tag);
  asio::post(executor, [handler = std::move(node->handler), token = std::move(token)]() mutable {
    token.consumed();
    handler(error_code{});
  });
}

struct CancelWait {
  std::weak_ptr<WaitCore> core;
  std::weak_ptr<WaitNode> node;

  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    std::shared_ptr<WaitCore> c = core.lock();
    std::shared_ptr<WaitNode> n = node.lock();
    if (!c || !n) return;
    WaitCore::Lock lock(*c);
    // Already resumed (granted or woken): that resumption stands, and the
    // coroutine stops at its next wait instead.
    if (!n->linked) return;
    WaitAccess::resume(*c, n, asio::error::operation_aborted);
    WaitAccess::cancelled(*c);
  }
};

// Returns the handlers of every wait this runtime still has queued, taken out
// of their queues.
std::vector<Handler> take_registered(Registry& registry) {
  std::vector<Handler> handlers;
  for (std::weak_ptr<WaitNode>& weak : registry.take_all()) {
    std::shared_ptr<WaitNode> node = weak.lock();
    if (!node) continue;
    std::shared_ptr<WaitCore> core = node->core.lock();
    if (!core) continue;
    std::lock_guard lock(WaitAccess::mutex(*core));
    if (!node->linked) continue;
    WaitAccess::unlink(*core, *node);
    handlers.push_back(std::move(node->handler));
  }
  return handlers;
}

}  // namespace

WaitCore::WaitCore() = default;

WaitCore::~WaitCore() {
  // A queue can only die with waits in it when their coroutines are being
  // torn down; forget them here.
  for (const std::shared_ptr<WaitNode>& node : waiters_) {
    node->linked = false;
    if (node->registry) node->registry->remove(node.get());
  }
}

WaitCore::Lock::Lock(WaitCore& core) : core_(core) { core_.mutex_.lock(); }

WaitCore::Lock::~Lock() {
  std::vector<std::shared_ptr<WaitNode>> resumed = std::exchange(core_.pending_, {});
  if (resumed.empty()) {
    core_.mutex_.unlock();
    return;
  }
  // Keep the core alive while posting: a resumed coroutine may drop it.
  std::shared_ptr<WaitCore> keep = core_.shared_from_this();
  core_.mutex_.unlock();
  for (std::shared_ptr<WaitNode>& node : resumed) deliver(*keep, std::move(node));
}

bool WaitCore::has_waiters_locked() const { return !waiters_.empty(); }

int WaitCore::front_tag_locked() const { return waiters_.front()->tag; }

void WaitCore::wake_all_locked() {
  while (!waiters_.empty()) WaitAccess::resume(*this, waiters_.front(), error_code{});
}

void WaitCore::grant_front_locked() {
  if (!waiters_.empty()) WaitAccess::resume(*this, waiters_.front(), error_code{});
}

void WaitCore::lost_grant_locked(int) {}

void WaitCore::waiter_cancelled_locked() {}

namespace {

std::shared_ptr<Registry> current_registry();

template <class H>
void enqueue(const std::shared_ptr<WaitCore>& core, Check ready, int tag, H handler) {
  auto node = std::make_shared<WaitNode>();
  node->executor = asio::get_associated_executor(handler);
  node->tag = tag;
  node->core = core;
  auto slot = asio::get_associated_cancellation_slot(handler);
  node->handler = std::move(handler);
  // The slot is only emitted on this coroutine's strand, which is running this
  // initiation, so installing the handler before queueing races with nothing.
  if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{core, node});

  WaitCore::Lock lock(*core);
  if (ready()) {
    WaitAccess::resume(*core, node, error_code{});
    return;
  }
  WaitAccess::link(*core, node);
  node->registry = current_registry();
  if (node->registry) node->registry->add(node);
}

}  // namespace

Task<void> wait(std::shared_ptr<WaitCore> core, Check ready, int tag) {
  {
    WaitCore::Lock lock(*core);
    if (ready()) co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [&core, ready, tag](auto handler) { enqueue(core, ready, tag, std::move(handler)); },
      asio::use_awaitable);
  // Woken or granted just as the task lost a race: the race has already gone
  // to the other side, so whatever this wait was given (a value, a change, a
  // lock) goes back to the channel or lock instead of to a caller that will
  // never see it.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (throws && state.cancelled() != asio::cancellation_type::none) {
    {
      WaitCore::Lock lock(*core);
      WaitAccess::lost_grant(*core, tag);
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

Task<std::size_t> race_indexed(Task<void> first, Task<void> second) {
  Executor executor = co_await asio::this_coro::executor;
  auto [order, first_error, second_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(first), asio::deferred),
          asio::co_spawn(executor, std::move(second), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::size_t winner = order[0];
  const std::exception_ptr& error = winner == 0 ? first_error : second_error;
  if (error) std::rethrow_exception(error);
  co_return winner;
}

// ---- pools -------------------------------------------------------------------

struct RuntimeCore {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  RuntimeCore(unsigned worker_count, unsigned blocking_count)
      : workers(static_cast<int>(worker_count)),
        blocking(static_cast<int>(blocking_count)),
        worker_work(workers.get_executor()),
        blocking_work(blocking.get_executor()) {}

  ~RuntimeCore() {
    // Threads are joined and queued waits destroyed by now. Queued blocking
    // jobs go first: dropping them closes channels tasks may hold.
    blocking_work.reset();
    worker_work.reset();
  }

  void start(Runtime* runtime, unsigned worker_count, unsigned blocking_count) {
    try {
      for (unsigned i = 0; i < worker_count; ++i) {
        threads.emplace_back(run_thread, runtime, this, std::ref(workers), "qv-worker");
      }
      for (unsigned i = 0; i < blocking_count; ++i) {
        threads.emplace_back(run_thread, runtime, this, std::ref(blocking), "qv-blocking");
      }
    } catch (...) {
      stop();
      join_and_drain();
      throw;
    }
  }

  // Never blocks: a worker may call it while another thread is joining.
  void stop() {
    if (stopped.exchange(true)) return;
    worker_work.reset();
    blocking_work.reset();
    workers.stop();
    blocking.stop();
  }

  bool on_own_thread() const { return tls_core == this; }

  void join_and_drain() {
    std::lock_guard lock(stop_mutex);
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    threads.clear();
    // Destroying a queued wait's handler posts its coroutine's teardown to the
    // (stopped) executor; the io_contexts destroy those when they go.
    for (;;) {
      std::vector<detail::Handler> handlers = take_registered(*registry);
      if (handlers.empty()) break;
    }
  }

  static void run_thread(Runtime* runtime, RuntimeCore* core, asio::io_context& context,
                         const char* name) {
    tls_runtime = runtime;
    tls_core = core;
#ifdef __linux__
    pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
    for (;;) {
      try {
        context.run();
        break;
      } catch (...) {
        // Only a completion handler outside this runtime's control (such as
        // asio::detached) can throw here; keep the thread serving.
        log_exception("runtime handler threw", std::current_exception());
      }
    }
    tls_runtime = nullptr;
    tls_core = nullptr;
  }

  // The blocking pool is declared last so it is destroyed first.
  asio::io_context workers;
  asio::io_context blocking;
  std::optional<Guard> worker_work;
  std::optional<Guard> blocking_work;
  std::vector<std::thread> threads;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::atomic<bool> stopped{false};
  std::mutex stop_mutex;
};

namespace {
std::shared_ptr<Registry> current_registry() {
  return tls_core != nullptr ? tls_core->registry : nullptr;
}
}  // namespace

}  // namespace detail

// ---- Runtime -----------------------------------------------------------------

std::expected<std::shared_ptr<Runtime>, std::string> Runtime::build(Options options) {
  try {
    return std::shared_ptr<Runtime>(new Runtime(options), Release{});
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot start the runtime: ") + e.what());
  }
}

Runtime::Runtime(Options options) {
  unsigned workers = options.workers;
  if (workers == 0) workers = std::max(2U, std::thread::hardware_concurrency());
  const unsigned blocking = std::max(1U, options.blocking_threads);
  core_ = std::make_unique<detail::RuntimeCore>(workers, blocking);
  core_->start(this, workers, blocking);
  kLog.debug("runtime.started", {{"workers", workers}, {"blocking_threads", blocking}});
}

void Runtime::Release::operator()(Runtime* runtime) const {
  if (runtime->core_ && runtime->core_->on_own_thread()) {
    // The last reference went away inside a handler on one of our threads,
    // which cannot join itself. Stop now; the pools' other threads may still
    // be running and reach this runtime through `current()`, so it lives
    // until a thread of its own has joined them all.
    runtime->core_->stop();
    try {
      std::thread([runtime] { delete runtime; }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the stopped runtime is left to the process's end
      // rather than destroyed under its own threads.
      kLog.error("runtime.release_failed");
    }
    return;
  }
  delete runtime;
}

Runtime::~Runtime() {
  if (!core_) return;
  core_->stop();
  core_->join_and_drain();
  core_.reset();
}

Executor Runtime::executor() { return asio::make_strand(core_->workers.get_executor()); }

Executor Runtime::blocking_executor() { return core_->blocking.get_executor(); }

Runtime* Runtime::current() { return tls_runtime; }

Runtime::Enter::Enter(Runtime& rt) : previous_(tls_runtime) { tls_runtime = &rt; }

Runtime::Enter::~Enter() { tls_runtime = previous_; }

void Runtime::shutdown() {
  core_->stop();
  // On one of our own threads the destructor finishes the job.
  if (!core_->on_own_thread()) core_->join_and_drain();
}

bool Runtime::spawn_erased(Task<void> task) {
  if (core_->stopped.load()) return false;
  asio::co_spawn(executor(), std::move(task), [](std::exception_ptr error) {
    if (error) log_exception("task ended by an exception", error);
  });
  return true;
}

bool Runtime::post_blocking(std::move_only_function<void()> job) {
  if (core_->stopped.load()) return false;
  asio::post(core_->blocking.get_executor(), std::move(job));
  return true;
}

// ---- time --------------------------------------------------------------------

Task<void> sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace infra::rt
