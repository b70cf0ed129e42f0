#include "watch/watch_routes.hpp"

#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <deque>

#include "core/env.hpp"
#include "core/logging.hpp"

namespace watch {
namespace {

using http::Json;

std::shared_ptr<WatchFolderRuntime> _runtime(http::RequestContext& ctx) {
  auto runtime = ctx.app.get<WatchFolderRuntime>("watch_runtime");
  if (!runtime) throw std::runtime_error("runtime object missing: watch_runtime");
  return runtime;
}

Json _problem(const char* type, const char* name, const char* msg, const std::string& input) {
  return http::validation_problem(type, Json::array({"query", name}), msg, input);
}

// Reads the optional integer `cursor` and boolean `once` query parameters.
std::pair<std::optional<long long>, bool> _stream_query(const http::Request& request) {
  Json problems = Json::array();
  std::optional<long long> cursor;
  if (auto text = request.query_param("cursor")) {
    const std::string trimmed = core::trim(*text);
    long long value = 0;
    const char* begin = trimmed.data() + (trimmed.starts_with('+') ? 1 : 0);
    const char* end = trimmed.data() + trimmed.size();
    auto [ptr, error] = std::from_chars(begin, end, value);
    if (trimmed.empty() || error != std::errc() || ptr != end) {
      problems.push_back(_problem("int_parsing", "cursor",
                                  "Input should be a valid integer, unable to parse string as an integer",
                                  *text));
    } else {
      cursor = value;
    }
  }
  bool once = false;
  if (auto text = request.query_param("once")) {
    const std::string value = core::normalized(*text);
    if (value == "true" || value == "1" || value == "yes" || value == "y" || value == "on" || value == "t") {
      once = true;
    } else if (!(value == "false" || value == "0" || value == "no" || value == "n" || value == "off" ||
                 value == "f")) {
      problems.push_back(_problem("bool_parsing", "once",
                                  "Input should be a valid boolean, unable to interpret input", *text));
    }
  }
  if (!problems.empty()) throw http::HttpError(422, problems);
  return {cursor, once};
}

// Sends the runtime's events as frames, polling while caught up. Lives on
// the event loop: next() and the timer's completion both run there.
class WatchEventStream : public http::EventStream, public std::enable_shared_from_this<WatchEventStream> {
 public:
  WatchEventStream(std::shared_ptr<WatchFolderRuntime> runtime, boost::asio::any_io_executor loop,
                   long long last, bool once, double poll_seconds)
      : runtime_(std::move(runtime)), timer_(loop), last_(last), once_(once), poll_seconds_(poll_seconds) {}

  void next(Deliver deliver) override {
    if (canceled_) return;
    if (!pending_.empty()) {
      std::string frame = std::move(pending_.front());
      pending_.pop_front();
      return deliver(std::move(frame));
    }
    if (once_ && sent_any_) return deliver(std::nullopt);
    const Json events = runtime_->get_events_after(last_);
    if (!events.empty()) {
      for (const Json& event : events) {
        last_ = event["seq"].get<long long>();
        pending_.push_back("data: " + core::spaced_json(event) + "\n\n");
      }
      sent_any_ = true;
      return next(std::move(deliver));
    }
    timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(poll_seconds_)));
    std::weak_ptr<WatchEventStream> weak = shared_from_this();
    timer_.async_wait([weak, deliver = std::move(deliver)](const boost::system::error_code& error) mutable {
      auto self = weak.lock();
      if (!self || error || self->canceled_) return;
      self->next(std::move(deliver));
    });
  }

  void cancel() override {
    canceled_ = true;
    timer_.cancel();
  }

 private:
  std::shared_ptr<WatchFolderRuntime> runtime_;
  boost::asio::steady_timer timer_;
  long long last_;
  bool once_;
  double poll_seconds_;
  bool sent_any_ = false;
  bool canceled_ = false;
  std::deque<std::string> pending_;
};

template <typename Action>
Json _invalid_as(const char* code, Action&& action) {
  try {
    return action();
  } catch (const std::invalid_argument& error) {
    throw http::HttpError(400, Json{{"code", code}, {"message", error.what()}});
  }
}

std::string _shown(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::optional<std::string> _optional_string(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

}  // namespace

http::Response watch_event_stream_response(std::shared_ptr<WatchFolderRuntime> runtime,
                                           boost::asio::any_io_executor loop, long long cursor, bool once,
                                           double poll_seconds) {
  http::Response response;
  response.content_type = "text/event-stream; charset=utf-8";
  response.headers = {
      {"cache-control", "no-cache"}, {"connection", "keep-alive"}, {"x-accel-buffering", "no"}};
  response.stream =
      std::make_shared<WatchEventStream>(std::move(runtime), std::move(loop), cursor, once, poll_seconds);
  return response;
}

void mount_watch_routes(http::Router& router) {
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

  router.add("GET", "/settings/watch", TokenCheck::bearer,
             [](http::RequestContext& ctx) { return http::Response::json(_runtime(ctx)->get_status()); });

  // Starting and stopping wait for the watch thread: they run on a worker.
  router.add("PUT", "/settings/watch", TokenCheck::bearer,
             [](http::RequestContext& ctx) {
               const Json& body = ctx.body;
               Json status = _invalid_as("invalid_watch_settings", [&] {
                 std::optional<bool> watching;
                 if (body["watching_requested"].is_boolean())
                   watching = body["watching_requested"].get<bool>();
                 return _runtime(ctx)->update_settings(_optional_string(body["watch_folder"]), watching,
                                                       _optional_string(body["output_format"]));
               });
               core::log_info("updated watch settings watch_folder={} watching_requested={} output_format={}",
                              _shown(body["watch_folder"]), _shown(body["watching_requested"]),
                              _shown(body["output_format"]));
               return http::Response::json(status);
             },
             {settings_model, http::Execution::worker});

  router.add("POST", "/watch/start", TokenCheck::bearer,
             [](http::RequestContext& ctx) {
               const Json& format = ctx.body["output_format"];
               Json status = _invalid_as("invalid_watch_start", [&] {
                 return _runtime(ctx)->start_watching(_optional_string(format), false);
               });
               core::log_info("started watch runtime output_format={}", _shown(format));
               return http::Response::json(status);
             },
             {start_model, http::Execution::worker});

  router.add("POST", "/watch/stop", TokenCheck::bearer,
             [](http::RequestContext& ctx) {
               Json status = _runtime(ctx)->stop_watching(true);
               core::log_info("stopped watch runtime");
               return http::Response::json(status);
             },
             {nullptr, http::Execution::worker});

  router.add("GET", "/watch/status", TokenCheck::bearer,
             [](http::RequestContext& ctx) { return http::Response::json(_runtime(ctx)->get_status()); });

  router.add("GET", "/watch/events", TokenCheck::sse, [](http::RequestContext& ctx) {
    auto [cursor, once] = _stream_query(ctx.request);
    auto runtime = _runtime(ctx);
    auto loop = ctx.app.get<boost::asio::any_io_executor>("loop_executor");
    if (!loop) throw std::runtime_error("runtime object missing: loop_executor");
    const long long start = cursor ? std::max(*cursor, 0LL) : runtime->latest_seq();
    return watch_event_stream_response(runtime, *loop, start, once);
  });

  router.add("POST", "/watch/conflicts/{conflict_id}/resolve", TokenCheck::bearer,
             [](http::RequestContext& ctx) -> http::Response {
               const std::string& conflict_id = ctx.path_param("conflict_id");
               try {
                 _runtime(ctx)->resolve_conflict(conflict_id, ctx.body["proceed"].get<bool>());
               } catch (const ConflictNotFoundError& error) {
                 throw http::HttpError(404, Json{{"code", "conflict_not_found"}, {"message", error.what()}});
               }
             },
             {conflict_model});
}

}  // namespace watch
