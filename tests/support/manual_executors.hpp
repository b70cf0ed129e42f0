// An event loop and a worker pool that a test turns by hand: posted tasks
// wait in queues until the test runs them, so it decides every interleaving.
// Posting is safe from any thread; running happens on the test's thread.
#pragma once

#include <deque>
#include <mutex>

#include "core/executors.hpp"

namespace testing_support {

class ManualExecutors {
 public:
  // Every lane that blocks shares the one worker queue.
  core::Executors executors() { return {loop_poster(), worker_poster(), worker_poster(), worker_poster()}; }
  std::function<void(core::Task)> loop_poster() { return poster(loop_); }
  std::function<void(core::Task)> worker_poster() { return poster(workers_); }

  // Runs the loop's queued tasks (and those they queue); returns how many ran.
  int run_loop() {
    int count = 0;
    while (run_one(loop_))
      ++count;
    return count;
  }

  // Runs queued tasks, the loop's first, until both queues are empty.
  void drain() {
    while (run_one(loop_) || run_one(workers_)) {
    }
  }

 private:
  std::function<void(core::Task)> poster(std::deque<core::Task>& queue) {
    return [this, &queue](core::Task task) {
      std::lock_guard lock(mutex_);
      queue.push_back(std::move(task));
    };
  }

  bool run_one(std::deque<core::Task>& queue) {
    core::Task task;
    {
      std::lock_guard lock(mutex_);
      if (queue.empty()) return false;
      task = std::move(queue.front());
      queue.pop_front();
    }
    task();
    return true;
  }

  std::mutex mutex_;
  std::deque<core::Task> loop_, workers_;
};

}  // namespace testing_support
