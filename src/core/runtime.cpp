/*
 * Runs the two thread pools and lets code on either of them find its Runtime again. The
 * constructor registers an Owner service holding the Runtime's address in both pools, and
 * Runtime::of reads it back through an executor's context. Work for the main thread goes through
 * an installed poster, or through a strand on the shared pool while there is none.
 */
#include "core/runtime.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/log.hpp"

namespace tulor::rt {

constexpr std::string_view kTarget = "tulor_assistant_lib::core";

namespace {

// Ties an execution context to the runtime that owns it, so that code running on any of the
// runtime's executors can find the runtime. asio tells services apart by `key_type` (its type).
class Owner : public asio::execution_context::service {
 public:
  using key_type = Owner;
  explicit Owner(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  Runtime* runtime = nullptr;

 private:
  void shutdown() override {}
};

unsigned shared_threads(unsigned asked) {
  if (asked > 0) return asked;
  // hardware_concurrency() may return 0 when the count is unknown, which gives 2 threads here; 16
  // cores give 8.
  return std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(Threads t) : shared(shared_threads(t.shared)), blocking(std::max(1u, t.blocking)) {}
  asio::thread_pool shared;
  asio::thread_pool blocking;
  // Built from the shared pool's executor, so it must stay declared after `shared`.
  asio::strand<asio::thread_pool::executor_type> main_fallback{shared.get_executor()};
  std::mutex main_mutex;
  std::function<void(std::function<void()>)> main_poster;
};

Runtime::Runtime() : Runtime(Threads{}) {}

Runtime::Runtime(Threads threads) : impl_(std::make_unique<Impl>(threads)) {
  asio::use_service<Owner>(impl_->shared).runtime = this;
  asio::use_service<Owner>(impl_->blocking).runtime = this;
}

Runtime::~Runtime() {
  // Both pools are told to stop before either is joined, since join() alone would wait for all
  // outstanding work.
  impl_->shared.stop();
  impl_->blocking.stop();
  impl_->shared.join();
  impl_->blocking.join();
}

Runtime& Runtime::of(const asio::any_io_executor& ex) {
  if (ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    // Checked first because use_service would otherwise create an Owner with a null runtime in a
    // foreign context.
    if (asio::has_service<Owner>(ctx))
      if (Runtime* r = asio::use_service<Owner>(ctx).runtime) return *r;
  }
  throw std::logic_error("runtime: this executor belongs to no runtime (a coroutine started outside the runtime's pools)");
}

asio::any_io_executor Runtime::executor() const { return impl_->shared.get_executor(); }
asio::any_io_executor Runtime::blocking_executor() const { return impl_->blocking.get_executor(); }
asio::any_io_executor Runtime::make_strand() const { return asio::make_strand(impl_->shared.get_executor()); }

void Runtime::set_main_poster(std::function<void(std::function<void()>)> poster) {
  std::lock_guard lock(impl_->main_mutex);
  impl_->main_poster = std::move(poster);
}

void Runtime::post_to_main(std::function<void()> fn) {
  std::function<void(std::function<void()>)> poster;
  {
    std::lock_guard lock(impl_->main_mutex);
    // The poster is copied under the lock and called after its release, so a poster that calls
    // back into this Runtime cannot deadlock on main_mutex.
    poster = impl_->main_poster;
  }
  if (poster) {
    poster(std::move(fn));
  } else {
    asio::post(impl_->main_fallback, std::move(fn));
  }
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  // The timer lives in the coroutine frame, so it stays alive for the whole wait.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

void detach(const Runtime& runtime, awaitable<void> task, std::string what) {
  asio::co_spawn(runtime.make_strand(), std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      // Rethrowing is the way to reach the text inside an exception_ptr; anything not derived from
      // std::exception is logged without an error field.
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::warn(kTarget, "background task failed (non-fatal)", {{"task", what}, {"error", ex.what()}});
    } catch (...) {
      log::warn(kTarget, "background task failed (non-fatal)", {{"task", what}});
    }
  });
}

}  // namespace tulor::rt
