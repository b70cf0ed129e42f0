#include "jobs/jobs_routes.hpp"

#include "core/logging.hpp"

namespace jobs {
namespace {

http::HttpError _not_found(const std::string& job_id) {
  return http::HttpError(404, "Job " + job_id + " not found");
}

JobPtr _require(const std::string& job_id) {
  auto job = JOB_STORE.get_job(job_id);
  if (!job) throw _not_found(job_id);
  return job;
}

// Adapts an EventCursor to the server's event-stream interface.
class JobEventStream : public http::EventStream {
 public:
  explicit JobEventStream(JobPtr job) : cursor_(std::move(job), 0) {}
  void next(Deliver deliver) override {
    cursor_.next([deliver = std::move(deliver)](std::optional<JobEvent> event) {
      if (!event) return deliver(std::nullopt);
      deliver(sse_frame(*event));
    });
  }
  void cancel() override { cursor_.cancel(); }

 private:
  EventCursor cursor_;
};

}  // namespace

http::Response job_event_stream_response(JobPtr job) {
  http::Response response;
  response.content_type = "text/event-stream; charset=utf-8";
  response.headers = {
      {"cache-control", "no-cache"}, {"connection", "keep-alive"}, {"x-accel-buffering", "no"}};
  response.stream = std::make_shared<JobEventStream>(std::move(job));
  return response;
}

void mount_jobs_routes(http::Router& router) {
  using http::TokenCheck;
  router.add("GET", "/jobs/{job_id}", TokenCheck::bearer, [](http::RequestContext& ctx) {
    const auto& job_id = ctx.path_param("job_id");
    auto job = JOB_STORE.get_job(job_id);
    if (!job) {
      core::log_info("job lookup miss job_id={}", job_id);
      throw _not_found(job_id);
    }
    core::log_info("job lookup hit job_id={} status={} operation={}", job_id, to_string(job->status()),
                   job->operation);
    return http::Response::json(job->snapshot());
  });

  router.add("GET", "/jobs/{job_id}/events-since/{start_index:int}", TokenCheck::bearer,
             [](http::RequestContext& ctx) {
               auto job = _require(ctx.path_param("job_id"));
               const auto& events = job->events();
               const long long start = std::max(0LL, ctx.int_param("start_index"));
               Json listed = Json::array();
               for (auto i = static_cast<std::size_t>(start); i < events.size(); ++i) {
                 listed.push_back(events[i].to_dict());
               }
               Json body = Json::object();
               body["total"] = events.size();
               body["events"] = std::move(listed);
               return http::Response::json(body);
             });

  router.add("POST", "/jobs/{job_id}/cancel", TokenCheck::bearer, [](http::RequestContext& ctx) {
    auto job = _require(ctx.path_param("job_id"));
    const bool canceled = JOB_STORE.cancel_job(*job);
    Json body = Json::object();
    body["canceled"] = canceled;
    body["job_id"] = job->job_id;
    return http::Response::json(body);
  });

  router.add("GET", "/jobs/{job_id}/events", TokenCheck::sse, [](http::RequestContext& ctx) {
    return job_event_stream_response(_require(ctx.path_param("job_id")));
  });
}

}  // namespace jobs
