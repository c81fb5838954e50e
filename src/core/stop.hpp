#pragma once
// Asking a task or a thread to stop, and waking a waiting loop.
//
// `make_stop()` gives a StopSender and a StopReceiver. `request_stop()` asks for the stop; dropping
// every sender unsent asks for it too (an owner that goes away ends what it started). The stop is a
// state, not a message: once asked it stays asked, every wait on it ends at once, and a stop asked
// while nothing waits is seen by the next wait. Waits come in three forms: awaitable (cancellable,
// so they compose with timers through `||`), blocking for plain threads, and through a Wakeup.
//
// A Wakeup ends the current or the next wait of one loop that waits for several things: whoever
// has news rings it (from any thread), the loop wakes and looks again at everything it watches.
// A ring while the loop is busy is kept for its next wait. `stop.wake_on_stop(w)` rings `w` at the
// stop, and `wait_or_wake` / `send_or_wake` end a queue's wait when the Wakeup rings, so that a
// coroutine waits for "a block arrives or stop was asked" without polling.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/queue.hpp"

namespace tulor {

namespace detail {

struct WakeCore {
  using Handler = MoveFunction<void(boost::system::error_code)>;

  std::mutex m;
  std::condition_variable cv;
  bool rung = false;
  std::uint64_t next_id = 1;
  std::optional<std::pair<std::uint64_t, Handler>> waiter;  // one waiting loop

  void ring() {
    std::unique_lock lock(m);
    if (waiter) {
      auto h = std::move(waiter->second);
      waiter.reset();
      lock.unlock();
      h(boost::system::error_code{});  // the waiter takes the ring
      return;
    }
    rung = true;
    lock.unlock();
    cv.notify_all();
  }
};

struct StopCore {
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;       // asked, or every sender went away
  bool receiver_gone = false;
  std::size_t senders = 1;
  std::vector<std::weak_ptr<WakeCore>> wakes;  // rung at the stop

  // The handles' releases (core/channel_ends.hpp), with the lock held: the last sender's going is
  // a stop.
  void close_send_side(std::unique_lock<std::mutex>& lock) { stop(lock); }
  void close_receive_side(std::unique_lock<std::mutex>&) {
    receiver_gone = true;
    wakes.clear();
  }

  // Called with the lock held; rings after unlocking.
  void stop(std::unique_lock<std::mutex>& lock) {
    if (stopped) return;
    stopped = true;
    auto to_ring = std::move(wakes);
    wakes.clear();
    lock.unlock();
    cv.notify_all();
    for (auto& w : to_ring)
      if (auto c = w.lock()) c->ring();
  }
};

}  // namespace detail

/// Wakes one waiting loop (see the top of this file). Copies share one doorbell: hand a copy to
/// each thing that may have news. Waiting from two places at once is not supported.
class Wakeup {
 public:
  Wakeup() : core_(std::make_shared<detail::WakeCore>()) {}

  /// Ends the loop's current wait, or its next one. Any thread; never blocks for long.
  void ring() const { core_->ring(); }

  /// Completes with no error at a ring (also one that came before the call), with
  /// operation_aborted when cancelled. Takes the ring.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait(Token token = {}) const {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [core = core_](auto handler) {
          using Core = detail::WakeCore;
          std::unique_lock lock(core->m);
          if (core->rung) {
            core->rung = false;
            lock.unlock();
            detail::posting<void(boost::system::error_code)>(std::move(handler))(boost::system::error_code{});
            return;
          }
          const auto id = core->next_id++;
          detail::abort_waiter_on_cancel(handler, core, id, &Core::waiter,
                                         [](auto h) { h(boost::asio::error::operation_aborted); });
          core->waiter.emplace(id, detail::posting<void(boost::system::error_code)>(std::move(handler)));
        },
        token);
  }

  /// Waits for a ring (taking it).
  boost::asio::awaitable<void> wait() const {
    (void)co_await async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  /// Waits for a ring until `deadline`: true when it rang (the ring is taken), false at the
  /// deadline. Cancellable: when the caller is cancelled (its task aborted) the wait ends at once
  /// with operation_aborted thrown. Call from a strand (or a single-threaded context).
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) const {
    namespace asio = boost::asio;
    if (take_ring()) co_return true;  // rung already: no timer needed
    auto ex = co_await asio::this_coro::executor;
    auto caller = (co_await asio::this_coro::cancellation_state).slot();
    struct Ends {
      asio::cancellation_signal end;  // the deadline or the caller's cancellation ends the wait
      bool timed_out = false;
    };
    auto ends = std::make_shared<Ends>();
    asio::steady_timer timer(ex, deadline);
    timer.async_wait([ends](boost::system::error_code ec) {
      if (ec) return;
      ends->timed_out = true;
      ends->end.emit(asio::cancellation_type::terminal);
    });
    if (caller.is_connected()) caller.assign([ends](asio::cancellation_type t) { ends->end.emit(t); });
    auto [ec] = co_await async_wait(asio::bind_cancellation_slot(ends->end.slot(), asio::as_tuple(asio::use_awaitable)));
    timer.cancel();
    if (caller.is_connected()) caller.clear();
    if (!ec) co_return true;
    if (ends->timed_out) co_return false;
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration d) const {
    return wait_until(std::chrono::steady_clock::now() + d);
  }

  /// Blocking forms for plain threads: true when it rang (the ring is taken).
  void wait_blocking() const {
    std::unique_lock lock(core_->m);
    core_->cv.wait(lock, [&] { return core_->rung; });
    core_->rung = false;
  }
  bool wait_blocking_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(core_->m);
    if (!core_->cv.wait_until(lock, deadline, [&] { return core_->rung; })) return false;
    core_->rung = false;
    return true;
  }

 private:
  bool take_ring() const {
    std::lock_guard lock(core_->m);
    return std::exchange(core_->rung, false);
  }

  friend class StopReceiver;
  std::shared_ptr<detail::WakeCore> core_;
};

class StopReceiver;

/// Asks for a stop (see the top of this file). Move-only; `clone` gives another sending end, `close`
/// drops this one (a stop when it was the last one).
class StopSender : public detail::SendingEnd<detail::StopCore, StopSender> {
 public:
  StopSender() = default;
  explicit StopSender(std::shared_ptr<detail::StopCore> core) : SendingEnd(std::move(core)) {}

  /// Asks for the stop. Never waits. False when the receiving end is gone (what it stopped has
  /// ended already) or this sender is empty.
  bool request_stop() {
    if (!core_) return false;
    std::unique_lock lock(core_->m);
    if (core_->receiver_gone) return false;
    core_->stop(lock);
    return true;
  }

  /// Whether this sender stops `rx` (both ends of one stop).
  bool stops(const StopReceiver& rx) const;
};

/// Waits for a stop (see the top of this file). An empty receiver counts as stopped. `close` drops
/// the receiving end: later `request_stop` calls say false.
class StopReceiver : public detail::ReceivingEnd<detail::StopCore> {
 public:
  StopReceiver() = default;
  explicit StopReceiver(std::shared_ptr<detail::StopCore> core) : ChannelEnd(std::move(core)) {}

  /// True once the stop was asked or every sender went away; stays true.
  bool stop_requested() const {
    if (!core_) return true;
    std::lock_guard lock(core_->m);
    return core_->stopped;
  }

  /// Rings `w` at the stop (at once when it was asked already).
  void wake_on_stop(const Wakeup& w) const {
    if (!core_) return w.ring();
    std::unique_lock lock(core_->m);
    if (core_->stopped) {
      lock.unlock();
      return w.ring();
    }
    std::erase_if(core_->wakes, [](const auto& p) { return p.expired(); });
    core_->wakes.push_back(w.core_);
  }

  /// Returns at the stop. Cancellable: a cancelled wait throws operation_aborted.
  boost::asio::awaitable<void> wait() const {
    Wakeup w;
    wake_on_stop(w);
    co_await w.async_wait(boost::asio::use_awaitable);
  }
  /// Waits at most `d`: true at the stop, false on time-out. Cancellable like `Wakeup::wait_until`.
  /// Call from a strand.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration d) const {
    Wakeup w;
    wake_on_stop(w);
    co_return co_await w.wait_for(d);
  }
  /// Blocking wait for plain threads: true at the stop, false on time-out.
  bool wait_blocking(std::chrono::steady_clock::duration timeout) const {
    if (!core_) return true;
    std::unique_lock lock(core_->m);
    return core_->cv.wait_for(lock, timeout, [&] { return core_->stopped; });
  }

 private:
  friend class StopSender;
};

inline bool StopSender::stops(const StopReceiver& rx) const { return core_ && core_ == rx.core_; }

/// A new stop: its sending and its receiving end.
inline std::pair<StopSender, StopReceiver> make_stop() {
  auto core = std::make_shared<detail::StopCore>();
  return {StopSender(core), StopReceiver(core)};
}

namespace detail {
// Runs a queue wait (`(*start)(token)`, completing with (error_code, V)) until it completes or `wake`
// rings; a ring that came with a completion is kept for the next wait. The starter comes boxed
// (see rt::run_blocking on closures as coroutine parameters). Call from a strand.
template <class V, class Start>
boost::asio::awaitable<std::optional<V>> until_rung(const Wakeup& wake, Start* raw) {
  namespace asio = boost::asio;
  std::unique_ptr<Start> start(raw);
  auto ex = co_await asio::this_coro::executor;
  struct Race {
    asio::cancellation_signal end_op;    // a ring ends the queue wait
    asio::cancellation_signal end_ring;  // the queue wait's end ends the wait for a ring
    bool done = false;
    bool rang = false;
  };
  auto race = std::make_shared<Race>();
  auto on_ring = [race, wake](boost::system::error_code ec) {
    if (ec) return;
    if (race->done) return wake.ring();  // came after the wait ended: keep it for the next one
    race->rang = true;
    race->end_op.emit(asio::cancellation_type::terminal);
  };
  wake.async_wait(asio::bind_cancellation_slot(race->end_ring.slot(), asio::bind_executor(ex, std::move(on_ring))));
  auto [ec, v] = co_await (*start)(asio::bind_cancellation_slot(race->end_op.slot(), asio::as_tuple(asio::use_awaitable)));
  race->done = true;
  race->end_ring.emit(asio::cancellation_type::terminal);
  if (ec == asio::error::operation_aborted) co_return std::nullopt;
  if (race->rang) wake.ring();  // the ring landed just after the item: keep it
  co_return std::optional<V>(std::move(v));
}
}  // namespace detail

/// The next item of `rx` (inner nullopt: the queue closed), or nullopt when `wake` rang first.
/// No item is lost to a ring. Call from a strand (or a single-threaded context).
template <class T>
boost::asio::awaitable<std::optional<std::optional<T>>> wait_or_wake(Receiver<T>& rx, const Wakeup& wake) {
  auto start = [r = &rx](auto token) { return r->wait(std::move(token)); };
  return detail::until_rung<std::optional<T>>(wake, new decltype(start)(start));
}

/// Sends `item` once there is room: true when sent, false when the receiver is gone, nullopt
/// when `wake` rang first (the item is dropped). Call from a strand.
template <class T>
boost::asio::awaitable<std::optional<bool>> send_or_wake(Sender<T>& tx, T item, const Wakeup& wake) {
  auto start = [t = &tx, item = std::move(item)](auto token) mutable {
    return t->send_wait(std::move(item), std::move(token));
  };
  return detail::until_rung<bool>(wake, new decltype(start)(std::move(start)));
}

/// The next item of `rx`, or nullopt once `stop` was asked (also before the call).
template <class T>
boost::asio::awaitable<std::optional<std::optional<T>>> wait_or_stop(Receiver<T>& rx, const StopReceiver& stop) {
  Wakeup w;
  stop.wake_on_stop(w);
  co_return co_await wait_or_wake(rx, w);
}

}  // namespace tulor
