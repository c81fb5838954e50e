/*
 * Checks that work lands on the threads of the runtime it belongs to, and that a runtime can be
 * destroyed while tasks are unfinished. The runtime is found from the executor a coroutine runs
 * on, and run_blocking and run_on_main go through it to their pool or main thread, so two runtimes
 * in one process stay apart. Destruction drops suspended coroutines with all that their frames own
 * and joins the threads.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "fakes/join.hpp"

namespace tulor {
namespace {

using namespace std::chrono_literals;

// Linux keeps one entry per thread of the process here. Threads started elsewhere count too, so a
// number means something only against an earlier one.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The id of the (single) thread that runs work posted to `ex`.
std::thread::id thread_of(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> id;
  asio::post(ex, [&] { id.set_value(std::this_thread::get_id()); });
  // Blocking here keeps `id` alive for the job that refers to it, and proves that the executor's
  // thread is running.
  return id.get_future().get();
}

TEST(Runtime, FoundFromEveryExecutorOfItsPoolsAndNoOther) {
  rt::Runtime a;
  rt::Runtime b;
  for (rt::Runtime* r : {&a, &b}) {
    EXPECT_EQ(&rt::Runtime::of(r->executor()), r);
    EXPECT_EQ(&rt::Runtime::of(r->make_strand()), r);
    EXPECT_EQ(&rt::Runtime::of(r->blocking_executor()), r);
  }
  asio::io_context foreign;
  EXPECT_THROW(rt::Runtime::of(foreign.get_executor()), std::logic_error);
  EXPECT_THROW(rt::Runtime::of(asio::any_io_executor()), std::logic_error);
}

TEST(Runtime, CoroutinesUseThePoolsAndMainThreadOfTheRuntimeTheyRunOn) {
  // One blocking thread each, so that a thread id is enough to tell which runtime's pool ran the
  // job.
  rt::Runtime a(rt::Runtime::Threads{2, 1});
  rt::Runtime b(rt::Runtime::Threads{2, 1});
  std::atomic<int> posted_a{0}, posted_b{0};
  // Runs the work in place, so the count shows which runtime was asked without a real main thread.
  a.set_main_poster([&](std::function<void()> fn) {
    ++posted_a;
    fn();
  });
  b.set_main_poster([&](std::function<void()> fn) {
    ++posted_b;
    fn();
  });
  auto where_blocking = []() -> awaitable<std::thread::id> {
    auto job = [] { return std::this_thread::get_id(); };
    co_return co_await rt::run_blocking(std::move(job));
  };
  auto on_main = []() -> awaitable<int> {
    auto job = [] { return 7; };
    co_return co_await rt::run_on_main(std::move(job));
  };
  auto on_a = rt::spawn(a, where_blocking());
  auto on_b = rt::spawn(b, where_blocking());
  std::thread::id ran_a, ran_b;
  ASSERT_TRUE(testkit::ended_cleanly(on_a, 20s, &ran_a));
  ASSERT_TRUE(testkit::ended_cleanly(on_b, 20s, &ran_b));
  EXPECT_EQ(ran_a, thread_of(a.blocking_executor()));
  EXPECT_EQ(ran_b, thread_of(b.blocking_executor()));
  EXPECT_NE(ran_a, ran_b);

  auto main_a = rt::spawn(a, on_main());
  int value = 0;
  ASSERT_TRUE(testkit::ended_cleanly(main_a, 20s, &value));
  EXPECT_EQ(value, 7);
  EXPECT_EQ(posted_a.load(), 1);
  EXPECT_EQ(posted_b.load(), 0);
}

TEST(Runtime, WithoutAPosterMainThreadWorkRunsInOrderOnOneStrand) {
  rt::Runtime r;
  std::vector<int> seen;  // only the serial strand touches it
  std::promise<void> done;
  for (int i = 0; i < 200; ++i) r.post_to_main([&seen, i] { seen.push_back(i); });
  r.post_to_main([&] { done.set_value(); });
  // The marker was posted last, so once it is set the 200 pushes before it have run, and the
  // future's synchronisation makes `seen` readable from this thread.
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(Runtime, ACoroutineOutsideAnyRuntimeIsToldSoPlainly) {
  asio::io_context foreign;
  auto job = [] { return 1; };
  // The lookup of the runtime fails inside the coroutine; use_future keeps the exception until
  // get() rethrows it.
  auto f = asio::co_spawn(foreign, rt::run_blocking(std::move(job)), asio::use_future);
  foreign.run();
  EXPECT_THROW(f.get(), std::logic_error);
}

TEST(Runtime, DestroyingItDropsUnfinishedTasksAndJoinsItsThreads) {
  // Taken before the runtime exists, as the baseline for both later counts.
  const auto before = thread_count();
  auto r = std::make_unique<rt::Runtime>(rt::Runtime::Threads{2, 2});
  // The sleeper's frame holds the sending end: the receiver sees it go when the task is dropped.
  auto [tx, rx] = OneShot<int>::make();
  rt::detach(
      *r,
      [](Sender<int> tx) -> awaitable<void> {
        co_await rt::sleep_for(60s);
        tx.send(1);
      }(std::move(tx)),
      "sleeper");
  thread_of(r->blocking_executor());  // the pools' threads are up
  // Two threads in each of the two pools make the four.
  EXPECT_GE(thread_count(), before + 4);

  // Bounded: a destructor that waited for the sleeper would take a minute.
  auto destroyed = std::async(std::launch::async, [&r] { r.reset(); });
  // If this fails, the test still lasts until the destructor returns, because a future from
  // std::async waits in its own destructor.
  ASSERT_EQ(destroyed.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(rx.wait_blocking(1s), std::nullopt);  // dropped, never sent
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace tulor
