#pragma once
// Bounded queues and one-shot signals for the asynchronous runtime and the audio threads.
//
// `BoundedQueue<T>::make(n)` gives a Sender and a Receiver. `try_send` never waits and drops the item
// when the queue is full (returns false). Dropping the last Sender closes the queue: the Receiver
// still gets every item that was queued, then nullopt. Dropping the Receiver makes every later send
// fail. Waits can be cancelled (asio per-operation cancellation), so they compose with timers
// through `||`.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/channel_ends.hpp"

namespace tulor {

namespace detail {

/// The core's one deadline for a wait: bind the wait to `slot()` and it is cancelled (terminal) at
/// `deadline`, unless it completed first. Lives on the waiting coroutine's frame; going out of
/// scope stops the timer.
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::time_point deadline)
      : signal_(std::make_shared<boost::asio::cancellation_signal>()), timer_(ex, deadline) {
    timer_.async_wait([signal = signal_](boost::system::error_code ec) {
      if (!ec) signal->emit(boost::asio::cancellation_type::terminal);
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { timer_.cancel(); }

  boost::asio::cancellation_slot slot() { return signal_->slot(); }

 private:
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  boost::asio::steady_timer timer_;
};

// A move-only callable, for storing completion handlers of any type.
template <class Sig>
class MoveFunction;
template <class... A>
class MoveFunction<void(A...)> {
 public:
  MoveFunction() = default;
  template <class F>
  explicit MoveFunction(F f) : p_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()(A... a) {
    auto p = std::move(p_);
    p->call(std::forward<A>(a)...);
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(A... a) = 0;
  };
  template <class F>
  struct Impl : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void call(A... a) override { f(std::forward<A>(a)...); }
    F f;
  };
  std::unique_ptr<Base> p_;
};

// Wraps a concrete completion handler so that completing it posts to its associated executor.
template <class Sig, class H>
MoveFunction<Sig> posting(H handler) {
  return MoveFunction<Sig>([h = std::move(handler)](auto... args) mutable {
    auto ex = boost::asio::get_associated_executor(h);
    boost::asio::post(ex, boost::asio::append(std::move(h), std::move(args)...));
  });
}

template <class T>
struct QueueCore {
  using RecvHandler = MoveFunction<void(boost::system::error_code, std::optional<T>)>;
  using SendHandler = MoveFunction<void(boost::system::error_code, bool)>;

  struct SendWaiter {
    std::uint64_t id;
    T item;
    SendHandler handler;
  };

  explicit QueueCore(std::size_t capacity) : cap(capacity) {}

  // The handles' releases (core/channel_ends.hpp), with the lock held.
  void close_send_side(std::unique_lock<std::mutex>& lock) {
    send_side_closed = true;
    pump(lock);
  }
  void close_receive_side(std::unique_lock<std::mutex>& lock) {
    recv_side_closed = true;
    items.clear();
    pump(lock);
  }

  std::mutex m;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t cap;
  std::size_t senders = 1;
  bool send_side_closed = false;  // every sender gone
  bool recv_side_closed = false;  // receiver gone
  std::optional<std::pair<std::uint64_t, RecvHandler>> recv_waiter;
  std::deque<SendWaiter> send_waiters;
  std::uint64_t next_id = 1;

  // Completions run on the waiter's own executor, never inline under our caller.
  template <class H, class... Args>
  static void complete(H handler, Args&&... args) {
    if constexpr (std::is_same_v<H, RecvHandler> || std::is_same_v<H, SendHandler>) {
      handler(std::forward<Args>(args)...);
    } else {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, boost::asio::append(std::move(handler), std::forward<Args>(args)...));
    }
  }

  // Called with the lock held after something changed: moves waiting senders' items into free room
  // and hands an item (or the end) to a waiting receiver. Completions run after unlocking.
  void pump(std::unique_lock<std::mutex>& lock) {
    std::deque<std::pair<SendHandler, bool>> send_done;
    std::optional<std::pair<RecvHandler, std::optional<T>>> recv_done;
    if (recv_side_closed) {
      for (auto& w : send_waiters) send_done.emplace_back(std::move(w.handler), false);
      send_waiters.clear();
    }
    while (!send_waiters.empty() && items.size() < cap) {
      items.push_back(std::move(send_waiters.front().item));
      send_done.emplace_back(std::move(send_waiters.front().handler), true);
      send_waiters.pop_front();
    }
    if (recv_waiter && (!items.empty() || send_side_closed)) {
      std::optional<T> v;
      if (!items.empty()) {
        v = std::move(items.front());
        items.pop_front();
        if (!send_waiters.empty()) {
          items.push_back(std::move(send_waiters.front().item));
          send_done.emplace_back(std::move(send_waiters.front().handler), true);
          send_waiters.pop_front();
        }
      }
      recv_done.emplace(std::move(recv_waiter->second), std::move(v));
      recv_waiter.reset();
    }
    lock.unlock();
    cv.notify_all();
    for (auto& [h, ok] : send_done) complete(std::move(h), boost::system::error_code{}, ok);
    if (recv_done) complete(std::move(recv_done->first), boost::system::error_code{}, std::move(recv_done->second));
  }
};

}  // namespace detail

namespace detail {

// A core's single waiter (`waiter`: an optional id and handler) taken back when `handler`'s
// cancellation slot fires: `abort` completes it, outside the core's lock. A waiter that completed
// first, or a later waiter with another id, is left alone.
template <class Core, class Waiter, class Handler, class Abort>
void abort_waiter_on_cancel(Handler& handler, const std::shared_ptr<Core>& core, std::uint64_t id,
                            Waiter Core::*waiter, Abort abort) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<Core>(core), id, waiter, abort](boost::asio::cancellation_type) {
    auto c = weak.lock();
    if (!c) return;
    std::unique_lock l(c->m);
    auto& w = (*c).*waiter;
    if (!w || w->first != id) return;
    auto h = std::move(w->second);
    w.reset();
    l.unlock();
    abort(std::move(h));
  });
}

}  // namespace detail

template <class T>
class Receiver;

/// A sending end of a queue. Move-only; `clone` gives another sending end, `close` drops this one.
template <class T>
class Sender : public detail::SendingEnd<detail::QueueCore<T>, Sender<T>> {
  using Base = detail::SendingEnd<detail::QueueCore<T>, Sender<T>>;
  using Base::core_;

 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueCore<T>> core) : Base(std::move(core)) {}

  /// Never waits: false when the queue is full, closed or the receiver is gone.
  bool try_send(T item) {
    if (!core_) return false;
    std::unique_lock lock(core_->m);
    if (core_->recv_side_closed || core_->send_side_closed) return false;
    if (core_->items.size() >= core_->cap || !core_->send_waiters.empty()) return false;
    core_->items.push_back(std::move(item));
    core_->pump(lock);
    return true;
  }

  /// One-shot style alias of try_send.
  bool send(T item) { return try_send(std::move(item)); }

  /// Waits for room (cancellable). Yields false when the receiver is gone.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto send_wait(T item, Token token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, bool)>(
        [core = core_](auto handler, T item) {
          using Core = detail::QueueCore<T>;
          if (!core) {
            Core::complete(std::move(handler), boost::system::error_code{}, false);
            return;
          }
          std::unique_lock lock(core->m);
          if (core->recv_side_closed) {
            lock.unlock();
            Core::complete(std::move(handler), boost::system::error_code{}, false);
            return;
          }
          if (core->items.size() < core->cap && core->send_waiters.empty()) {
            core->items.push_back(std::move(item));
            core->pump(lock);
            Core::complete(std::move(handler), boost::system::error_code{}, true);
            return;
          }
          const auto id = core->next_id++;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Core>(core), id](boost::asio::cancellation_type) {
              auto c = weak.lock();
              if (!c) return;
              std::unique_lock l(c->m);
              for (auto it = c->send_waiters.begin(); it != c->send_waiters.end(); ++it) {
                if (it->id == id) {
                  auto h = std::move(it->handler);
                  c->send_waiters.erase(it);
                  l.unlock();
                  Core::complete(std::move(h), boost::asio::error::operation_aborted, false);
                  return;
                }
              }
            });
          }
          core->send_waiters.push_back(
              {id, std::move(item), detail::posting<void(boost::system::error_code, bool)>(std::move(handler))});
        },
        token, std::move(item));
  }
};

/// The receiving end of a queue. Move-only; `close` drops it (later sends fail).
template <class T>
class Receiver : public detail::ReceivingEnd<detail::QueueCore<T>> {
  using Base = detail::ReceivingEnd<detail::QueueCore<T>>;
  using Base::core_;

 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : Base(std::move(core)) {}

  /// Next item; nullopt once the queue is closed and empty. Cancellable: a cancelled wait
  /// throws operation_aborted and loses no item.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto wait(Token token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
        [core = core_](auto handler) {
          using Core = detail::QueueCore<T>;
          if (!core) {
            Core::complete(std::move(handler), boost::system::error_code{}, std::optional<T>{});
            return;
          }
          std::unique_lock lock(core->m);
          const auto id = core->next_id++;
          detail::abort_waiter_on_cancel(handler, core, id, &Core::recv_waiter, [](typename Core::RecvHandler h) {
            Core::complete(std::move(h), boost::asio::error::operation_aborted, std::optional<T>{});
          });
          core->recv_waiter.emplace(id, detail::posting<void(boost::system::error_code, std::optional<T>)>(std::move(handler)));
          core->pump(lock);
        },
        token);
  }

  /// Waits at most `d`: the outer optional is empty on time-out, the inner one on close. Unlike
  /// racing `wait()` against a timer with `||`, an item claimed just as the time runs out is
  /// returned, never lost. Call from a strand (or a single-threaded context).
  boost::asio::awaitable<std::optional<std::optional<T>>> wait_for(std::chrono::steady_clock::duration d) {
    auto ex = co_await boost::asio::this_coro::executor;
    detail::Deadline deadline(ex, std::chrono::steady_clock::now() + d);
    auto [ec, v] = co_await wait(boost::asio::bind_cancellation_slot(
        deadline.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (ec == boost::asio::error::operation_aborted) co_return std::nullopt;
    co_return std::optional<std::optional<T>>(std::move(v));
  }

  enum class TryResult { Item, Empty, Closed };
  /// Non-waiting receive.
  TryResult try_recv(std::optional<T>& out) {
    if (!core_) return TryResult::Closed;
    std::unique_lock lock(core_->m);
    if (!core_->items.empty()) {
      out = std::move(core_->items.front());
      core_->items.pop_front();
      core_->pump(lock);
      return TryResult::Item;
    }
    return core_->send_side_closed ? TryResult::Closed : TryResult::Empty;
  }

  /// Blocking receive for plain threads: the item, or nullopt on close or time-out.
  std::optional<T> wait_blocking(std::chrono::milliseconds timeout) {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->m);
    core_->cv.wait_for(lock, timeout, [&] { return !core_->items.empty() || core_->send_side_closed; });
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> v = std::move(core_->items.front());
    core_->items.pop_front();
    core_->pump(lock);
    return v;
  }

  std::size_t size() const {
    std::lock_guard lock(core_->m);
    return core_->items.size();
  }
  bool closed() const {
    std::lock_guard lock(core_->m);
    return core_->send_side_closed;
  }
};

template <class T>
struct BoundedQueue {
  static std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
    auto core = std::make_shared<detail::QueueCore<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
  }
};

/// A one-shot signal: at most one value; dropping the sender unsent ends the wait with nullopt.
template <class T>
struct OneShot {
  static std::pair<Sender<T>, Receiver<T>> make() { return BoundedQueue<T>::make(1); }
};

/// One-shot with no payload. (Asking something to stop is core/stop.hpp's StopSender.)
struct Unit {};

}  // namespace tulor
