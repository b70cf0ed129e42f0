// A real browser follows a job stream: headless Chromium loads a page that
// opens an EventSource with ?token= and reports what it received.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using core::Json;
using testing_support::http_request;

// Returns the first candidate this user may execute, or an empty string, which the test takes as a
// reason to skip.
std::string find_chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// The test creates a job, starts the browser on a page that follows it, and then polls the server
// for the report the page sends back. The browser's own output is used only to explain a missing
// report.
TEST(Browser, EventSourceFollowsAJobWithTheTokenInTheQuery) {
  const std::string chromium = find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  auto server = testing_support::start_server(FIXTURE_SERVER, {{"QUAVIX_API_TOKEN", "browser-token"}});
  const std::map<std::string, std::string> auth = {{"Authorization", "Bearer browser-token"}};
  auto created = http_request(
      server.port, "POST", "/api/v1/test/jobs", auth,
      Json{{"lines", {"first", "\xC3\xA9t\xC3\xA9"}}, {"delay_ms", 300}, {"result", {{"midi", "out.mid"}}}}
          .dump());
  const std::string job_id = created.json()["job_id"];

  // The process id keeps parallel runs apart, since Chromium locks a profile directory while it is
  // in use.
  const auto profile =
      std::filesystem::temp_directory_path() / ("quavix-chromium-" + std::to_string(::getpid()));
  // The token travels in the address because EventSource cannot set request headers. Chromium
  // refuses to run as root with its sandbox on, hence --no-sandbox.
  testing_support::ChildProcess browser({chromium, "--headless", "--no-sandbox", "--disable-gpu",
                                         "--disable-quic", "--no-first-run",
                                         "--disable-background-networking", "--disable-component-update",
                                         "--disable-sync", "--user-data-dir=" + profile.string(),
                                         "http://127.0.0.1:" + std::to_string(server.port) +
                                             "/api/v1/test/page?job=" + job_id + "&token=browser-token"});

  Json report;
  // 600 rounds of 50 ms give the browser at least 30 seconds to start, load the page and see the
  // job finish; the loop ends as soon as a report is there.
  for (int i = 0; i < 600; ++i) {
    report = http_request(server.port, "GET", "/api/v1/test/report").json()["report"];
    if (!report.is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The browser is stopped before its profile is removed, as it could still be writing there, and
  // both happen before the assertion so that a failed run also cleans up.
  browser.stop(SIGKILL);
  std::filesystem::remove_all(profile);
  ASSERT_FALSE(report.is_null()) << "no report from the browser:\n" << browser.output();
  std::vector<std::string> types;
  for (const auto& event : report["events"])
    types.push_back(event["type"]);
  // Two status events for queued and running, one log event for each line of the job, then the
  // closing event. The indexes 3 and 4 used below rely on this order.
  EXPECT_EQ(types, (std::vector<std::string>{"status", "status", "log", "log", "done"}));
  EXPECT_EQ(report["events"][3]["message"], "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(report["events"][4]["result"]["midi"], "out.mid");
  // The path is followed directly by the arrow, so the logged line leaves out the query and with
  // it the token.
  EXPECT_TRUE(server.process->wait_for_line("GET /api/v1/jobs/" + job_id + "/events -> 200"));
}

}  // namespace
