// The job route helper in process: a mounted route's handler creates its job,
// the frame runs the body on hand-turned executors, and the demo points are
// applied once around the typed work: a replay answers instead of the work, a
// take is recorded of a real run only while its job is not canceled.
#include "jobs/job_route.hpp"

#include <gtest/gtest.h>

#include "jobs/job_store.hpp"
#include "support/log_capture.hpp"
#include "support/manual_executors.hpp"

namespace jobs {
namespace {

// A typed result, written by its own to_json.
struct Tally {
  int count = 0;
  Json to_json() const { return {{"count", count}}; }
};

const http::ModelPtr TALLY_REQUEST = http::Model::make({
    http::Field::string("file_path").required(),
    http::Field::boolean("demo_cache_replay").default_to(false),
});

// The job's events as "type:message:error:result" words.
std::vector<std::string> trail(const JobRecord& job) {
  std::vector<std::string> out;
  for (const auto& event : job.events()) {
    std::string kind = to_string(event.event_type);
    if (event.message) kind += ":" + *event.message;
    if (event.error) kind += ":" + *event.error;
    if (event.result) kind += ":" + event.result->dump();
    out.push_back(kind);
  }
  return out;
}

class JobRouteTest : public ::testing::Test {
 protected:
  // Mounts the route at /tally with `policy`, the test's hooks and a work
  // that, with `cancel_during_work`, is canceled while it runs (as the loop
  // would do) and still returns its result, as an upload that had ended does.
  void mount(CancelPolicy policy, bool cancel_during_work) {
    mount_job_route<Tally>(
        router_, runner_,
        {.path = "/tally",
         .operation = "tally",
         .label = "tally",
         .request_model = TALLY_REQUEST,
         .work =
             [this, cancel_during_work](JobContext& context) {
               ++work_runs_;
               if (cancel_during_work) store_.cancel_job(*store_.get_job(context.job_id()));
               return Tally{.count = 3};
             },
         .opening_line =
             [](const Json& input) { return "Counting " + input["file_path"].get<std::string>(); },
         .cancel_policy = policy,
         .demo_hooks = &hooks_});
  }

  // Posts `body` (validated with its defaults) and turns the executors until nothing is left.
  JobPtr post(const Json& body) {
    const http::Router::Match match = router_.match("POST", "/api/v1/tally");
    EXPECT_EQ(match.outcome, http::Router::Outcome::found);
    http::Request request;
    const http::Validated validated = match.route->body_model->validate(body);
    EXPECT_TRUE(validated.ok()) << validated.errors.dump();
    http::RequestContext context{request, {}, validated.value};
    const http::Response response = match.route->handler(context);
    const JobPtr job = store_.get_job(Json::parse(response.body)["job_id"].get<std::string>());
    manual_.drain();
    return job;
  }

  testing_support::ManualExecutors manual_;
  JobStore store_;
  JobRunner runner_{store_, manual_.executors()};
  http::Router router_;
  DemoHooks<Tally> hooks_;
  int work_runs_ = 0;
  std::vector<int> takes_;
};

TEST_F(JobRouteTest, RecordsATakeOfARealRunOnlyWhileItsJobIsNotCanceled) {
  struct Row {
    const char* name;
    CancelPolicy policy;
    bool cancel_during_work;
    std::vector<std::string> events;
    std::size_t takes;
  };
  const std::vector<Row> rows = {
      {"a real run",
       CancelPolicy::stop_silently,
       false,
       {"status:queued", "status:running", "log:Counting a.wav", R"(done:{"count":3})"},
       1},
      // Canceled before the loop took the "running" post. The outcome of an
      // upload is still recorded after a cancel, but it is no take.
      {"canceled, outcome recorded",
       CancelPolicy::record_outcome,
       true,
       {"status:queued", "error:canceled", "log:Counting a.wav", R"(done:{"count":3})"},
       0},
      {"canceled, stops silently", CancelPolicy::stop_silently, true, {"status:queued", "error:canceled"}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    router_ = http::Router();
    takes_.clear();
    hooks_.record_take = [this](JobContext&, const Tally& result) { takes_.push_back(result.count); };
    mount(row.policy, row.cancel_during_work);
    const JobPtr job = post({{"file_path", "a.wav"}});
    EXPECT_EQ(trail(*job), row.events);
    EXPECT_EQ(takes_.size(), row.takes);
    if (row.takes > 0) {
      EXPECT_EQ(takes_.front(), 3);
    }
  }
}

TEST_F(JobRouteTest, AReplayAnswersInsteadOfTheWorkAndIsNoTake) {
  hooks_.replay = [](JobContext& context) -> std::optional<Json> {
    if (!context.input()["demo_cache_replay"].get<bool>()) return std::nullopt;
    return Json{{"provider", "cache"}};
  };
  hooks_.record_take = [this](JobContext&, const Tally& result) { takes_.push_back(result.count); };
  mount(CancelPolicy::stop_silently, false);

  const JobPtr replayed = post({{"file_path", "a.wav"}, {"demo_cache_replay", true}});
  EXPECT_EQ(trail(*replayed),
            (std::vector<std::string>{"status:queued", "status:running", "log:Counting a.wav",
                                      R"(done:{"provider":"cache"})"}));
  EXPECT_EQ(work_runs_, 0);
  EXPECT_TRUE(takes_.empty());

  const JobPtr real = post({{"file_path", "a.wav"}});
  EXPECT_EQ(trail(*real).back(), R"(done:{"count":3})");
  EXPECT_EQ(work_runs_, 1);
  EXPECT_EQ(takes_, std::vector<int>{3});
}

TEST_F(JobRouteTest, NamesTheJobInItsLogLines) {
  mount(CancelPolicy::stop_silently, false);
  testing_support::LogCapture log;
  const JobPtr job = post({{"file_path", "a.wav"}});
  const std::string text = log.text();
  EXPECT_NE(text.find("INFO: accepted tally request job_id=" + job->job_id + " file=a.wav\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("INFO: running tally job_id=" + job->job_id + " file=a.wav\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace jobs
