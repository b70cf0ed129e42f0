// A small wake-up hub for append-only event logs: readers that have caught up
// subscribe once, and the next notify() wakes each of them exactly once.
// Both event streams (jobs and the watch folder) wait on one of these instead
// of polling.
//
// Threads: every member may be called from any thread. Wake callbacks run on
// the notifying thread, outside the hub's lock; a callback that must reach
// another thread (the event loop) posts itself there.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace core {

class EventHub {
 public:
  using Handle = std::uint64_t;

  // Registers `wake` to run once at the next notify(); returns a handle for unsubscribe.
  Handle subscribe(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    const Handle handle = ++last_handle_;
    waiters_.emplace_back(handle, std::move(wake));
    return handle;
  }

  // Drops a registration that has not fired yet; unknown handles are ignored.
  void unsubscribe(Handle handle) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [handle](const Waiter& waiter) { return waiter.first == handle; });
  }

  // Wakes every current subscriber once, in the order they subscribed, and
  // forgets them. Readers that subscribe again while being woken wait for
  // the next notify().
  void notify() {
    std::vector<Waiter> woken;
    {
      std::lock_guard lock(mutex_);
      woken.swap(waiters_);
      // The next round's list starts with room for as many readers.
      waiters_.reserve(woken.size());
    }
    for (auto& [handle, wake] : woken)
      wake();
  }

  std::size_t subscriber_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  using Waiter = std::pair<Handle, std::function<void()>>;
  mutable std::mutex mutex_;
  std::vector<Waiter> waiters_;  // in subscription order; a list, since every notify takes them all
  Handle last_handle_ = 0;
};

}  // namespace core
