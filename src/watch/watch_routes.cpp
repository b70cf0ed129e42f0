#include "watch/watch_routes.hpp"

#include <boost/asio/post.hpp>
#include <charconv>
#include <cstdint>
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
  Json problem = Json::object();
  problem["type"] = type;
  problem["loc"] = Json::array({"query", name});
  problem["msg"] = msg;
  problem["input"] = input;
  return problem;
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

// Sends the runtime's events as frames. Once caught up it subscribes to the
// runtime's event hub; the wake comes on whichever thread appended the event
// and posts itself to the event loop, so next(), cancel() and the wake's
// continuation all run there and the members need no lock.
class WatchEventStream : public http::EventStream, public std::enable_shared_from_this<WatchEventStream> {
 public:
  WatchEventStream(std::shared_ptr<WatchFolderRuntime> runtime, LoopPoster post_to_loop, long long last,
                   bool once)
      : runtime_(std::move(runtime)), post_to_loop_(std::move(post_to_loop)), last_(last), once_(once) {}
  ~WatchEventStream() override { stop_waiting(); }

  void next(Deliver deliver) override {
    if (canceled_) return;
    if (!pending_.empty()) {
      std::string frame = std::move(pending_.front());
      pending_.pop_front();
      return deliver(std::move(frame));
    }
    if (once_ && sent_any_) return deliver(std::nullopt);
    if (take_new_events()) return next(std::move(deliver));
    wait_for_event(std::move(deliver));
  }

  void cancel() override {
    canceled_ = true;
    stop_waiting();
  }

 private:
  // Queues the frames of the events after the last one sent; returns whether there were any.
  bool take_new_events() {
    const Json events = runtime_->get_events_after(last_);
    for (const Json& event : events) {
      last_ = event["seq"].get<long long>();
      pending_.push_back("data: " + core::spaced_json(event) + "\n\n");
    }
    if (!events.empty()) sent_any_ = true;
    return !events.empty();
  }

  void wait_for_event(Deliver deliver) {
    waiting_ = std::move(deliver);
    const std::uint64_t wait = ++wait_count_;
    std::weak_ptr<WatchEventStream> weak = shared_from_this();
    subscription_ = runtime_->event_hub().subscribe([weak, wait, post = post_to_loop_] {
      post([weak, wait] {
        if (auto self = weak.lock()) self->on_wake(wait);
      });
    });
    // An event stored between the read and the subscription woke nobody.
    if (runtime_->latest_seq() > last_) on_wake(wait);
  }

  // Continues the wait numbered `wait`; a late wake of an earlier wait is ignored.
  void on_wake(std::uint64_t wait) {
    if (canceled_ || wait != wait_count_ || !waiting_) return;
    Deliver deliver = std::move(*waiting_);
    stop_waiting();
    next(std::move(deliver));
  }

  void stop_waiting() {
    if (subscription_) runtime_->event_hub().unsubscribe(*subscription_);
    subscription_.reset();
    waiting_.reset();
  }

  std::shared_ptr<WatchFolderRuntime> runtime_;
  LoopPoster post_to_loop_;
  long long last_;
  bool once_;
  bool sent_any_ = false;
  bool canceled_ = false;
  std::deque<std::string> pending_;
  std::optional<Deliver> waiting_;
  std::optional<core::EventHub::Handle> subscription_;
  std::uint64_t wait_count_ = 0;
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
                                           LoopPoster post_to_loop, long long cursor, bool once) {
  http::Response response;
  response.content_type = "text/event-stream; charset=utf-8";
  response.headers = {
      {"cache-control", "no-cache"}, {"connection", "keep-alive"}, {"x-accel-buffering", "no"}};
  response.stream =
      std::make_shared<WatchEventStream>(std::move(runtime), std::move(post_to_loop), cursor, once);
  return response;
}

void mount_watch_routes(http::Router& router) {
  using http::TokenCheck;
  static const http::ModelPtr settings_model = http::Model::make({
      http::Field::string("watch_folder").default_to(nullptr),
      http::Field::boolean("watching_requested").default_to(nullptr),
      http::Field::string("output_format").default_to(nullptr),
  });
  static const http::ModelPtr start_model = http::Model::make({
      http::Field::string("output_format").default_to(nullptr),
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
    LoopPoster post_to_loop = [executor = *loop](std::function<void()> task) {
      boost::asio::post(executor, std::move(task));
    };
    return watch_event_stream_response(runtime, std::move(post_to_loop), start, once);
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
