/*
 * Serves the job registry over HTTP: a job's snapshot, its events from an index, its cancellation
 * and a live event stream. The handlers look the job up in the JobStore by its path id and build
 * the answer from the record. The stream route wraps the record in a JobEventStream, whose cursor
 * yields event indexes that are turned into the record's shared frames. A client can therefore
 * poll or stream the same event list.
 */
#include "jobs/jobs_routes.hpp"

#include "core/logging.hpp"

namespace jobs {
namespace {

std::string job_not_found_message(const std::string& job_id) {
  return "Job " + job_id + " not found";
}

core::DomainError job_not_found(const std::string& job_id) {
  return core::DomainError(core::ErrorKind::not_found, job_not_found_message(job_id));
}

// Does not return null, so handlers may use the job at once; an unknown id leaves as the thrown
// not_found error.
JobPtr require_job(const JobStore& store, const std::string& job_id) {
  auto job = store.get_job(job_id);
  if (!job) throw job_not_found(job_id);
  return job;
}

// Adapts an EventCursor to the server's event-stream interface. The reader's
// `deliver` waits here, so that the cursor's wait holds only this stream.
class JobEventStream : public http::EventStream {
 public:
  explicit JobEventStream(JobPtr job) : job_(job), cursor_(std::move(job), 0) {}
  void next(Deliver deliver) override {
    deliver_ = std::move(deliver);
    cursor_.next([this](std::optional<std::size_t> index) {
      // Taken out first: delivering may ask for the next frame, or end the stream.
      const Deliver waiting = std::move(deliver_);
      // A null frame stands for the end of the events. The conditional yields a copy of the shared
      // pointer, so it outlives a later resize of the record's frame list.
      waiting(index ? job_->frame(*index) : nullptr);
    });
  }
  void cancel() override {
    // The cursor drops its wait first, so no wake-up can find deliver_ empty.
    cursor_.cancel();
    deliver_ = nullptr;
  }
  bool ended() const override { return cursor_.finished(); }

 private:
  JobPtr job_;
  EventCursor cursor_;
  Deliver deliver_;
};

}  // namespace

http::Response job_event_stream_response(JobPtr job) {
  return http::Response::event_stream(std::make_shared<JobEventStream>(std::move(job)));
}

// The handlers keep a reference to store, so it has to outlive the router.
void mount_jobs_routes(http::Router& router, JobStore& store) {
  using http::Execution;
  using http::TokenCheck;
  // The registry belongs to the event loop: every job route runs there.
  router.add("GET", "/jobs/{job_id}", TokenCheck::bearer, Execution::loop,
             [&store](http::RequestContext& ctx) {
               const auto& job_id = ctx.path_param("job_id");
               auto job = store.get_job(job_id);
               if (!job) {
                 core::log_info("job lookup miss job_id={}", job_id);
                 // Answered without an exception: a front end polls ids from before a restart.
                 return http::Response::error(http::status_for(core::ErrorKind::not_found),
                                              job_not_found_message(job_id));
               }
               core::log_info("job lookup hit job_id={} status={} operation={}", job_id,
                              to_string(job->status()), job->operation);
               return http::Response::json(job->snapshot());
             });

  router.add("GET", "/jobs/{job_id}/events-since/{start_index:int}", TokenCheck::bearer, Execution::loop,
             [&store](http::RequestContext& ctx) {
               auto job = require_job(store, ctx.path_param("job_id"));
               const auto& events = job->events();
               const long long start = std::max(0LL, ctx.int_param("start_index"));
               Json listed = Json::array();
               for (auto i = static_cast<std::size_t>(start); i < events.size(); ++i) {
                 listed.push_back(events[i].to_json());
               }
               Json body = Json::object();
               // The total counts the whole list, so it serves as the next start_index: with 5
               // events, start 3 lists events 3 and 4, and asking again from 5 gives an empty list
               // until more arrive.
               body["total"] = events.size();
               body["events"] = std::move(listed);
               return http::Response::json(body);
             });

  router.add("POST", "/jobs/{job_id}/cancel", TokenCheck::bearer, Execution::loop,
             [&store](http::RequestContext& ctx) {
               auto job = require_job(store, ctx.path_param("job_id"));
               // False means the job had already ended; the request still gets a normal answer.
               const bool canceled = store.cancel_job(*job);
               Json body = Json::object();
               body["canceled"] = canceled;
               body["job_id"] = job->job_id;
               return http::Response::json(body);
             });

  router.add("GET", "/jobs/{job_id}/events", TokenCheck::sse, Execution::loop,
             [&store](http::RequestContext& ctx) {
               // An unknown id throws here, before a stream is opened.
               return job_event_stream_response(require_job(store, ctx.path_param("job_id")));
             });
}

}  // namespace jobs
