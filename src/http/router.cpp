#include "http/router.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <string_view>

#include "core/cancel.hpp"
#include "core/logging.hpp"

namespace http {
namespace {

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  if (path.empty() || path[0] != '/') return out;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// A whole number of any length, with an optional sign.
bool is_integer(const std::string& text) {
  std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i >= text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Returns the parameter name and whether it is typed ":int", for a "{...}" segment.
std::optional<std::pair<std::string, bool>> parameter_of(const std::string& segment) {
  if (segment.size() < 3 || segment.front() != '{' || segment.back() != '}') return std::nullopt;
  std::string inner = segment.substr(1, segment.size() - 2);
  if (inner.size() > 4 && inner.ends_with(":int"))
    return std::make_pair(inner.substr(0, inner.size() - 4), true);
  return std::make_pair(inner, false);
}

}  // namespace

long long RequestContext::int_param(const std::string& name) const {
  const std::string& text = path_params.at(name);
  const bool negative = text.front() == '-';
  const std::string_view digits = std::string_view(text).substr(text.front() == '+' || negative ? 1 : 0);
  unsigned long long magnitude = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr auto most = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (parsed.ec == std::errc::result_out_of_range || magnitude > most) {
    return negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  }
  return negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
}

void Router::add(std::string method, std::string pattern, TokenCheck check, Execution execution,
                 Handler handler, ModelPtr body_model) {
  Route route{std::move(method),  std::move(pattern),    check, execution,
              std::move(handler), std::move(body_model), {}};
  route.segments = split_path(prefix_ + route.pattern);
  routes_.push_back(std::move(route));
}

Router::Match Router::match(const std::string& method, const std::string& path) const {
  const auto segments = split_path(path);
  Match result;
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    bool matched = true;
    for (std::size_t i = 0; i < segments.size() && matched; ++i) {
      if (auto parameter = parameter_of(route.segments[i])) {
        if (segments[i].empty()) matched = false;
        params[parameter->first] = segments[i];
      } else {
        matched = route.segments[i] == segments[i];
      }
    }
    if (!matched) continue;
    if (route.method != method) {
      result.outcome = Outcome::method_not_allowed;
      if (std::find(result.allowed_methods.begin(), result.allowed_methods.end(), route.method) ==
          result.allowed_methods.end())
        result.allowed_methods.push_back(route.method);
      continue;
    }
    result.outcome = Outcome::found;
    result.route = &route;
    result.params = std::move(params);
    result.allowed_methods.clear();
    return result;
  }
  return result;
}

namespace {

// Checks the typed path parameters; returns the 422 problems.
Json path_problems(const Route& route, const std::map<std::string, std::string>& params) {
  Json problems = Json::array();
  for (const auto& segment : route.segments) {
    auto parameter = parameter_of(segment);
    if (!parameter || !parameter->second) continue;
    const std::string& value = params.at(parameter->first);
    if (!is_integer(value)) {
      problems.push_back(
          validation_problem("int_parsing", Json::array({"path", parameter->first}),
                             "Input should be a valid integer, unable to parse string as an integer", value));
    }
  }
  return problems;
}

// What a failure answers, and whether it is a fault (anything but the
// frame's own errors and domain errors, which are answers of their own).
struct FailureAnswer {
  Response response;
  bool fault = false;
};

// The one answer of each failure: the frame's own errors carry their status,
// domain errors their kind, and anything else is unexpected (500).
FailureAnswer answer_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& error) {
    return {Response::error(error.status(), error.detail())};
  } catch (const core::DomainError& error) {
    return {Response::error(status_for(error.kind()), error.detail())};
  } catch (...) {
    return {Response::error(500, "Internal Server Error"), true};
  }
}

// Runs the handler; a failure comes back as a value, never as an exception.
std::pair<Response, std::exception_ptr> invoke(const Route& route, RequestContext& context) {
  try {
    return {route.handler(context), nullptr};
  } catch (...) {
    return {Response{}, std::current_exception()};
  }
}

// Returns the answer of a request that cannot reach its handler (no route,
// another method, a refused token, invalid path parameters or body), or
// nothing; fills in `context` otherwise. A miss is common (probes, typos) and
// answered without an exception.
std::optional<Response> refusal(Router::Match& match, const Request& request, RequestContext& context) {
  if (match.outcome == Router::Outcome::not_found) return Response::error(404, "Not Found");
  if (match.outcome == Router::Outcome::method_not_allowed) {
    Response response = Response::error(405, "Method Not Allowed");
    response.headers.emplace_back("allow", fmt::format("{}", fmt::join(match.allowed_methods, ", ")));
    return response;
  }
  const Route& route = *match.route;
  if (!passes_token_check(route.token_check, request)) {
    Response response = Response::error(401, INVALID_TOKEN_MESSAGE);
    response.headers.emplace_back("www-authenticate", "Bearer");
    return response;
  }
  if (Json problems = path_problems(route, match.params); !problems.empty())
    return Response::error(422, problems);
  context.path_params = std::move(match.params);
  if (route.body_model) {
    Validated validated = route.body_model->validate_text(request.body);
    if (!validated.ok()) return Response::error(422, validated.errors);
    context.body = std::move(validated.value);
  }
  return std::nullopt;
}

}  // namespace

int status_for(core::ErrorKind kind) {
  switch (kind) {
    case core::ErrorKind::invalid_input:
      return 400;
    case core::ErrorKind::not_found:
      return 404;
    case core::ErrorKind::conflict:
      return 409;
    case core::ErrorKind::unavailable:
      return 503;
  }
  return 500;
}

void Dispatcher::dispatch(std::shared_ptr<Request> request, std::function<void(Response)> done) const {
  const auto started = std::chrono::steady_clock::now();
  // Writes the request line once the response is known; an unexpected failure
  // is logged instead, with its description, and answered with 500.
  auto finish = [request, started, done = std::move(done)](Response response, std::exception_ptr failure) {
    if (failure) {
      FailureAnswer answer = answer_failure(failure);
      if (request->client_gone->load()) {
        // The work stopped because nobody waits for it any more.
        core::log_info("{} {} -> client went away; work stopped", request->method, request->path);
        return done(std::move(answer.response));
      }
      if (answer.fault) {
        core::log_record(core::LogLevel::error,
                         fmt::format("request failed: {} {}", request->method, request->path), failure);
        return done(std::move(answer.response));
      }
      response = std::move(answer.response);
    }
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    core::log_info("{} {} -> {} in {:.1f}ms", request->method, request->path, response.status, elapsed_ms);
    done(std::move(response));
  };

  auto context = std::make_shared<RequestContext>(RequestContext{*request, {}, nullptr});
  Router::Match match = router_.match(request->method, request->path);
  std::optional<Response> refused;
  try {
    refused = refusal(match, *request, *context);
  } catch (...) {
    return finish(Response{}, std::current_exception());
  }
  if (refused) return finish(std::move(*refused), nullptr);

  const Route* route = match.route;
  if (route->execution == Execution::loop) {
    auto [response, failure] = invoke(*route, *context);
    finish(std::move(response), failure);
    return;
  }
  // Blocking handler: run on its lane, answer from the loop.
  const auto& lane = route->execution == Execution::call ? executors_.calls : executors_.workers;
  lane([route, context, request, finish = std::move(finish), loop = executors_.loop]() mutable {
    core::CancelScope scope(request->client_gone);
    auto [response, failure] = invoke(*route, *context);
    loop([finish = std::move(finish), response = std::move(response), failure = failure,
          context = std::move(context)]() mutable { finish(std::move(response), failure); });
  });
}

}  // namespace http
