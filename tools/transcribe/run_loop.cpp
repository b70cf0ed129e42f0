/*
 * Callbacks queued by post() run in batches inside run_until(), which pump_until() repeats until
 * the done signal or the deadline.
 */
#include "run_loop.hpp"

#include <algorithm>

namespace transcribe {

void RunLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  posted_.notify_one();
}

std::size_t RunLoop::run_until(Clock::time_point limit) {
  std::deque<std::function<void()>> batch;
  {
    std::unique_lock lock(mutex_);
    posted_.wait_until(lock, limit, [this] { return !queue_.empty(); });
    // Takes the whole queue, so items posted while this batch runs wait for the next call.
    batch.swap(queue_);
  }
  // Work runs outside the lock so that it may post more.
  for (auto& work : batch)
    work();
  return batch.size();
}

void pump_until(DoneSignal& done, Clock::time_point deadline, RunLoop& loop,
                const std::function<void()>& on_timeout) {
  while (true) {
    // Tested before the deadline, so a signal given during the last slice beats the timeout.
    if (done.try_acquire()) return;
    const auto now = Clock::now();
    if (now > deadline) {
      on_timeout();
      return;
    }
    loop.run_until(now + RUN_LOOP_SLICE);
  }
}

}  // namespace transcribe
