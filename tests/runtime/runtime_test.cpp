// The runtime's properties that the rest of the window process relies on:
// races abandon the loser at its next wait, watch receivers see the newest
// value, blocking jobs stay off the workers, handles and channels answer
// without waiting, and the locks stay exclusive and live under contention and
// cancellation.
#include "infra/runtime.hpp"

#include <gtest/gtest.h>

#include "support/block_on.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rt = infra::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Generous bound for "did not hang"; nothing here measures speed.
constexpr auto kHang = 60s;

std::shared_ptr<rt::Runtime> make_runtime(unsigned workers = 2, unsigned blocking = 2) {
  return testsupport::make_runtime(workers, blocking);
}

// Runs `task` on the runtime and waits for it on the test thread.
template <class T>
rt::Value<T> block_on(rt::Runtime& runtime, rt::Task<T> task) {
  return testsupport::block_on(runtime, std::move(task), kHang);
}

// Polls like the GUI does once per frame, until the value is there.
template <class T>
std::expected<T, rt::oneshot::TryRecvError> poll_until_ready(rt::oneshot::Receiver<T>& receiver) {
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  for (;;) {
    auto got = receiver.try_recv();
    if (got || got.error() == rt::oneshot::TryRecvError::Closed) return got;
    if (std::chrono::steady_clock::now() > give_up) return got;
    std::this_thread::sleep_for(1ms);
  }
}

// The ids of every worker thread: each of `workers` handlers blocks until all
// of them are running, so each runs on a different worker.
std::set<std::thread::id> worker_ids(rt::Runtime& runtime, unsigned workers) {
  std::latch all_running(workers);
  std::mutex mutex;
  std::set<std::thread::id> ids;
  std::latch recorded(workers);
  for (unsigned i = 0; i < workers; ++i) {
    asio::post(runtime.executor(), [&] {
      all_running.arrive_and_wait();
      {
        std::lock_guard lock(mutex);
        ids.insert(std::this_thread::get_id());
      }
      recorded.count_down();
    });
  }
  recorded.wait();
  return ids;
}

// Sets a flag when destroyed: shows that a coroutine frame unwound.
struct SetOnExit {
  std::atomic<bool>* flag;
  ~SetOnExit() { flag->store(true); }
};

rt::Task<void> forever(std::atomic<bool>* unwound, rt::oneshot::Sender<int> waiting = {}) {
  SetOnExit exit{unwound};
  auto [tx, rx] = rt::watch(0);
  std::move(waiting).send(1);
  co_await rx.changed();  // the sender lives in this frame: never changes
  ADD_FAILURE() << "a wait that cannot end ended";
}

}  // namespace

// ---- races -------------------------------------------------------------------

namespace {

struct RaceLog {
  std::atomic<int> loser_step{0};
  std::atomic<bool> loser_unwound{false};
};

// Reaches step 1, lets the winner go, then waits for something that never comes.
rt::Task<int> loser(RaceLog* log, rt::oneshot::Sender<bool> reached) {
  SetOnExit exit{&log->loser_unwound};
  log->loser_step = 1;
  std::move(reached).send(true);
  co_await rt::sleep(1h);
  log->loser_step = 2;
  co_return 2;
}

rt::Task<std::string> winner(rt::oneshot::Receiver<bool> loser_reached) {
  co_await loser_reached.recv();
  co_return "won";
}

rt::Task<void> woken_loser(RaceLog* log, rt::WatchReceiver<int> rx) {
  SetOnExit exit{&log->loser_unwound};
  co_await rx.changed();
  log->loser_step = 1;
  co_await rt::sleep(0ms);  // the next wait: cancelled by now or soon after
  co_await rt::sleep(1h);
  log->loser_step = 2;
}

rt::Task<void> wake_and_win(rt::WatchSender<int> tx) {
  tx.send(1);  // resumes the loser, then finishes first
  co_return;
}

rt::Task<void> throws_now() {
  throw std::runtime_error("winner failed");
  co_return;
}

}  // namespace

TEST(Race, LoserStopsAtItsWaitAndKeepsWhatItDid) {
  RaceLog log;
  auto runtime = make_runtime();
  auto [reached_tx, reached_rx] = rt::oneshot::channel<bool>();
  auto result = block_on(*runtime, rt::race(loser(&log, std::move(reached_tx)), winner(std::move(reached_rx))));
  ASSERT_EQ(result.index(), 1U);
  EXPECT_EQ(std::get<1>(result), "won");
  EXPECT_EQ(log.loser_step.load(), 1);  // its work before the wait stands
  EXPECT_TRUE(log.loser_unwound.load());  // and it unwound before race returned
}

TEST(Race, LoserWokenAsTheWinnerFinishesStopsAtItsNextWait) {
  for (int round = 0; round < 200; ++round) {
    RaceLog log;
    auto runtime = make_runtime();
    auto [tx, rx] = rt::watch(0);
    auto result = block_on(*runtime, rt::race(woken_loser(&log, rx), wake_and_win(tx)));
    EXPECT_EQ(result.index(), 1U);
    EXPECT_NE(log.loser_step.load(), 2);
    EXPECT_TRUE(log.loser_unwound.load());
  }
}

TEST(Race, NestedRaceCancelsBothInnerTasks) {
  std::atomic<bool> first_unwound{false};
  std::atomic<bool> second_unwound{false};
  auto runtime = make_runtime();
  auto result = block_on(*runtime, rt::race(rt::race(forever(&first_unwound), forever(&second_unwound)),
                                            rt::sleep(1ms)));
  EXPECT_EQ(result.index(), 1U);
  EXPECT_TRUE(first_unwound.load());
  EXPECT_TRUE(second_unwound.load());
}

TEST(Race, WinnersExceptionReachesTheCaller) {
  std::atomic<bool> unwound{false};
  auto runtime = make_runtime();
  EXPECT_THROW(block_on(*runtime, rt::race(throws_now(), forever(&unwound))), std::runtime_error);
  EXPECT_TRUE(unwound.load());
}

namespace {

// Finishes (after a first wait, so its completion is not deferred) by sending:
// the race is decided while the receiver's wake-up is still queued.
rt::Task<void> send_then_finish(rt::oneshot::Sender<int> tx) {
  co_await rt::sleep(0ms);
  std::move(tx).send(7);
}

rt::Task<void> publish_then_finish(rt::WatchSender<int> tx) {
  co_await rt::sleep(0ms);
  tx.send(7);
}

}  // namespace

// A receiver woken just as it loses a race leaves the value or the change it
// was woken for in the channel: nothing is taken that the caller never gets.
TEST(Race, LoserWokenByAValueLeavesItInTheChannel) {
  auto runtime = make_runtime();
  for (int round = 0; round < 100; ++round) {
    auto [tx, rx] = rt::oneshot::channel<int>();
    auto result = block_on(*runtime, rt::race(rx.recv(), send_then_finish(std::move(tx))));
    if (result.index() == 0) {
      ASSERT_EQ(std::get<0>(result), std::optional<int>(7));
    } else {
      ASSERT_EQ(rx.try_recv(), 7) << "round " << round << ": the loser took the value";
    }
  }
  for (int round = 0; round < 100; ++round) {
    auto [tx, rx] = rt::watch(0);
    auto result = block_on(*runtime, rt::race(rx.changed(), publish_then_finish(tx)));
    if (result.index() == 0) {
      ASSERT_TRUE(std::get<0>(result));
    } else {
      ASSERT_TRUE(rx.has_changed()) << "round " << round << ": the loser marked the change seen";
    }
  }
}

TEST(Timeout, ValueWhenInTimeNulloptWhenNot) {
  std::atomic<bool> unwound{false};
  auto runtime = make_runtime();
  auto quick = []() -> rt::Task<int> { co_return 7; };
  EXPECT_EQ(block_on(*runtime, rt::timeout(1h, quick())), std::optional<int>(7));
  EXPECT_EQ(block_on(*runtime, rt::timeout(1ms, forever(&unwound))), std::nullopt);
  EXPECT_TRUE(unwound.load());
  auto done = block_on(*runtime, rt::timeout(1h, rt::sleep(0ms)));
  EXPECT_TRUE(done.has_value());
}

TEST(Sleep, NeverEndsBeforeItsDeadline) {
  auto runtime = make_runtime();
  const auto deadline = rt::Clock::now() + 5ms;
  block_on(*runtime, rt::sleep_until(deadline));
  EXPECT_GE(rt::Clock::now(), deadline);
  const auto start = rt::Clock::now();
  block_on(*runtime, rt::sleep(5ms));
  EXPECT_GE(rt::Clock::now() - start, 5ms);
}

// ---- watch channel -------------------------------------------------------------

namespace {

// Follows the channel to its end; returns the last value it saw.
rt::Task<int> follow(rt::WatchReceiver<int> rx, std::atomic<int>* started) {
  int last = rx.borrow_and_update();
  started->fetch_add(1);
  while (co_await rx.changed()) last = rx.borrow_and_update();
  co_return last;
}

}  // namespace

TEST(Watch, EveryReceiverSeesTheLatestValueAndTheEnd) {
  constexpr int kReceivers = 8;
  constexpr int kValues = 2000;
  std::atomic<int> started{0};
  auto runtime = make_runtime(4);
  auto [tx, rx] = rt::watch(0);
  std::vector<rt::JoinHandle<int>> followers;
  for (int i = 0; i < kReceivers; ++i) followers.push_back(runtime->spawn(follow(rx, &started)));
  for (int v = 1; v <= kValues; ++v) tx.send(v);
  { auto gone = std::move(tx); }  // the sender goes away: every follower ends
  for (auto& follower : followers) {
    EXPECT_EQ(block_on(*runtime, follower.join()), std::optional<int>(kValues));
    EXPECT_TRUE(follower.is_finished());
  }
}

namespace {

// Runs after everything queued before it on `strand` has run to its next wait.
void await_strand_drained(rt::Executor strand) {
  auto [probe_tx, probe_rx] = rt::oneshot::channel<int>();
  asio::co_spawn(strand, [](rt::oneshot::Sender<int> probe) -> rt::Task<void> {
    std::move(probe).send(1);
    co_return;
  }(std::move(probe_tx)), asio::detached);
  ASSERT_EQ(poll_until_ready(probe_rx), 1);
}

rt::Task<void> wait_twice(rt::WatchReceiver<std::string> rx, rt::oneshot::Sender<std::string> first,
                          rt::oneshot::Sender<bool> second) {
  const bool changed = co_await rx.changed();
  if (changed) std::move(first).send(rx.borrow());
  const bool changed_again = co_await rx.changed();
  std::move(second).send(changed_again);
}

}  // namespace

TEST(Watch, EveryWaitingReceiverWakesOnAChangeAndOnTheEnd) {
  constexpr int kReceivers = 6;
  auto runtime = make_runtime(3);
  auto [tx, rx] = rt::watch(std::string("a"));
  auto strand = runtime->executor();
  std::vector<rt::oneshot::Receiver<std::string>> firsts;
  std::vector<rt::oneshot::Receiver<bool>> seconds;
  for (int i = 0; i < kReceivers; ++i) {
    auto [first_tx, first_rx] = rt::oneshot::channel<std::string>();
    auto [second_tx, second_rx] = rt::oneshot::channel<bool>();
    firsts.push_back(std::move(first_rx));
    seconds.push_back(std::move(second_rx));
    asio::co_spawn(strand, wait_twice(tx.subscribe(), std::move(first_tx), std::move(second_tx)),
                   asio::detached);
  }
  await_strand_drained(strand);  // all of them wait in changed()
  tx.send_modify([](std::string& s) { s += "b"; });
  for (auto& first : firsts) EXPECT_EQ(poll_until_ready(first), std::string("ab"));
  await_strand_drained(strand);  // all of them wait again
  { auto gone = std::move(tx); }
  for (auto& second : seconds) EXPECT_EQ(poll_until_ready(second), false);
}

TEST(Watch, ReadsWithoutWaiting) {
  auto [tx, rx] = rt::watch(1);
  EXPECT_FALSE(rx.has_changed());
  tx.send(2);
  auto copy = rx;
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 2);           // borrow leaves it unseen
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 2);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed());     // each copy remembers its own
  auto late = tx.subscribe();          // starts at the current value
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow(), 2);
  EXPECT_EQ(tx.borrow(), 2);
}

TEST(Watch, ChangedIsFalseOnlyOnceTheSenderIsGoneAndAllIsSeen) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::watch(0);
  auto second_sender = tx;
  tx.send(5);
  { auto gone = std::move(tx); }
  // A copy of the sender still holds the channel open, and 5 is unseen.
  EXPECT_TRUE(block_on(*runtime, rx.changed()));
  EXPECT_EQ(rx.borrow(), 5);
  second_sender.send(6);
  { auto gone = std::move(second_sender); }
  EXPECT_TRUE(block_on(*runtime, rx.changed()));  // 6 was sent before the end
  EXPECT_EQ(rx.borrow(), 6);
  EXPECT_FALSE(block_on(*runtime, rx.changed()));
  EXPECT_FALSE(block_on(*runtime, rx.changed()));
}

TEST(Watch, CancelledWaitLeavesTheReceiverUsable) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::watch(0);
  EXPECT_EQ(block_on(*runtime, rt::timeout(1ms, rx.changed())), std::nullopt);
  tx.send(1);
  EXPECT_EQ(block_on(*runtime, rt::timeout(1h, rx.changed())), std::optional<bool>(true));
  EXPECT_EQ(rx.borrow(), 1);
}

// ---- one-shot channel ----------------------------------------------------------

TEST(Oneshot, TellsNotYetFromSenderGone) {
  {
    auto [tx, rx] = rt::oneshot::channel<std::unique_ptr<int>>();
    EXPECT_EQ(rx.try_recv().error(), rt::oneshot::TryRecvError::Empty);
    std::move(tx).send(std::make_unique<int>(4));
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, 4);
    EXPECT_EQ(rx.try_recv().error(), rt::oneshot::TryRecvError::Closed);  // already taken
  }
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error(), rt::oneshot::TryRecvError::Closed);
  }
  {
    rt::oneshot::Receiver<int> unconnected;
    EXPECT_EQ(unconnected.try_recv().error(), rt::oneshot::TryRecvError::Closed);
  }
}

TEST(Oneshot, RecvGetsTheValueOrNothingWhenTheSenderIsGone) {
  auto runtime = make_runtime();
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    std::thread sender([tx = std::move(tx)]() mutable { std::move(tx).send(9); });
    EXPECT_EQ(block_on(*runtime, rx.recv()), std::optional<int>(9));
    sender.join();
  }
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    EXPECT_EQ(block_on(*runtime, rx.recv()), std::nullopt);
    dropper.join();
  }
}

// ---- blocking jobs -------------------------------------------------------------

namespace {

struct Threads {
  std::thread::id job;
  std::thread::id before;
  std::thread::id after;
};

rt::Task<Threads> where_things_run() {
  Threads t;
  t.before = std::this_thread::get_id();
  auto job = co_await rt::blocking([] { return std::this_thread::get_id(); });
  t.job = job.value();
  t.after = std::this_thread::get_id();
  co_return t;
}

}  // namespace

TEST(Blocking, NeverRunsOnAWorkerAndResumesOnOne) {
  constexpr unsigned kWorkers = 2;
  auto runtime = make_runtime(kWorkers, 3);
  const std::set<std::thread::id> workers = worker_ids(*runtime, kWorkers);
  ASSERT_EQ(workers.size(), kWorkers);
  for (int i = 0; i < 50; ++i) {
    Threads t = block_on(*runtime, where_things_run());
    EXPECT_TRUE(workers.contains(t.before));
    EXPECT_FALSE(workers.contains(t.job));
    EXPECT_TRUE(workers.contains(t.after));
  }
  auto rx = runtime->spawn_blocking([] { return std::this_thread::get_id(); });
  auto id = poll_until_ready(rx);
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(workers.contains(id->value()));
  EXPECT_NE(id->value(), std::this_thread::get_id());
}

TEST(Blocking, AnAbnormalEndIsAnErrorValue) {
  auto runtime = make_runtime();
  auto thrown = block_on(*runtime, rt::blocking([]() -> int { throw std::runtime_error("disk on fire"); }));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message, "disk on fire");
  auto odd = block_on(*runtime, rt::blocking([] { throw 42; }));
  ASSERT_FALSE(odd.has_value());
  EXPECT_FALSE(odd.error().message.empty());
  auto rx = runtime->spawn_blocking([] { throw std::logic_error("no"); });
  auto polled = poll_until_ready(rx);
  ASSERT_TRUE(polled.has_value());
  ASSERT_FALSE(polled->has_value());
  EXPECT_EQ(polled->error().message, "no");
}

TEST(Blocking, MoveOnlyJobsAndResults) {
  auto runtime = make_runtime();
  auto owned = std::make_unique<int>(3);
  auto result = block_on(*runtime, rt::blocking([p = std::move(owned)]() mutable { return std::move(p); }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(**result, 3);
  auto unit = block_on(*runtime, rt::blocking([] {}));
  EXPECT_TRUE(unit.has_value());
}

TEST(Blocking, AbandonedWaitLetsTheJobRunToItsEnd) {
  auto runtime = make_runtime();
  auto release = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  auto job = [gate = release->get_future().share(), ended] {
    gate.wait();
    ended->set_value();
    return 1;
  };
  EXPECT_FALSE(block_on(*runtime, rt::timeout(1ms, rt::blocking(std::move(job)))).has_value());
  release->set_value();
  EXPECT_EQ(ended->get_future().wait_for(kHang), std::future_status::ready);
}

TEST(Blocking, OutsideTheRuntimeIsAnError) {
  asio::io_context foreign;
  std::optional<std::expected<int, rt::JobError>> result;
  asio::co_spawn(foreign, [](std::optional<std::expected<int, rt::JobError>>* out) -> rt::Task<void> {
    *out = co_await rt::blocking([] { return 1; });
  }(&result), asio::detached);
  foreign.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

// ---- tasks and handles -----------------------------------------------------------

TEST(Spawn, HandleTellsFinishedWithoutWaiting) {
  auto runtime = make_runtime();
  auto [gate_tx, gate_rx] = rt::oneshot::channel<int>();
  auto handle = runtime->spawn([](rt::oneshot::Receiver<int> gate) -> rt::Task<int> {
    auto v = co_await gate.recv();
    co_return v.value_or(-1) * 2;
  }(std::move(gate_rx)));
  EXPECT_FALSE(handle.is_finished());
  std::move(gate_tx).send(21);
  EXPECT_EQ(block_on(*runtime, handle.join()), std::optional<int>(42));
  EXPECT_TRUE(handle.is_finished());
  auto again = handle;  // copies share the task and a copyable result
  EXPECT_EQ(block_on(*runtime, again.join()), std::optional<int>(42));
  EXPECT_TRUE(rt::JoinHandle<void>().is_finished());

  // A result that cannot be copied goes to the first join.
  auto owner = runtime->spawn([]() -> rt::Task<std::unique_ptr<int>> { co_return std::make_unique<int>(5); }());
  auto copy = owner;
  auto taken = block_on(*runtime, owner.join());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(**taken, 5);
  EXPECT_FALSE(block_on(*runtime, copy.join()).has_value());
}

TEST(Spawn, DroppingTheHandleLeavesTheTaskRunning) {
  auto runtime = make_runtime();
  auto [gate_tx, gate_rx] = rt::oneshot::channel<int>();
  auto [done_tx, done_rx] = rt::oneshot::channel<int>();
  {
    auto dropped = runtime->spawn([](rt::oneshot::Receiver<int> gate, rt::oneshot::Sender<int> done) -> rt::Task<void> {
      auto v = co_await gate.recv();
      std::move(done).send(v.value_or(-1) + 1);
    }(std::move(gate_rx), std::move(done_tx)));
  }
  std::move(gate_tx).send(1);
  EXPECT_EQ(poll_until_ready(done_rx), 2);
}

TEST(Spawn, AThrowingTaskEndsItsHandleNotTheProcess) {
  auto runtime = make_runtime();
  auto handle = runtime->spawn([]() -> rt::Task<int> {
    co_await rt::sleep(0ms);
    throw std::runtime_error("task failed with a secret in its text");
    co_return 1;
  }());
  EXPECT_EQ(block_on(*runtime, handle.join()), std::nullopt);
  EXPECT_TRUE(handle.is_finished());
  // The runtime keeps serving.
  EXPECT_EQ(block_on(*runtime, rt::timeout(1h, rt::sleep(0ms))).has_value(), true);
}

TEST(Spawn, CurrentRuntimeOnItsThreadsAndInsideEnter) {
  auto runtime = make_runtime();
  EXPECT_EQ(rt::Runtime::current(), nullptr);
  {
    rt::Runtime::Enter enter(*runtime);
    EXPECT_EQ(rt::Runtime::current(), runtime.get());
  }
  EXPECT_EQ(rt::Runtime::current(), nullptr);
  auto on_worker = block_on(*runtime, []() -> rt::Task<rt::Runtime*> { co_return rt::Runtime::current(); }());
  EXPECT_EQ(on_worker, runtime.get());
  auto on_blocking = block_on(*runtime, rt::blocking([] { return rt::Runtime::current(); }));
  EXPECT_EQ(on_blocking.value(), runtime.get());
}

TEST(Shutdown, SuspendedTasksAreDestroyedAndNewWorkRefused) {
  std::atomic<bool> unwound{false};
  std::atomic<bool> lock_waiter_unwound{false};
  rt::JoinHandle<void> stuck;
  auto mutex = std::make_shared<rt::Mutex<int>>();
  std::optional<rt::Mutex<int>::Guard> held = mutex->try_lock();
  ASSERT_TRUE(held.has_value());
  {
    auto runtime = make_runtime();
    auto [first_tx, first_rx] = rt::oneshot::channel<int>();
    auto [second_tx, second_rx] = rt::oneshot::channel<int>();
    stuck = runtime->spawn(forever(&unwound, std::move(first_tx)));
    runtime->spawn([](std::shared_ptr<rt::Mutex<int>> m, std::atomic<bool>* flag,
                      rt::oneshot::Sender<int> waiting) -> rt::Task<void> {
      SetOnExit exit{flag};
      std::move(waiting).send(1);
      auto guard = co_await m->lock();
    }(mutex, &lock_waiter_unwound, std::move(second_tx)));
    // Each sends just before its wait; shutdown joins the threads, so both
    // are suspended in their waits by the time it returns.
    ASSERT_EQ(poll_until_ready(first_rx), 1);
    ASSERT_EQ(poll_until_ready(second_rx), 1);
    runtime->shutdown();
    EXPECT_TRUE(runtime->spawn(rt::sleep(0ms)).is_finished());
    auto refused = runtime->spawn_blocking([] { return 1; });
    EXPECT_EQ(refused.try_recv().error(), rt::oneshot::TryRecvError::Closed);
  }
  EXPECT_TRUE(unwound.load());
  EXPECT_TRUE(lock_waiter_unwound.load());
  EXPECT_TRUE(stuck.is_finished());
  held.reset();
  EXPECT_TRUE(mutex->try_lock().has_value());  // the destroyed waiter left nothing behind
}

// The last reference goes away on one of the runtime's own threads while
// another of its threads is still busy: that thread finds the runtime intact
// through `current()`, stopped and refusing work, never freed memory (the
// sanitizer build reports any such use).
TEST(Shutdown, ReleasedOnItsOwnThreadWhileAnotherStillUsesIt) {
  struct Seen {
    bool current = false;
    bool spawn_refused = false;
    bool blocking_refused = false;
  };
  auto released = std::make_shared<std::promise<void>>();
  auto seen = std::make_shared<std::promise<Seen>>();
  auto seen_future = seen->get_future();
  auto runtime = make_runtime(2, 2);
  std::weak_ptr<rt::Runtime> weak = runtime;

  auto started = std::make_shared<std::promise<void>>();
  auto started_future = started->get_future();
  (void)runtime->spawn_blocking([started, after = released->get_future().share(), seen] {
    started->set_value();
    after.wait();
    Seen s;
    rt::Runtime* current = rt::Runtime::current();
    s.current = current != nullptr;
    if (current != nullptr) {
      s.spawn_refused = current->spawn(rt::sleep(0ms)).is_finished();
      auto job = current->spawn_blocking([] { return 1; });
      auto got = job.try_recv();
      s.blocking_refused = !got && got.error() == rt::oneshot::TryRecvError::Closed;
    }
    seen->set_value(s);
  });
  ASSERT_EQ(started_future.wait_for(kHang), std::future_status::ready);

  auto [go_tx, go_rx] = rt::oneshot::channel<int>();
  runtime->spawn([](std::shared_ptr<rt::Runtime> last, rt::oneshot::Receiver<int> go,
                    std::shared_ptr<std::promise<void>> done) -> rt::Task<void> {
    co_await go.recv();
    last.reset();  // the last reference, dropped on a worker thread
    done->set_value();
  }(runtime, std::move(go_rx), released));
  runtime.reset();
  std::move(go_tx).send(1);

  ASSERT_EQ(seen_future.wait_for(kHang), std::future_status::ready);
  const Seen s = seen_future.get();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(s.current);
  EXPECT_TRUE(s.spawn_refused);
  EXPECT_TRUE(s.blocking_refused);
}

// ---- locks -----------------------------------------------------------------------

namespace {

struct Exclusion {
  std::atomic<int> inside{0};
  std::atomic<int> violations{0};
  std::atomic<int> entered{0};
};

struct Inside {
  Exclusion* e;
  explicit Inside(Exclusion* ex) : e(ex) {
    if (e->inside.fetch_add(1) != 0) e->violations.fetch_add(1);
    e->entered.fetch_add(1);
  }
  ~Inside() { e->inside.fetch_sub(1); }
};

rt::Task<void> critical(std::shared_ptr<rt::Mutex<long>> mutex, Exclusion* e) {
  auto guard = co_await mutex->lock();
  Inside in(e);
  co_await rt::sleep(0ms);  // held across a wait; a race may cancel us here
  ++*guard;
}

rt::Task<void> contender(std::shared_ptr<rt::Mutex<long>> mutex, Exclusion* e, int id, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    if ((i + id) % 3 == 0) {
      // Cancelled either while queued, just as the lock is handed over, or
      // inside the critical section.
      co_await rt::race(critical(mutex, e), rt::sleep(0ms));
    } else {
      co_await critical(mutex, e);
    }
  }
}

}  // namespace

TEST(Mutex, ManyContendingTasksWithCancellationsStayExclusiveAndLive) {
  constexpr int kTasks = 48;
  constexpr int kRounds = 60;
  Exclusion e;
  auto mutex = std::make_shared<rt::Mutex<long>>(0);
  auto runtime = make_runtime(4);
  std::vector<rt::JoinHandle<void>> tasks;
  for (int id = 0; id < kTasks; ++id) tasks.push_back(runtime->spawn(contender(mutex, &e, id, kRounds)));
  for (auto& task : tasks) EXPECT_TRUE(block_on(*runtime, task.join()).has_value());
  EXPECT_EQ(e.violations.load(), 0);
  EXPECT_GT(e.entered.load(), 0);
  auto guard = mutex->try_lock();  // no lock was lost to a cancelled hand-over
  ASSERT_TRUE(guard.has_value());
  EXPECT_LE(**guard, long{kTasks} * kRounds);
  EXPECT_GE(**guard, long{kTasks} * kRounds * 2 / 3);  // the uncancelled rounds all counted
}

TEST(Mutex, WaitersAreServedInOrderAndTryLockDoesNotJumpTheQueue) {
  using Log = rt::Mutex<std::vector<int>>;
  auto mutex = std::make_shared<Log>();
  auto runtime = make_runtime();
  auto held = mutex->try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(mutex->try_lock().has_value());
  // On one strand each waiter has queued before the next one starts.
  auto strand = runtime->executor();
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(strand, [](std::shared_ptr<Log> m, int id) -> rt::Task<void> {
      auto guard = co_await m->lock();
      guard->push_back(id);
    }(mutex, i), asio::detached);
  }
  // The last waiter reports what it found and holds the lock until told.
  auto [report_tx, report_rx] = rt::oneshot::channel<std::vector<int>>();
  auto [gate_tx, gate_rx] = rt::oneshot::channel<int>();
  asio::co_spawn(strand, [](std::shared_ptr<Log> m, rt::oneshot::Sender<std::vector<int>> report,
                            rt::oneshot::Receiver<int> gate) -> rt::Task<void> {
    auto guard = co_await m->lock();
    std::move(report).send(*guard);
    co_await gate.recv();
  }(mutex, std::move(report_tx), std::move(gate_rx)), asio::detached);
  await_strand_drained(strand);  // every waiter has queued

  held.reset();  // hands the lock down the queue
  EXPECT_FALSE(mutex->try_lock().has_value());
  EXPECT_EQ(poll_until_ready(report_rx), (std::vector<int>{0, 1, 2, 3, 4}));
  std::move(gate_tx).send(1);
  auto last = block_on(*runtime, rt::timeout(kHang, mutex->lock()));
  EXPECT_TRUE(last.has_value());
}

namespace {

struct ReadWrite {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
};

// Counts who is inside; undone by the destructor, so a cancelled holder counts too.
struct Holding {
  std::atomic<int>* count;
  explicit Holding(std::atomic<int>* c) : count(c) { count->fetch_add(1); }
  ~Holding() { count->fetch_sub(1); }
};

rt::Task<void> reader(std::shared_ptr<rt::RwLock<long>> lock, ReadWrite* rw) {
  auto guard = co_await lock->read();
  Holding in(&rw->readers);
  if (rw->writers.load() != 0) rw->violations.fetch_add(1);
  co_await rt::sleep(0ms);
  if (rw->writers.load() != 0) rw->violations.fetch_add(1);
  (void)*guard;
}

rt::Task<void> writer(std::shared_ptr<rt::RwLock<long>> lock, ReadWrite* rw) {
  auto guard = co_await lock->write();
  Holding in(&rw->writers);
  if (rw->writers.load() != 1 || rw->readers.load() != 0) rw->violations.fetch_add(1);
  co_await rt::sleep(0ms);
  if (rw->writers.load() != 1 || rw->readers.load() != 0) rw->violations.fetch_add(1);
  ++*guard;
}

rt::Task<void> rw_contender(std::shared_ptr<rt::RwLock<long>> lock, ReadWrite* rw, int id, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    const bool write = (i + id) % 4 == 0;
    rt::Task<void> op = write ? writer(lock, rw) : reader(lock, rw);
    if ((i * 7 + id) % 5 == 0) {
      co_await rt::race(std::move(op), rt::sleep(0ms));
    } else {
      co_await std::move(op);
    }
  }
}

}  // namespace

TEST(RwLock, ManyContendingTasksWithCancellationsStayConsistentAndLive) {
  constexpr int kTasks = 40;
  constexpr int kRounds = 60;
  ReadWrite rw;
  auto lock = std::make_shared<rt::RwLock<long>>(0);
  auto runtime = make_runtime(4);
  std::vector<rt::JoinHandle<void>> tasks;
  for (int id = 0; id < kTasks; ++id) tasks.push_back(runtime->spawn(rw_contender(lock, &rw, id, kRounds)));
  for (auto& task : tasks) EXPECT_TRUE(block_on(*runtime, task.join()).has_value());
  EXPECT_EQ(rw.violations.load(), 0);
  // Still usable for writing: nothing was lost to a cancelled hand-over.
  auto final_write = block_on(*runtime, rt::timeout(kHang, lock->write()));
  EXPECT_TRUE(final_write.has_value());
}

TEST(RwLock, ReadersShareAndAWaitingWriterBlocksNewReaders) {
  using Log = rt::RwLock<std::vector<std::string>>;
  auto lock = std::make_shared<Log>();
  auto runtime = make_runtime();
  auto both = block_on(*runtime, [](std::shared_ptr<Log> l) -> rt::Task<bool> {
    auto first = co_await l->read();
    auto second = co_await rt::timeout(kHang, l->read());
    co_return second.has_value() && first->empty();
  }(lock));
  EXPECT_TRUE(both);

  // With a reader in, a queued writer goes before a reader that came later.
  std::optional<Log::ReadGuard> first_read = block_on(*runtime, lock->read());
  auto strand = runtime->executor();
  asio::co_spawn(strand, [](std::shared_ptr<Log> l) -> rt::Task<void> {
    auto guard = co_await l->write();
    guard->push_back("writer");
  }(lock), asio::detached);
  std::atomic<bool> late_reader_in{false};
  auto [seen_tx, seen_rx] = rt::oneshot::channel<std::vector<std::string>>();
  asio::co_spawn(strand, [](std::shared_ptr<Log> l, std::atomic<bool>* in,
                            rt::oneshot::Sender<std::vector<std::string>> seen) -> rt::Task<void> {
    auto guard = co_await l->read();
    in->store(true);
    std::move(seen).send(*guard);
  }(lock, &late_reader_in, std::move(seen_tx)), asio::detached);
  await_strand_drained(strand);        // both have queued
  EXPECT_FALSE(late_reader_in.load());       // behind the writer, not beside first_read

  first_read.reset();
  EXPECT_EQ(poll_until_ready(seen_rx), (std::vector<std::string>{"writer"}));
  auto final_write = block_on(*runtime, rt::timeout(kHang, lock->write()));
  EXPECT_TRUE(final_write.has_value());
}

TEST(RwLock, ACancelledWriterLetsTheReadersBehindItIn) {
  using Log = rt::RwLock<int>;
  auto lock = std::make_shared<Log>(0);
  auto runtime = make_runtime();
  std::optional<Log::ReadGuard> first_read = block_on(*runtime, lock->read());
  auto strand = runtime->executor();
  auto [cancel_tx, cancel_rx] = rt::oneshot::channel<int>();
  auto [writer_tx, writer_rx] = rt::oneshot::channel<bool>();
  asio::co_spawn(strand, [](std::shared_ptr<Log> l, rt::oneshot::Receiver<int> cancel,
                            rt::oneshot::Sender<bool> wrote) -> rt::Task<void> {
    auto outcome = co_await rt::race(l->write(), cancel.recv());
    std::move(wrote).send(outcome.index() == 0);
  }(lock, std::move(cancel_rx), std::move(writer_tx)), asio::detached);
  auto [reader_tx, reader_rx] = rt::oneshot::channel<int>();
  asio::co_spawn(strand, [](std::shared_ptr<Log> l, rt::oneshot::Sender<int> in) -> rt::Task<void> {
    auto guard = co_await l->read();
    std::move(in).send(*guard);
  }(lock, std::move(reader_tx)), asio::detached);
  await_strand_drained(strand);  // the writer waits for first_read, the reader behind it
  EXPECT_EQ(reader_rx.try_recv().error(), rt::oneshot::TryRecvError::Empty);

  std::move(cancel_tx).send(1);  // the writer gives up
  EXPECT_EQ(poll_until_ready(writer_rx), false);
  EXPECT_EQ(poll_until_ready(reader_rx), 0);  // in beside first_read, which is still held
  first_read.reset();
}
