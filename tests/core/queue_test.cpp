/*
 * Drives the bounded queue, the one-shot channel and task handles, both from plain threads and
 * from coroutines that run_sync runs to their end. A queue is made as a sender and a receiver; it
 * closes for the receiver when the last sender is closed, overwritten or destroyed, and sends fail
 * once the receiver is gone. Receiving keeps three outcomes apart: an item, nothing yet, and
 * closed. Items queued before the close are handed out first.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/queue.hpp"
#include "core/runtime.hpp"
#include "fakes/join.hpp"

namespace tulor {
namespace {

using namespace std::chrono_literals;

using testkit::run_sync;

TEST(BoundedQueue, DropsWhenFullAndDeliversQueuedItemsAfterClose) {
  auto [tx, rx] = BoundedQueue<int>::make(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(3));  // full: dropped, not waited for
  tx.close();
  // wait() gives an empty optional only once the queue is both closed and drained, so the loop
  // collects 1 and 2 and then ends.
  std::vector<int> got = run_sync([](Receiver<int> r) -> awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await r.wait()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(BoundedQueue, DroppedReceiverFailsSends) {
  auto [tx, rx] = BoundedQueue<int>::make(4);
  rx.close();
  EXPECT_FALSE(tx.try_send(1));

  // A receiver overwritten by a move is gone too; the one moved in keeps its own queue.
  auto [tx2, rx2] = BoundedQueue<int>::make(4);
  auto [tx3, rx3] = BoundedQueue<int>::make(4);
  // rx2's old queue loses its only receiver here, so tx2 fails although that queue has room, and
  // tx3 now feeds rx2.
  rx2 = std::move(rx3);
  EXPECT_FALSE(tx2.try_send(1));
  EXPECT_TRUE(tx3.try_send(2));
  std::optional<int> v;
  EXPECT_EQ(rx2.try_recv(v), Receiver<int>::TryResult::Item);
  EXPECT_EQ(v, 2);
}

TEST(BoundedQueue, ClonedSendersKeepTheQueueOpen) {
  auto [tx, rx] = BoundedQueue<int>::make(4);
  auto tx2 = tx.clone();
  tx.close();
  EXPECT_TRUE(tx2.try_send(7));
  std::optional<int> v;
  EXPECT_EQ(rx.try_recv(v), Receiver<int>::TryResult::Item);
  EXPECT_EQ(rx.try_recv(v), Receiver<int>::TryResult::Empty);
  tx2.close();
  EXPECT_EQ(rx.try_recv(v), Receiver<int>::TryResult::Closed);

  // Overwriting the last sender by a move closes its queue.
  auto [tx4, rx4] = BoundedQueue<int>::make(4);
  auto [tx5, rx5] = BoundedQueue<int>::make(4);
  // tx4's old queue loses its only sender and closes. The queue of rx5 stays open because tx4 now
  // sends to it, hence Empty and not Closed below.
  tx4 = std::move(tx5);
  EXPECT_EQ(rx4.try_recv(v), Receiver<int>::TryResult::Closed);
  EXPECT_EQ(rx5.try_recv(v), Receiver<int>::TryResult::Empty);
}

TEST(BoundedQueue, WaitForTimesOutThenStillDelivers) {
  auto [tx, rx] = BoundedQueue<int>::make(4);
  auto r = std::make_shared<Receiver<int>>(std::move(rx));
  auto first = run_sync([](std::shared_ptr<Receiver<int>> r) -> awaitable<bool> {
    // The result is an optional in an optional: the outer one is empty on a time-out, the inner
    // one when the queue is closed.
    auto got = co_await r->wait_for(50ms);
    co_return got.has_value();
  }(r));
  EXPECT_FALSE(first);  // timed out
  EXPECT_TRUE(tx.try_send(5));
  auto second = run_sync([](std::shared_ptr<Receiver<int>> r) -> awaitable<int> {
    auto got = co_await r->wait_for(5s);
    co_return got && *got ? **got : -1;
  }(r));
  EXPECT_EQ(second, 5);
}

TEST(BoundedQueue, NoItemLostWhenTimeoutsRaceWithSends) {
  auto [tx, rx] = BoundedQueue<int>::make(10000);
  constexpr int kItems = 3000;
  // The thread's closure owns the only sender, so the queue closes when the thread is done; that
  // close is what ends the counting loop.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) {
      while (!tx.try_send(i)) std::this_thread::yield();
      // The pause is longer than the consumer's 20 µs wait, so time-outs keep falling close to
      // arrivals.
      if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  const int count = run_sync([](Receiver<int> r) -> awaitable<int> {
    int n = 0;
    while (true) {
      auto got = co_await r.wait_for(std::chrono::microseconds(20));
      if (!got) continue;     // time-out: try again
      if (!*got) co_return n;  // closed
      ++n;
    }
  }(std::move(rx)));
  producer.join();
  EXPECT_EQ(count, kItems);
}

TEST(BoundedQueue, SendWaitBlocksUntilRoom) {
  auto [tx, rx] = BoundedQueue<int>::make(1);
  ASSERT_TRUE(tx.try_send(1));
  // The sender goes in as a parameter so that the coroutine's frame owns it; a capture would die
  // with the temporary lambda at the end of this statement, while the task still runs.
  auto h = testkit::spawn([](Sender<int> s) -> awaitable<bool> { co_return co_await s.send_wait(2); }(std::move(tx)));
  // Gives the task time to block on the full queue. The result is the same if it has not started
  // yet; only the waiting path is then not exercised.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rx.wait_blocking(5s), std::optional<int>(1));
  EXPECT_EQ(rx.wait_blocking(5s), std::optional<int>(2));
  auto out = h.join_blocking(5s);
  ASSERT_TRUE(out);
  EXPECT_TRUE(std::get<0>(*out));
}

TEST(OneShotSignal, ValueOrEndWhenSenderDropped) {
  {
    auto [tx, rx] = OneShot<bool>::make();
    tx.send(true);
    EXPECT_EQ(rx.wait_blocking(1s), std::optional<bool>(true));
  }
  {
    auto [tx, rx] = OneShot<bool>::make();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.wait_blocking(1s), std::nullopt);
    // An empty result alone could also be a time-out, so the closed state is checked as well.
    EXPECT_TRUE(rx.closed());
  }
}

TEST(Spawn, JoinGivesValueExceptionOrAbort) {
  EXPECT_EQ(run_sync([]() -> awaitable<int> { co_return 42; }()), 42);
  EXPECT_THROW(run_sync([]() -> awaitable<int> {
                 throw std::runtime_error("boom");
                 // Not reached, but it makes the lambda a coroutine: without it the exception
                 // would leave the plain call and never pass through the task.
                 co_return 0;
               }()),
               std::runtime_error);
  auto h = testkit::spawn([]() -> awaitable<void> { co_await rt::sleep_for(60s); }());
  h.abort();
  auto out = h.join_blocking(10s);
  ASSERT_TRUE(out);
  ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(*out));
  EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(*out)), rt::TaskAborted);
}

}  // namespace
}  // namespace tulor
