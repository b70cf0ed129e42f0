// The server's lanes of blocking work, in process: a task that fails
// without catching its failure is logged, and its lane (and the process)
// goes on serving the tasks after it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "http/router.hpp"
#include "http/server.hpp"
#include "support/log_capture.hpp"

namespace http {
namespace {

TEST(Lanes, ATaskThatThrowsIsLoggedAndItsLaneGoesOn) {
  const Router router;
  // One thread a lane, so the task after a failure runs on the same thread.
  ServerConfig config;
  config.port = 0;
  config.worker_threads = config.job_threads = config.call_threads = 1;
  Server server(config, router);
  const core::Executors executors = server.executors();
  struct Case {
    const char* lane;
    const std::function<void(core::Task)>& post;
    std::function<void()> failure;
    std::string logged;
  };
  const Case cases[] = {
      {"workers", executors.workers, [] { throw std::runtime_error("settings file vanished"); },
       "[backend] ERROR: a task on a worker lane failed\nsettings file vanished\n"},
      {"jobs", executors.jobs, [] { throw std::logic_error("job body broke"); },
       "[backend] ERROR: a task on a worker lane failed\njob body broke\n"},
      {"calls", executors.calls, [] { throw 42; },
       "[backend] ERROR: a task on a worker lane failed\nunknown failure\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lane);
    testing_support::LogCapture log;
    std::promise<void> after;
    std::future<void> ran = after.get_future();
    c.post(c.failure);
    c.post([&after] { after.set_value(); });
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the lane stopped";
    EXPECT_EQ(log.text(), c.logged);
  }
}

}  // namespace
}  // namespace http
