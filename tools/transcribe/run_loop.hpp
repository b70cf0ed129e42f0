// The main thread's run loop and the wait built on it. Recogniser callbacks
// are posted to the loop from any thread and run on the main thread while it
// waits in pump_until(), in slices of at most 0.05 seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <semaphore>

namespace transcribe {

using Clock = std::chrono::steady_clock;

// Longest single run of the main run loop between two checks of the done signal.
inline constexpr std::chrono::milliseconds RUN_LOOP_SLICE{50};

// A queue of work for the thread that runs it (the main thread).
class RunLoop {
 public:
  // Queues `work`; safe from any thread.
  void post(std::function<void()> work);
  // Runs queued work until some has run or `limit` has passed; returns the
  // number of items run. Only the owning thread calls this.
  std::size_t run_until(Clock::time_point limit);

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
};

// Given once by a result callback; polled (never awaited) by the main thread.
using DoneSignal = std::counting_semaphore<>;

// Returns once `done` has been given. When `deadline` passes first, runs
// `on_timeout` (which, in the tool, ends the process) and then returns.
void pump_until(DoneSignal& done, Clock::time_point deadline, RunLoop& loop,
                const std::function<void()>& on_timeout);

}  // namespace transcribe
