/*
 * Tests the stop signal, the Wakeup and the waits that join either of them with a queue. A stop is
 * a lasting state: once it is asked for, or the last sender is gone, later looks and waits keep
 * finding it. A ring is used up: it is kept until one wait takes it, and several rings before that
 * count as one. The joined waits must report an item or a signal without losing the other. Time
 * bounds lie far apart, so that a slow machine does not change a result.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/queue.hpp"
#include "core/runtime.hpp"
#include "fakes/join.hpp"
#include "core/stop.hpp"

namespace tulor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testkit::run_sync;

// Every way of asking for a stop, each seen by every way of waiting for it, also when it came
// before anything waited.
TEST(Stop, EveryWayOfAskingIsSeenByEveryWait) {
  struct Case {
    const char* name;
    // By reference, since two of the ways close or replace the sender itself.
    std::function<void(StopSender&)> ask;
  };
  // In the overwriting row the new sender belongs to another pair, whose receiver dies with the
  // temporary; what counts is that the pair under test loses its only sender.
  const std::vector<Case> cases = {
      {"request", [](StopSender& tx) { EXPECT_TRUE(tx.request_stop()); }},
      {"last sender dropped", [](StopSender& tx) { tx.close(); }},
      {"last sender overwritten by a move", [](StopSender& tx) { tx = make_stop().first; }},
      {"request twice", [](StopSender& tx) { EXPECT_TRUE(tx.request_stop()); EXPECT_TRUE(tx.request_stop()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_stop();
    EXPECT_FALSE(rx.stop_requested());
    c.ask(tx);
    EXPECT_TRUE(rx.stop_requested());
    EXPECT_TRUE(rx.stop_requested());  // a state: looking does not take it
    // With no time allowed, this holds only if a stop that is already there needs no waiting.
    EXPECT_TRUE(rx.wait_blocking(0ms));
    Wakeup w;
    // Hooked up after the stop was asked, so it has to ring at once; a ring only for later stops
    // would let the next line time out.
    rx.wake_on_stop(w);
    EXPECT_TRUE(w.wait_blocking_until(Clock::now() + 20s));
    // `rx` is moved out here, so the checks on it have to come before this line.
    auto shared = std::make_shared<StopReceiver>(std::move(rx));
    EXPECT_TRUE(run_sync([](std::shared_ptr<StopReceiver> r) -> awaitable<bool> {
      co_await r->wait();
      // wait() returns no value, so this second wait is what shows that the first one did not use
      // up the stop.
      const bool again = co_await r->wait_for(20s);
      co_return again;
    }(shared)));
  }
}

TEST(Stop, ClonesKeepItOpenAndAGoneReceiverRefusesTheRequest) {
  auto [tx, rx] = make_stop();
  auto tx2 = tx.clone();
  EXPECT_TRUE(tx.stops(rx));
  EXPECT_TRUE(tx2.stops(rx));
  tx.close();
  EXPECT_FALSE(rx.stop_requested());  // another sender is left
  // False means that the full 20 ms passed: closing one of two senders is not a stop.
  EXPECT_FALSE(rx.wait_blocking(20ms));
  auto [other_tx, other_rx] = make_stop();
  EXPECT_FALSE(tx2.stops(other_rx));
  rx.close();
  EXPECT_FALSE(tx2.request_stop());  // what it stopped has ended already
  // Empty ends answer in opposite ways: the sender reports that it reached nobody, while the
  // receiver counts as stopped, so a loop that runs until the stop ends.
  EXPECT_FALSE(StopSender().request_stop());
  EXPECT_TRUE(StopReceiver().stop_requested());  // an empty receiver has nothing to wait for
}

// Waits that sleep long end at the stop, not at their time-out (the bounds are far apart).
TEST(Stop, LongWaitsEndAtTheStopFromAnotherThread) {
  auto [tx, rx] = make_stop();
  auto shared = std::make_shared<StopReceiver>(std::move(rx));
  // Held here as well as by the thread, so the stop seen below comes from request_stop and not
  // from the last sender being dropped.
  auto asker = std::make_shared<StopSender>(std::move(tx));
  std::thread later([asker] {
    std::this_thread::sleep_for(50ms);
    asker->request_stop();
  });
  const auto t0 = Clock::now();
  EXPECT_TRUE(shared->wait_blocking(60s));
  auto awaited = run_sync([](std::shared_ptr<StopReceiver> r) -> awaitable<bool> {
    const bool stopped = co_await r->wait_for(60s);
    co_return stopped;
  }(shared));
  EXPECT_TRUE(awaited);
  // One bound for both waits: missing the stop would cost at least 60 s, so 15 s tells the two
  // apart with room to spare.
  EXPECT_LT(Clock::now() - t0, 15s);
  later.join();
  EXPECT_FALSE(run_sync([]() -> awaitable<bool> {
    // `t` has to stay in scope during the wait: dropping it would count as a stop and turn the
    // result into true.
    auto [t, r] = make_stop();
    const bool stopped = co_await r.wait_for(30ms);  // nobody asks: the time-out
    co_return stopped;
  }()));
}

TEST(Wakeup, ARingIsKeptForTheNextWaitAndTakenByIt) {
  Wakeup w;
  EXPECT_FALSE(w.wait_blocking_until(Clock::now() + 20ms));
  w.ring();
  w.ring();  // rings do not add up: one wait takes them
  EXPECT_TRUE(w.wait_blocking_until(Clock::now() + 20s));
  EXPECT_FALSE(w.wait_blocking_until(Clock::now() + 20ms));
  // The thread rings a copy, and copies share one bell: otherwise the wait below, which has no
  // time-out, would hang.
  std::thread ringer([w] {
    std::this_thread::sleep_for(50ms);
    w.ring();
  });
  const auto t0 = Clock::now();
  w.wait_blocking();
  EXPECT_LT(Clock::now() - t0, 15s);
  ringer.join();
  w.ring();
  EXPECT_TRUE(run_sync([](Wakeup w) -> awaitable<bool> {
    const bool first = co_await w.wait_for(20s);
    const bool second = co_await w.wait_for(30ms);
    co_return first && !second;
  }(w)));
}

// A task aborted while it waits with a far deadline ends at once, failing as aborted: the abort
// reaches the wait, not only the task's next step after the deadline.
TEST(Wakeup, AnAbortedTaskEndsItsDeadlineWaitAtOnce) {
  struct Case {
    const char* name;
    std::function<awaitable<bool>()> wait;
  };
  Wakeup never_rung;
  // `keep` is not used again but has to live on: without a sender the receiver counts as stopped,
  // and the second case would end before its abort.
  auto [keep, rx] = make_stop();
  auto never_stopped = std::make_shared<StopReceiver>(std::move(rx));
  const std::vector<Case> cases = {
      {"ring or deadline", [w = never_rung]() -> awaitable<bool> { return w.wait_until(Clock::now() + 1h); }},
      {"stop or deadline", [r = never_stopped]() -> awaitable<bool> { return r->wait_for(1h); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wakeup started;
    // The task gets a pointer into `cases`, which holds because the task is joined before the
    // table goes away.
    auto task = testkit::spawn([](const std::function<awaitable<bool>()>* wait, Wakeup started) -> awaitable<bool> {
      // Rung from inside the task, so that the abort finds it running and at or near its wait, not
      // still before its first step.
      started.ring();
      const bool woken = co_await (*wait)();
      co_return woken;
    }(&c.wait, started));
    ASSERT_TRUE(started.wait_blocking_until(Clock::now() + 20s));
    task.abort();
    // The waits would last an hour, so a join within a minute can only be the abort's doing.
    auto outcome = task.join_blocking(60s);
    ASSERT_TRUE(outcome) << "the abort did not end the wait";
    auto* failure = std::get_if<std::exception_ptr>(&*outcome);
    ASSERT_NE(failure, nullptr) << "an aborted wait must not report a ring or a time-out";
    EXPECT_THROW(std::rethrow_exception(*failure), rt::TaskAborted);
  }
  // A wait that is not aborted still tells a ring from the deadline.
  never_rung.ring();
  // This bell is the one the aborted wait was on, so the check also shows that no waiter was left
  // behind to swallow the ring.
  EXPECT_TRUE(run_sync([](Wakeup w) -> awaitable<bool> {
    const bool rang = co_await w.wait_until(Clock::now() + 20s);
    const bool again = co_await w.wait_until(Clock::now() + 30ms);
    co_return rang && !again;
  }(never_rung)));
}

// "An item arrives or something rang", without losing either.
TEST(WaitOrWake, ReturnsTheItemOrTheRingAndLosesNeither) {
  struct Got {
    std::vector<int> items;
    int woken = 0;
    bool closed = false;
  };
  // `waits` counts outcomes of any sort, so a caller passes as many as it has events; one more on
  // an open, silent queue would not return.
  auto drain = [](std::shared_ptr<Receiver<int>> rx, Wakeup w, int waits) -> awaitable<Got> {
    Got g;
    for (int i = 0; i < waits; ++i) {
      // No outer value means a ring, an outer value without an inner one means closed, and
      // otherwise there is an item.
      auto r = co_await wait_or_wake(*rx, w);
      if (!r) ++g.woken;
      else if (!*r) g.closed = true;
      else g.items.push_back(**r);
    }
    co_return g;
  };
  {
    SCOPED_TRACE("an item and a ring both ready before the wait");
    auto [tx, rx] = BoundedQueue<int>::make(4);
    auto r = std::make_shared<Receiver<int>>(std::move(rx));
    Wakeup w;
    tx.try_send(1);
    w.ring();
    // Two events and two waits: whichever is reported first, the other has to be left for the
    // second wait. The order is not pinned.
    auto g = run_sync(drain(r, w, 2));
    EXPECT_EQ(g.items, std::vector<int>{1});
    EXPECT_EQ(g.woken, 1);
  }
  {
    SCOPED_TRACE("a ring from another thread ends a wait on an empty queue; items sent later still come");
    auto [tx, rx] = BoundedQueue<int>::make(4);
    auto r = std::make_shared<Receiver<int>>(std::move(rx));
    Wakeup w;
    std::thread ringer([w] {
      std::this_thread::sleep_for(50ms);
      w.ring();
    });
    auto g = run_sync(drain(r, w, 1));
    ringer.join();
    EXPECT_EQ(g.woken, 1);
    tx.try_send(2);
    tx.close();
    // The first wait gets the 2 and the second the close. The earlier ring was taken by the
    // previous drain, so `woken` stays 0.
    g = run_sync(drain(r, w, 2));
    EXPECT_EQ(g.items, std::vector<int>{2});
    EXPECT_TRUE(g.closed);
    EXPECT_EQ(g.woken, 0);
  }
  {
    SCOPED_TRACE("a stop asked while nothing waits ends the next wait_or_stop");
    auto [tx, rx] = BoundedQueue<int>::make(4);
    auto r = std::make_shared<Receiver<int>>(std::move(rx));
    auto [stop_tx, stop_rx] = make_stop();
    stop_tx.request_stop();
    auto s = std::make_shared<StopReceiver>(std::move(stop_rx));
    EXPECT_TRUE(run_sync([](std::shared_ptr<Receiver<int>> r, std::shared_ptr<StopReceiver> s) -> awaitable<bool> {
      auto got = co_await wait_or_stop(*r, *s);
      co_return !got.has_value();
    }(r, s)));
    EXPECT_TRUE(tx.try_send(3));  // the queue is untouched
  }
}

TEST(SendOrWake, SendsWhenThereIsRoomAndGivesUpAtARingOrAGoneReceiver) {
  auto [tx, rx] = BoundedQueue<int>::make(1);
  auto t = std::make_shared<Sender<int>>(std::move(tx));
  Wakeup w;
  // Three results: true for a queued item, false when the receiver is gone, and empty when a ring
  // ended the wait for room.
  auto send = [](std::shared_ptr<Sender<int>> t, Wakeup w, int v) -> awaitable<std::optional<bool>> {
    auto r = co_await send_or_wake(*t, v, w);
    co_return r;
  };
  EXPECT_EQ(run_sync(send(t, w, 1)), std::optional<bool>(true));
  std::thread ringer([w] {
    std::this_thread::sleep_for(50ms);
    w.ring();
  });
  EXPECT_FALSE(run_sync(send(t, w, 2)).has_value());  // full: the ring ends the wait for room
  ringer.join();
  std::optional<int> v;
  EXPECT_EQ(rx.try_recv(v), Receiver<int>::TryResult::Item);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(rx.try_recv(v), Receiver<int>::TryResult::Empty);  // the given-up item is not queued
  rx.close();
  // The ring was taken by the send that gave up, so this false can only come from the closed
  // receiver.
  EXPECT_EQ(run_sync(send(t, w, 3)), std::optional<bool>(false));
}

}  // namespace
}  // namespace tulor
