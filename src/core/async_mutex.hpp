#pragma once
// A lock for asynchronous tasks: waiting for it suspends the task instead of blocking a thread.
// Waiters are served in arrival order. The guard releases on destruction, also when the holding
// coroutine is abandoned.
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/queue.hpp"
#include "core/runtime.hpp"

namespace tulor {

class AsyncMutex {
  // Holding the lock = one item in a queue of capacity one.
  struct Slot {
    Sender<Unit> tx;
    Receiver<Unit> rx;
  };

 public:
  AsyncMutex() {
    auto [tx, rx] = BoundedQueue<Unit>::make(1);
    slot_ = std::make_shared<Slot>(Slot{std::move(tx), std::move(rx)});
  }

  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        slot_ = std::move(o.slot_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (!slot_) return;
      std::optional<Unit> taken;
      slot_->rx.try_recv(taken);
      slot_.reset();
    }
    bool owns() const { return slot_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<Slot> s) : slot_(std::move(s)) {}
    std::shared_ptr<Slot> slot_;
  };

  /// Waits until the lock is free and takes it.
  awaitable<Guard> lock() {
    auto slot = slot_;
    const bool ok = co_await slot->tx.send_wait(Unit{});
    if (!ok) throw std::runtime_error("lock closed");
    co_return Guard(slot);
  }

  /// Takes the lock only if it is free.
  std::optional<Guard> try_lock() {
    if (!slot_->tx.try_send(Unit{})) return std::nullopt;
    return Guard(slot_);
  }

 private:
  std::shared_ptr<Slot> slot_;
};

}  // namespace tulor
