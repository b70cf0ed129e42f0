/*
 * Turns HTTP requests into calls on the watch runtime, and the runtime's events into server-sent
 * event frames. The settings, start, stop, status and conflict handlers make one blocking call
 * each and answer with JSON or an error. The event route instead picks a starting sequence number
 * and hands the response a stream that gives out one frame per next() call. When its queue is
 * empty, the stream subscribes to the runtime's event hub; a notification is posted to the event
 * loop, where it resumes the waiting next(). The stream's own state has no lock and relies on
 * staying on that loop.
 */
#include "watch/watch_routes.hpp"

#include <charconv>
#include <deque>

#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "http/model.hpp"

namespace watch {
namespace {

using http::Json;

Json query_problem(const char* type, const char* name, const char* msg, const std::string& input) {
  return http::validation_problem(type, Json::array({"query", name}), msg, input);
}

// Reads the optional integer `cursor` and boolean `once` query parameters.
std::pair<std::optional<long long>, bool> stream_query(const http::Request& request) {
  // Problems are collected rather than thrown at once, so one 422 answer can name both parameters.
  Json problems = Json::array();
  std::optional<long long> cursor;
  if (auto text = request.query_param("cursor")) {
    const std::string trimmed = core::trim(*text);
    long long value = 0;
    // std::from_chars reads a minus sign but refuses a plus, so a leading plus is skipped: "+5"
    // reads as 5.
    const char* begin = trimmed.data() + (trimmed.starts_with('+') ? 1 : 0);
    const char* end = trimmed.data() + trimmed.size();
    auto [ptr, error] = std::from_chars(begin, end, value);
    // Text left over, as in "12x", leaves `ptr` short of `end`; a number too large for long long
    // sets `error`. Both are refused.
    if (trimmed.empty() || error != std::errc() || ptr != end) {
      problems.push_back(
          query_problem("int_parsing", "cursor",
                        "Input should be a valid integer, unable to parse string as an integer", *text));
    } else {
      cursor = value;
    }
  }
  bool once = false;
  if (auto text = request.query_param("once")) {
    if (const std::optional<bool> value = http::boolean_text(*text)) {
      once = *value;
    } else {
      problems.push_back(query_problem("bool_parsing", "once",
                                       "Input should be a valid boolean, unable to interpret input", *text));
    }
  }
  if (!problems.empty()) throw http::HttpError(422, problems);
  return {cursor, once};
}

// Sends the runtime's events as frames; when caught up it waits for the
// runtime's next event. Lives on the event loop: next(), cancel() and the
// posted wake-ups all run there.
class WatchEventStream : public http::EventStream, public std::enable_shared_from_this<WatchEventStream> {
 public:
  WatchEventStream(std::shared_ptr<WatchFolderRuntime> runtime, std::function<void(core::Task)> post_to_loop,
                   long long last, bool once)
      : runtime_(std::move(runtime)), post_to_loop_(std::move(post_to_loop)), last_(last), once_(once) {}

  // Drops the subscription of a stream destroyed while it still waits.
  ~WatchEventStream() override { stop_waiting(); }

  // Delivers one queued frame, ends the stream, or keeps `deliver` until an event comes. After
  // cancel() it returns without calling `deliver`.
  void next(Deliver deliver) override {
    if (canceled_) return;
    if (!pending_.empty()) {
      // The frame leaves the queue before `deliver` runs, so the queue is already right if
      // `deliver` asks for the next frame at once.
      std::string frame = std::move(pending_.front());
      pending_.pop_front();
      return deliver(std::make_shared<const std::string>(std::move(frame)));
    }
    // Reached only with an empty queue, so the whole first batch has gone out. With no event so
    // far, a `once` stream still waits for one.
    if (once_ && sent_any_) return deliver(nullptr);
    // Subscribe before looking, so that an event emitted in between still wakes us.
    auto waiting = std::make_shared<Deliver>(std::move(deliver));
    // The callback holds the stream weakly; a strong pointer would let a pending wait keep the
    // stream alive and its destructor from unsubscribing.
    std::weak_ptr<WatchEventStream> weak = shared_from_this();
    waiter_ = runtime_->event_hub().subscribe([weak, waiting, post = post_to_loop_, id = ++wait_id_] {
      // The callback does no more than post, using its own copy of the poster, so it leaves the
      // stream's state alone outside the loop.
      post([weak, waiting, id] {
        auto self = weak.lock();
        // If wait 1 was given up after its wake-up was posted and wait 2 is now pending, id 1 no
        // longer matches 2 and the late wake-up is dropped.
        if (!self || self->canceled_ || !self->waiter_ || self->wait_id_ != id)
          return;  // a wait given up since
        self->waiter_.reset();
        self->next(std::move(*waiting));
      });
    });
    // Events were already there, so the wait is undone and the inner next() finds a filled queue.
    // A wake-up posted meanwhile sees no waiter and cannot use the moved `deliver` again.
    if (take_new_events()) {
      stop_waiting();
      next(std::move(*waiting));
    }
  }

  void cancel() override {
    canceled_ = true;
    stop_waiting();
  }

 private:
  // Queues the frames of events after `last_`; returns whether there were any.
  bool take_new_events() {
    // The runtime keeps a limited number of events, so a stream far behind continues with the
    // oldest one kept.
    const Json events = runtime_->get_events_after(last_);
    for (const Json& event : events) {
      // Advances when an event is queued, not when it is delivered, so the next look does not
      // queue it twice.
      last_ = event["seq"].get<long long>();
      pending_.push_back("data: " + core::spaced_json(event) + "\n\n");
    }
    if (!events.empty()) sent_any_ = true;
    return !events.empty();
  }

  // May be called with no wait pending. It cannot recall a wake-up already posted; clearing
  // `waiter_` makes that one return early.
  void stop_waiting() {
    if (waiter_) runtime_->event_hub().unsubscribe(*waiter_);
    waiter_.reset();
  }

  std::shared_ptr<WatchFolderRuntime> runtime_;
  std::function<void(core::Task)> post_to_loop_;
  long long last_;
  bool once_;
  bool sent_any_ = false;
  bool canceled_ = false;
  std::deque<std::string> pending_;
  std::optional<core::EventHub::Handle> waiter_;  // set while a wait is pending
  std::uint64_t wait_id_ = 0;                     // counts waits: a wake-up delivers only for the pending one
};

// Runs `action` and reports a std::invalid_argument from it as an invalid_input error carrying the
// route's `code`. Other exceptions pass through unchanged.
template <typename Action>
Json invalid_as(const char* code, Action&& action) {
  try {
    return action();
  } catch (const std::invalid_argument& error) {
    throw core::DomainError(core::ErrorKind::invalid_input, error.what(),
                            core::coded_detail(code, error.what()));
  }
}

// Reads the body's optional `output_format`; throws WatchArgumentError for an unknown one.
std::optional<OutputFormat> output_format_of(const Json& body) {
  const std::optional<std::string> text = core::string_member(body, "output_format");
  if (!text) return std::nullopt;
  return parse_output_format(*text);
}

// Formats a body member for the log lines: strings appear without quotes, and null as None.
std::string shown(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

http::Response watch_event_stream_response(std::shared_ptr<WatchFolderRuntime> runtime,
                                           std::function<void(core::Task)> post_to_loop, long long cursor,
                                           bool once) {
  return http::Response::event_stream(
      std::make_shared<WatchEventStream>(std::move(runtime), std::move(post_to_loop), cursor, once));
}

void mount_watch_routes(http::Router& router, std::shared_ptr<WatchFolderRuntime> watch_runtime,
                        std::function<void(core::Task)> post_to_loop) {
  using http::Execution;
  using http::TokenCheck;
  static const http::ModelPtr settings_model = http::Model::make({
      http::Field::string("watch_folder").max_length(4096).default_to(nullptr),
      http::Field::boolean("watching_requested").default_to(nullptr),
      http::Field::string("output_format").max_length(64).default_to(nullptr),
  });
  static const http::ModelPtr start_model = http::Model::make({
      http::Field::string("output_format").max_length(64).default_to(nullptr),
  });
  static const http::ModelPtr conflict_model = http::Model::make({
      http::Field::boolean("proceed").required(),
  });

  // The watch runtime's lock may be held while files move: every route runs on a worker.
  router.add(
      "GET", "/settings/watch", TokenCheck::bearer, Execution::worker,
      [watch_runtime](http::RequestContext&) { return http::Response::json(watch_runtime->get_status()); });

  router.add(
      "PUT", "/settings/watch", TokenCheck::bearer, Execution::worker,
      [watch_runtime](http::RequestContext& ctx) {
        const Json& body = ctx.body;
        Json status = invalid_as("invalid_watch_settings", [&] {
          std::optional<bool> watching;
          // Null leaves `watching` empty, which neither starts nor stops the runtime by request; a
          // changed folder still restarts an active run.
          if (body["watching_requested"].is_boolean()) watching = body["watching_requested"].get<bool>();
          // Read before anything is saved: a refused format leaves the settings as they were.
          const std::optional<OutputFormat> format = output_format_of(body);
          return watch_runtime->update_settings(core::string_member(body, "watch_folder"), watching, format);
        });
        core::log_info("updated watch settings watch_folder={} watching_requested={} output_format={}",
                       shown(body["watch_folder"]), shown(body["watching_requested"]),
                       shown(body["output_format"]));
        return http::Response::json(status);
      },
      settings_model);

  router.add(
      "POST", "/watch/start", TokenCheck::bearer, Execution::worker,
      [watch_runtime](http::RequestContext& ctx) {
        const Json& format = ctx.body["output_format"];
        Json status = invalid_as("invalid_watch_start", [&] {
          // Without a forced restart, a live run on the same folder carries on, unless the body
          // names a different format. No format keeps the current one.
          return watch_runtime->start_watching(output_format_of(ctx.body), false);
        });
        core::log_info("started watch runtime output_format={}", shown(format));
        return http::Response::json(status);
      },
      start_model);

  router.add("POST", "/watch/stop", TokenCheck::bearer, Execution::worker,
             [watch_runtime](http::RequestContext&) {
               // True also clears the saved watching request, so the next startup() does not
               // resume watching.
               Json status = watch_runtime->stop_watching(true);
               core::log_info("stopped watch runtime");
               return http::Response::json(status);
             });

  router.add(
      "GET", "/watch/status", TokenCheck::bearer, Execution::worker,
      [watch_runtime](http::RequestContext&) { return http::Response::json(watch_runtime->get_status()); });

  // Runs on the loop, unlike the other routes, because the stream it creates lives there.
  router.add("GET", "/watch/events", TokenCheck::sse, Execution::loop,
             [watch_runtime, post_to_loop](http::RequestContext& ctx) {
               auto [cursor, once] = stream_query(ctx.request);
               // Without a cursor the stream starts after the newest event. If that is 7, the
               // first one sent is 8, while cursor 5 sends 6 and 7 first. Negative cursors count
               // as 0, before the first event.
               const long long start = cursor ? std::max(*cursor, 0LL) : watch_runtime->latest_seq();
               return watch_event_stream_response(watch_runtime, post_to_loop, start, once);
             });

  router.add(
      "POST", "/watch/conflicts/{conflict_id}/resolve", TokenCheck::bearer, Execution::worker,
      [watch_runtime](http::RequestContext& ctx) -> http::Response {
        // Always a ConflictNotFoundError: the runtime never creates conflicts.
        watch_runtime->resolve_conflict(ctx.path_param("conflict_id"), ctx.body["proceed"].get<bool>());
        throw std::logic_error("conflict resolution returned");
      },
      conflict_model);
}

}  // namespace watch
