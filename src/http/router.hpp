// Routes under one prefix with path parameters, a token check and an optional
// request model per route, and the dispatcher that runs the whole request
// pipeline around a handler: token check, path parameters, body model,
// handler (on the event loop or on the worker pool), error forms and the
// request log line.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/executors.hpp"
#include "http/auth.hpp"
#include "http/model.hpp"
#include "http/request.hpp"

namespace http {

inline constexpr const char* API_PREFIX = "/api/v1";

// What a handler sees besides the request.
struct RequestContext {
  const Request& request;
  std::map<std::string, std::string> path_params;  // decoded; ":int" ones are whole numbers of any length
  Json body;                                       // validated body with defaults; null without a model

  const std::string& path_param(const std::string& name) const { return path_params.at(name); }
  // Returns a ":int" parameter; one beyond the range of long long reads as its nearest end.
  long long int_param(const std::string& name) const;
};

using Handler = std::function<Response(RequestContext&)>;

// Where a handler runs; every route says which. Handlers that block briefly
// (file writes, fsync, subprocesses, SQLite) run on the worker lane; those
// that wait on a model call run on the call lane, so that they never hold up
// the short ones. Neither may touch loop-owned state (the job registry,
// sessions) except by posting to the loop. Handlers on the loop must never
// block.
enum class Execution { loop, worker, call };

struct Route {
  std::string method;
  std::string pattern;  // relative to the prefix, e.g. "/jobs/{job_id}/events-since/{start_index:int}"
  TokenCheck token_check;
  Execution execution;
  Handler handler;
  ModelPtr body_model;                // validates the body before the handler runs; may be null
  std::vector<std::string> segments;  // split pattern
};

class Router {
 public:
  explicit Router(std::string prefix = API_PREFIX) : prefix_(std::move(prefix)) {}

  void add(std::string method, std::string pattern, TokenCheck check, Execution execution, Handler handler,
           ModelPtr body_model = nullptr);

  enum class Outcome { found, not_found, method_not_allowed };
  struct Match {
    Outcome outcome = Outcome::not_found;
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    std::vector<std::string> allowed_methods;  // of the path, when the method is not among them
  };
  // Finds the route for `method` and a decoded `path` (with the prefix).
  Match match(const std::string& method, const std::string& path) const;

  const std::string& prefix() const { return prefix_; }
  // Returns every route in the order they were added.
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::string prefix_;
  std::vector<Route> routes_;
};

// Returns the HTTP status that answers a domain error of `kind`.
int status_for(core::ErrorKind kind);

// Runs requests through the pipeline. Lives on the event loop; `done` is
// always called on the event loop, exactly once.
class Dispatcher {
 public:
  Dispatcher(const Router& router, core::Executors executors)
      : router_(router), executors_(std::move(executors)) {}

  void dispatch(std::shared_ptr<Request> request, std::function<void(Response)> done) const;

 private:
  const Router& router_;
  core::Executors executors_;
};

}  // namespace http
