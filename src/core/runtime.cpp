#include "core/runtime.hpp"

#include <algorithm>
#include <thread>

#include "core/log.hpp"

namespace tulor::rt {

namespace {

struct Pools {
  asio::thread_pool shared{std::max(2u, std::min(8u, std::thread::hardware_concurrency()))};
  asio::thread_pool blocking{16};
  asio::strand<asio::thread_pool::executor_type> main_fallback{shared.get_executor()};
};

Pools& pools() {
  // Never destroyed: tasks may still run while static destructors execute at exit.
  static Pools* p = new Pools();
  return *p;
}

std::mutex g_main_mutex;
std::function<void(std::function<void()>)> g_main_poster;

}  // namespace

asio::any_io_executor executor() { return pools().shared.get_executor(); }
asio::any_io_executor blocking_executor() { return pools().blocking.get_executor(); }
asio::any_io_executor make_strand() { return asio::make_strand(pools().shared.get_executor()); }

void set_main_poster(std::function<void(std::function<void()>)> poster) {
  std::lock_guard lock(g_main_mutex);
  g_main_poster = std::move(poster);
}

void post_to_main(std::function<void()> fn) {
  std::function<void(std::function<void()>)> poster;
  {
    std::lock_guard lock(g_main_mutex);
    poster = g_main_poster;
  }
  if (poster) {
    poster(std::move(fn));
  } else {
    asio::post(pools().main_fallback, std::move(fn));
  }
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

void detach(awaitable<void> task, std::string what) {
  asio::co_spawn(make_strand(), std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::warn(log::kLib, "background task failed (non-fatal)", {{"task", what}, {"error", ex.what()}});
    } catch (...) {
      log::warn(log::kLib, "background task failed (non-fatal)", {{"task", what}});
    }
  });
}

}  // namespace tulor::rt
