#pragma once
// The shared asynchronous runtime: one thread pool for every asynchronous command body and background
// task, a separate pool for blocking work (keychain, curl, PulseAudio set-up), and the hook through
// which other threads reach the main (GTK) thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "core/queue.hpp"

namespace tulor {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;
using asio::use_awaitable;

namespace rt {

/// The asynchronous runtime: a shared pool for every asynchronous command body and background task,
/// a pool for blocking calls (keychain, curl, PulseAudio set-up) and the way to the main thread. The
/// composition root makes one and hands it on in Services; the test library makes one for tests.
///
/// Coroutines find the runtime they run on through their executor (`Runtime::of`), so `run_blocking`,
/// `run_on_main` and `sleep_for` need no argument; code outside a coroutine is given the runtime.
///
/// Destroying a runtime stops both pools and joins their threads; tasks that have not ended are
/// dropped. Join handles, strands and executors taken from it must not outlive it. The application
/// never destroys its own (it ends with _Exit), nor do the tests theirs.
class Runtime {
 public:
  struct Threads {
    unsigned shared = 0;  // 0: the number of cores, between 2 and 8
    unsigned blocking = 16;
  };
  Runtime();
  explicit Runtime(Threads threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The runtime that `ex` (an executor of either pool, or a strand on one) belongs to. Throws
  /// std::logic_error for any other executor.
  static Runtime& of(const asio::any_io_executor& ex);

  /// Executor of the shared pool.
  asio::any_io_executor executor() const;
  /// Executor of the pool for blocking calls.
  asio::any_io_executor blocking_executor() const;
  /// A fresh strand on the shared pool: one task's serial context.
  asio::any_io_executor make_strand() const;

  /// The main thread's poster. The composition root installs one that queues onto the shell's main
  /// loop; until then (and in tests without a shell) work posted to "main" runs on a serial strand.
  void set_main_poster(std::function<void(std::function<void()>)> poster);
  /// Queues `fn` onto the main thread (never runs it inside the caller).
  void post_to_main(std::function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
template <class R, class F>
awaitable<R> call_boxed(F* fn) {
  co_return (*fn)();
}
template <class R, class F>
awaitable<R> run_boxed(F* raw) {
  std::unique_ptr<F> fn(raw);
  const auto here = co_await asio::this_coro::executor;
  const auto pool = Runtime::of(here).blocking_executor();
  co_return co_await asio::co_spawn(pool, call_boxed<R, F>(fn.get()), use_awaitable);
}
}  // namespace detail

/// Runs `fn` on the blocking pool of the caller's runtime and resumes the caller with its result
/// (exceptions propagate). The callable reaches the coroutines only through a plain pointer: GCC 12
/// miscompiles closures with non-trivial captures that are coroutine parameters (they are destroyed
/// twice). For the same reason, callers keep non-trivial temporaries out of `co_await` expressions:
/// name the callable first (`auto fn = [...]{...}; co_await rt::run_blocking(std::move(fn));`) and
/// never init-capture a coroutine's own parameter in a lambda (copy it into a local first).
template <class F>
auto run_blocking(F fn) -> awaitable<std::invoke_result_t<F>> {
  return detail::run_boxed<std::invoke_result_t<F>, F>(new F(std::move(fn)));
}

/// Runs `fn` on the main thread of the caller's runtime and resumes the caller with its result.
template <class F>
auto run_on_main(F fn) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using V = std::variant<std::monostate, std::conditional_t<std::is_void_v<R>, std::monostate, R>, std::exception_ptr>;
  const auto here = co_await asio::this_coro::executor;
  Runtime& runtime = Runtime::of(here);
  auto shot = OneShot<V>::make();
  // std::function needs a copyable target: the one-shot sender is shared.
  runtime.post_to_main([fn = std::move(fn), tx_ptr = std::make_shared<decltype(shot.first)>(std::move(shot.first))]() mutable {
    auto& tx = *tx_ptr;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        tx.send(V(std::in_place_index<1>));
      } else {
        tx.send(V(std::in_place_index<1>, fn()));
      }
    } catch (...) {
      tx.send(V(std::in_place_index<2>, std::current_exception()));
    }
  });
  auto v = co_await shot.second.wait();
  if (!v) throw std::runtime_error("main thread went away");
  if (auto* e = std::get_if<std::exception_ptr>(&*v)) std::rethrow_exception(*e);
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<1>(*v));
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

/// Whole milliseconds from `start` to now on the steady clock (for logs and reports).
inline std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

/// A spawned task's join handle. `join` yields the task's value, or rethrows its failure;
/// an aborted task fails with `TaskAborted`.
struct TaskAborted : std::runtime_error {
  TaskAborted() : std::runtime_error("task aborted") {}
};

template <class T>
class JoinHandle {
 public:
  using Outcome = std::variant<std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::exception_ptr>;
  JoinHandle() = default;
  JoinHandle(Receiver<Outcome> rx, std::shared_ptr<asio::cancellation_signal> sig, asio::any_io_executor strand)
      : rx_(std::move(rx)), sig_(std::move(sig)), strand_(std::move(strand)) {}

  bool valid() const { return rx_.valid(); }

  /// Waits for the task. Throws the task's exception (or TaskAborted).
  awaitable<T> join() {
    auto v = co_await rx_.wait();
    if (!v) throw TaskAborted();
    if (auto* e = std::get_if<std::exception_ptr>(&*v)) std::rethrow_exception(*e);
    if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(*v));
  }
  /// Blocking wait, for threads outside the runtime (tests, the exit path).
  std::optional<Outcome> join_blocking(std::chrono::milliseconds timeout) { return rx_.wait_blocking(timeout); }
  /// Asks the task to stop at its next suspension point.
  void abort() {
    if (!sig_) return;
    asio::post(strand_, [sig = sig_] { sig->emit(asio::cancellation_type::terminal); });
  }

 private:
  Receiver<Outcome> rx_;
  std::shared_ptr<asio::cancellation_signal> sig_;
  asio::any_io_executor strand_;
};

/// Spawns `task` on its own strand of `runtime`'s shared pool.
template <class T>
JoinHandle<T> spawn(const Runtime& runtime, awaitable<T> task) {
  using Outcome = typename JoinHandle<T>::Outcome;
  auto strand = runtime.make_strand();
  auto sig = std::make_shared<asio::cancellation_signal>();
  auto [tx, rx] = OneShot<Outcome>::make();
  // The handler keeps the cancellation signal alive: the task's frame refers to it until the task
  // ends, also when the join handle was dropped first.
  auto on_done = [tx = std::make_shared<Sender<Outcome>>(std::move(tx)), keep = sig](std::exception_ptr e, auto... v) mutable {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& se) {
        if (se.code() == asio::error::operation_aborted) {
          tx->send(std::make_exception_ptr(TaskAborted()));
          return;
        }
      } catch (...) {
      }
      tx->send(e);
      return;
    }
    if constexpr (sizeof...(v) == 0) tx->send(Outcome{std::in_place_index<0>});
    else tx->send(Outcome{std::in_place_index<0>, std::move(v)...});
  };
  asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(sig->slot(), std::move(on_done)));
  return JoinHandle<T>(std::move(rx), sig, strand);
}

/// Fire and forget on its own strand of `runtime`'s shared pool: exceptions are logged at warning
/// level with `what`.
void detach(const Runtime& runtime, awaitable<void> task, std::string what);

}  // namespace rt
}  // namespace tulor
