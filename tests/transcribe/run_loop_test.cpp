/*
 * Checks how a thread waits for a DoneSignal while it runs the callbacks posted to its RunLoop.
 * The signal is left unset, set beforehand, given by a posted callback or given directly by
 * another thread, and the tests check whether the timeout action runs and how long the wait takes.
 * The last test fixes which posted work belongs to which run_until call.
 */
#include "run_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace transcribe {
namespace {

using std::chrono::milliseconds;

TEST(PumpUntil, RunsTheTimeoutActionOnceWhenNothingAnswers) {
  RunLoop loop;
  DoneSignal done{0};
  int timeouts = 0;
  const auto start = Clock::now();
  pump_until(done, start + milliseconds(200), loop, [&] { ++timeouts; });
  const auto waited = Clock::now() - start;
  EXPECT_EQ(timeouts, 1);
  EXPECT_GE(waited, milliseconds(200));
  // The wait may overrun its deadline by one loop slice; the further 150 ms allow for a busy
  // machine.
  EXPECT_LT(waited, milliseconds(200) + RUN_LOOP_SLICE + milliseconds(150));
}

TEST(PumpUntil, ReturnsAtOnceWhenAlreadySignalled) {
  RunLoop loop;
  DoneSignal done{1};
  bool timed_out = false;
  pump_until(done, Clock::now() - milliseconds(1), loop, [&] { timed_out = true; });
  EXPECT_FALSE(timed_out);  // the signal is polled before the deadline
}

TEST(PumpUntil, RunsPostedCallbacksOnTheWaitingThread) {
  RunLoop loop;
  DoneSignal done{0};
  std::thread::id ran_on;
  std::thread poster([&] {
    std::this_thread::sleep_for(milliseconds(30));
    loop.post([&] {
      ran_on = std::this_thread::get_id();
      // Released inside the callback, after ran_on is written, so pump_until cannot see the signal
      // before the thread id is there.
      done.release();
    });
  });
  bool timed_out = false;
  pump_until(done, Clock::now() + std::chrono::seconds(5), loop, [&] { timed_out = true; });
  poster.join();
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(PumpUntil, NoticesASignalGivenOutsideTheLoopWithinASlice) {
  RunLoop loop;
  DoneSignal done{0};
  const auto start = Clock::now();
  std::thread giver([&] {
    std::this_thread::sleep_for(milliseconds(100));
    // Nothing is posted here, so the loop gets no work to wake it. The signal is seen at the next
    // poll, up to one slice later.
    done.release();
  });
  pump_until(done, start + std::chrono::seconds(5), loop, [] {});
  giver.join();
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(100));
  EXPECT_LT(waited, milliseconds(100) + RUN_LOOP_SLICE + milliseconds(150));
}

TEST(RunLoop, RunsWorkInPostingOrderAndWorkMayPostMore) {
  RunLoop loop;
  std::vector<int> order;
  loop.post([&] {
    order.push_back(1);
    loop.post([&] { order.push_back(3); });
  });
  loop.post([&] { order.push_back(2); });
  // The first call runs items 1 and 2. Item 3 is posted while item 1 runs and is left for the next
  // call, so work that keeps posting more cannot hold one call forever.
  EXPECT_EQ(loop.run_until(Clock::now() + milliseconds(10)), 2u);
  EXPECT_EQ(loop.run_until(Clock::now() + milliseconds(10)), 1u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(loop.run_until(Clock::now() + milliseconds(10)), 0u);
}

}  // namespace
}  // namespace transcribe
