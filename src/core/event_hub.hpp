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
#include <map>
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
    waiters_.emplace(handle, std::move(wake));
    return handle;
  }

  // Drops a registration that has not fired yet; unknown handles are ignored.
  void unsubscribe(Handle handle) {
    std::lock_guard lock(mutex_);
    waiters_.erase(handle);
  }

  // Wakes every current subscriber once and forgets them.
  void notify() {
    std::map<Handle, std::function<void()>> woken;
    {
      std::lock_guard lock(mutex_);
      woken.swap(waiters_);
    }
    for (auto& [handle, wake] : woken)
      wake();
  }

  std::size_t subscriber_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<Handle, std::function<void()>> waiters_;
  Handle last_handle_ = 0;
};

}  // namespace core
