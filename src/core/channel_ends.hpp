#pragma once
// The handles the core's channels hand out (the queues of core/queue.hpp and the stops of
// core/stop.hpp): counted, move-only sending ends and one receiving end. Each handle gives its share
// of the channel back exactly once: when it is destroyed, closed, or overwritten by a move.
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace tulor::detail {

// How each kind of end gives its share back, with the core's lock held.
struct SendSide {
  // `Core` counts its sending ends in `senders` (1 when made); the last one's going calls
  // `close_send_side`.
  template <class Core>
  static void release(Core& core, std::unique_lock<std::mutex>& lock) {
    if (--core.senders == 0) core.close_send_side(lock);
  }
};
struct ReceiveSide {
  template <class Core>
  static void release(Core& core, std::unique_lock<std::mutex>& lock) {
    core.close_receive_side(lock);
  }
};

/// One end of a channel whose core has a mutex `m`; `Side` says how it is given back.
template <class Core, class Side>
class ChannelEnd {
 public:
  ChannelEnd(const ChannelEnd&) = delete;
  ChannelEnd& operator=(const ChannelEnd&) = delete;

  bool valid() const { return core_ != nullptr; }

  /// Drops this end now (same as destroying it).
  void close() { release(); }

 protected:
  ChannelEnd() = default;
  explicit ChannelEnd(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ChannelEnd(ChannelEnd&& o) noexcept : core_(std::move(o.core_)) {}
  ChannelEnd& operator=(ChannelEnd&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~ChannelEnd() { release(); }

  std::shared_ptr<Core> core_;

 private:
  void release() {
    if (!core_) return;
    auto core = std::move(core_);
    std::unique_lock lock(core->m);
    Side::release(*core, lock);
  }
};

/// A sending end; `Derived` is the public handle type, constructible from the core.
template <class Core, class Derived>
class SendingEnd : public ChannelEnd<Core, SendSide> {
 public:
  /// Another sending end of the same channel.
  Derived clone() const {
    std::lock_guard lock(this->core_->m);
    ++this->core_->senders;
    return Derived(this->core_);
  }

 protected:
  SendingEnd() = default;
  using ChannelEnd<Core, SendSide>::ChannelEnd;
};

/// The receiving end: its going calls the core's `close_receive_side`.
template <class Core>
using ReceivingEnd = ChannelEnd<Core, ReceiveSide>;

}  // namespace tulor::detail
