// The router and its dispatcher in process, without a socket: routes mounted
// on a Router, requests handed to a Dispatcher whose loop and worker lane the
// test turns by hand, and the answer each one gets.
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/log_capture.hpp"
#include "support/manual_executors.hpp"
#include "support/scoped_env.hpp"

namespace http {
namespace {

using core::Json;

// A request as the session hands it on: the path already decoded.
std::shared_ptr<Request> request_of(const std::string& method, const std::string& path,
                                    const std::string& body = "") {
  // Target and path are the same text here, as there is no query. A test that needs a query string
  // sets target and query itself afterwards.
  auto request = std::make_shared<Request>();
  request->method = method;
  request->target = path;
  request->path = path;
  request->body = body;
  return request;
}

// Dispatches requests through a router; the lanes run only when told.
class Dispatch {
 public:
  // The dispatcher gets its lanes from executors_, which is built first because it is declared
  // first.
  explicit Dispatch(const Router& router) : dispatcher_(router, executors_.executors()) {}

  // Dispatches `request` and turns the lanes until it is answered.
  Response answer(std::shared_ptr<Request> request) {
    // The callback writes into this local by reference, so it has to run before answer returns;
    // draining the lanes below sees to that.
    std::optional<Response> answered;
    dispatcher_.dispatch(std::move(request),
                         [&answered](Response response) { answered = std::move(response); });
    executors_.drain();
    // Turns a lost answer into a failure with a clear message, where reading the empty optional
    // would be undefined behaviour.
    if (!answered) throw std::logic_error("the request was never answered");
    return std::move(*answered);
  }

  Response answer(const std::string& method, const std::string& path, const std::string& body = "") {
    return answer(request_of(method, path, body));
  }

  // For tests that turn the lanes one by one to see what has run in between.
  testing_support::ManualExecutors& executors() { return executors_; }
  const Dispatcher& dispatcher() const { return dispatcher_; }

 private:
  // Keep this above dispatcher_: members are built in the order of declaration, and the
  // dispatcher's constructor argument comes from this one.
  testing_support::ManualExecutors executors_;
  Dispatcher dispatcher_;
};

// Answers with the path parameters it was given.
Response echo_params(RequestContext& context) {
  // Starts as an object so that a route without parameters would answer {} and not null. The
  // values are echoed as text, even for a parameter declared as int.
  Json params = Json::object();
  for (const auto& [name, value] : context.path_params)
    params[name] = value;
  return Response::json(params);
}

// Routes are added without the /api/v1 prefix and requested with it. The short /jobs/{job_id}
// route is added first and still does not swallow the longer path, because a parameter covers a
// single segment.
TEST(RouterDispatch, FindsTheRouteAndHandsOverDecodedPathParameters) {
  Router router;
  router.add("GET", "/jobs/{job_id}", TokenCheck::none, Execution::loop, echo_params);
  router.add("GET", "/jobs/{job_id}/events-since/{start_index:int}", TokenCheck::none, Execution::loop,
             [](RequestContext& context) {
               // The two getters differ in type: job_id comes back as a string and start_index as
               // a number, which is why the expected bodies hold 42 and not "42".
               return Response::json({{"job_id", context.path_param("job_id")},
                                      {"start_index", context.int_param("start_index")}});
             });
  router.add("GET", "/files/{name}", TokenCheck::none, Execution::loop, echo_params);
  Dispatch dispatch(router);
  struct Case {
    const char* name;
    const char* path;
    Json body;
  };
  const long long most = std::numeric_limits<long long>::max();
  const long long least = std::numeric_limits<long long>::min();
  // The text "a b%" would break if it were decoded a second time, since no hex digits follow the
  // percent sign. An int with too many digits is held to the nearest end of the long long range
  // instead of being refused or wrapping round.
  const Case cases[] = {
      {"plain parameter", "/api/v1/jobs/abc", {{"job_id", "abc"}}},
      {"decoded text is passed as is", "/api/v1/files/a b%", {{"name", "a b%"}}},
      {"int parameter", "/api/v1/jobs/j1/events-since/42", {{"job_id", "j1"}, {"start_index", 42}}},
      {"signed int parameter", "/api/v1/jobs/j1/events-since/-3", {{"job_id", "j1"}, {"start_index", -3}}},
      {"plus sign", "/api/v1/jobs/j1/events-since/+7", {{"job_id", "j1"}, {"start_index", 7}}},
      {"beyond the range reads as its end",
       "/api/v1/jobs/j1/events-since/99999999999999999999999",
       {{"job_id", "j1"}, {"start_index", most}}},
      {"below the range reads as its end",
       "/api/v1/jobs/j1/events-since/-99999999999999999999999",
       {{"job_id", "j1"}, {"start_index", least}}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Response response = dispatch.answer("GET", row.path);
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.body, row.body.dump());
  }
}

TEST(RouterDispatch, AnswersMissesWrongMethodsAndBadIntParameters) {
  Router router;
  router.add("GET", "/jobs/{job_id}", TokenCheck::none, Execution::loop, echo_params);
  router.add("DELETE", "/jobs/{job_id}", TokenCheck::none, Execution::loop, echo_params);
  router.add("GET", "/jobs/{job_id}/events-since/{start_index:int}", TokenCheck::none, Execution::loop,
             echo_params);
  Dispatch dispatch(router);
  // Called at once with "ten" to build the expected body. The location starts with "path", where
  // problems in a request body start with "body".
  const Json bad_int = [](const char* input) {
    return Json{
        {"detail",
         Json::array({{{"type", "int_parsing"},
                       {"loc", {"path", "start_index"}},
                       {"msg", "Input should be a valid integer, unable to parse string as an integer"},
                       {"input", input}}})}};
  }("ten");
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    int status;
    std::string body;
  };
  // A path that matches no route gives 404, and one that matches only under other methods gives
  // 405. DELETE is added after GET on the same path, so the search must go on past a route whose
  // path fits but whose method does not. A bad int does match the route and gives 422, and a sign
  // without digits counts as bad.
  const Case cases[] = {
      {"unknown path", "GET", "/api/v1/nothing", 404, R"({"detail":"Not Found"})"},
      {"outside the prefix", "GET", "/jobs/abc", 404, R"({"detail":"Not Found"})"},
      {"an empty parameter matches nothing", "GET", "/api/v1/jobs/", 404, R"({"detail":"Not Found"})"},
      {"an empty middle parameter", "GET", "/api/v1/jobs//events-since/3", 404, R"({"detail":"Not Found"})"},
      {"one segment too many", "GET", "/api/v1/jobs/abc/more", 404, R"({"detail":"Not Found"})"},
      {"a method the path lacks", "POST", "/api/v1/jobs/abc", 405, R"({"detail":"Method Not Allowed"})"},
      {"a later route's method is found", "DELETE", "/api/v1/jobs/abc", 200, R"({"job_id":"abc"})"},
      {"not a number", "GET", "/api/v1/jobs/j1/events-since/ten", 422, bad_int.dump()},
      {"a sign alone", "GET", "/api/v1/jobs/j1/events-since/-", 422,
       Json{{"detail",
             Json::array({{{"type", "int_parsing"},
                           {"loc", {"path", "start_index"}},
                           {"msg", "Input should be a valid integer, unable to parse string as an integer"},
                           {"input", "-"}}})}}
           .dump()},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Response response = dispatch.answer(row.method, row.path);
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body, row.body);
    EXPECT_EQ(response.content_type, "application/json");
    // The allow header belongs to 405 alone. Names are compared exactly, so the dispatcher has to
    // write it in lower case.
    const bool says_allow = std::any_of(response.headers.begin(), response.headers.end(),
                                        [](const auto& header) { return header.first == "allow"; });
    EXPECT_EQ(says_allow, row.status == 405);
  }
  // The header lists the methods of all the routes that fit the path, in the order they were
  // added.
  const Response wrong_method = dispatch.answer("POST", "/api/v1/jobs/abc");
  EXPECT_NE(std::find(wrong_method.headers.begin(), wrong_method.headers.end(),
                      std::pair<std::string, std::string>{"allow", "GET, DELETE"}),
            wrong_method.headers.end());
}

TEST(RouterDispatch, ValidatesTheBodyBeforeTheHandlerRuns) {
  static const ModelPtr EDIT_MODEL = Model::make({
      Field::string("midi_path").required(),
      Field::integer("count").minimum(1).default_to(1),
  });
  // Counts runs of the handler across all rows; each row looks at the difference.
  int calls = 0;
  Router router;
  router.add(
      "POST", "/edit", TokenCheck::none, Execution::loop,
      [&calls](RequestContext& context) {
        ++calls;
        // Echoes the validated value, not the raw text, so the answer shows the filled-in count
        // and the dropped extra member.
        return Response::json(context.body);
      },
      EDIT_MODEL);
  Dispatch dispatch(router);
  struct Case {
    const char* name;
    const char* body;
    int status;
    std::string answer;
  };
  // The refused rows wrap the model's problem list in "detail". A missing field echoes the object
  // around it, a value below the minimum echoes just that value.
  const Case cases[] = {
      {"defaults filled in, unknown members dropped", R"({"midi_path": "a.mid", "extra": 1})", 200,
       R"({"midi_path":"a.mid","count":1})"},
      {"missing field", R"({"count": 2})", 422,
       R"({"detail":[{"type":"missing","loc":["body","midi_path"],"msg":"Field required","input":{"count":2}}]})"},
      {"below the minimum", R"({"midi_path": "a.mid", "count": 0})", 422,
       R"({"detail":[{"type":"greater_than_equal","loc":["body","count"],"msg":"Input should be greater than or equal to 1","input":0}]})"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The response alone could not show that a handler had run and its answer been thrown away, so
    // the count is taken before and after.
    const int calls_before = calls;
    const Response response = dispatch.answer("POST", "/api/v1/edit", row.body);
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body, row.answer);
    EXPECT_EQ(calls - calls_before, row.status == 200 ? 1 : 0) << "the handler ran for a refused body";
  }
}

// A request without a valid token must learn nothing about what else is wrong with it: the same
// bad index gives 401 without the token and 422 with it.
TEST(RouterDispatch, ChecksTheTokenBeforeParametersAndBody) {
  // The blanks around the value are deliberate. The requests send plain "tok" and are accepted, so
  // the setting is trimmed before it is compared.
  const testing_support::ScopedEnv token("QUAVIX_API_TOKEN", " tok ");
  static const ModelPtr ITEM_MODEL = Model::make({Field::string("midi_path").required()});
  Router router;
  router.add("POST", "/items/{index:int}", TokenCheck::bearer, Execution::loop, echo_params, ITEM_MODEL);
  // A browser's EventSource cannot set an Authorization header, so this kind of route also takes
  // the token from the query.
  router.add("GET", "/items/{index:int}/events", TokenCheck::sse, Execution::loop, echo_params);
  Dispatch dispatch(router);
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::optional<std::string> authorization;
    int status;
  };
  // The same query token is tried on both routes: the bearer route answers 401 and the event
  // stream 200, so the token's place is decided by the route's own check.
  const Case cases[] = {
      {"no token, bad parameter and body", "POST", "/api/v1/items/x", std::nullopt, 401},
      {"wrong token", "POST", "/api/v1/items/1", "Bearer nope", 401},
      {"token, then the parameter is checked", "POST", "/api/v1/items/x", "Bearer tok", 422},
      {"the query token is only for event streams", "POST", "/api/v1/items/1?token=tok", std::nullopt, 401},
      {"an event stream takes the query token", "GET", "/api/v1/items/1/events?token=tok", std::nullopt, 200},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string target = row.target;
    // Without a question mark find gives npos, and substr then takes the whole target, so the path
    // never includes a query.
    auto request = request_of(row.method, target.substr(0, target.find('?')), R"({"midi_path": "a"})");
    request->target = target;
    if (const auto query = target.find('?'); query != std::string::npos)
      request->query = parse_query(std::string_view(target).substr(query + 1));
    // The key is in lower case, as the lookup for the token expects it.
    if (row.authorization) request->headers["authorization"] = *row.authorization;
    const Response response = dispatch.answer(request);
    EXPECT_EQ(response.status, row.status) << response.body;
    if (row.status == 401) {
      EXPECT_EQ(response.body, R"({"detail":"Missing or invalid API token"})");
    }
  }
}

// An HttpError carries its own status, a DomainError gets one from its kind, and anything else
// becomes 500. In that last case the exception's text goes to the log while the client sees only a
// general message.
TEST(RouterDispatch, MapsEachFailureOfAHandlerToItsAnswerAndLogsOnlyFaults) {
  struct Case {
    const char* name;
    std::function<void()> failure;
    int status;
    std::string body;
    std::string logged;
  };
  // The third argument of a DomainError takes the place of the message in the answer, so the
  // not-found row answers with an object under "detail" and not with "gone". Expected refusals are
  // logged as INFO, the fault as ERROR with its cause on the next line.
  const Case cases[] = {
      {"the frame's own error", [] { throw HttpError(413, "Too big"); }, 413, R"({"detail":"Too big"})",
       "[backend] INFO: GET /api/v1/fail -> 413 in "},
      {"invalid input", [] { throw core::DomainError(core::ErrorKind::invalid_input, "No notes"); }, 400,
       R"({"detail":"No notes"})", "[backend] INFO: GET /api/v1/fail -> 400 in "},
      {"not found with a detail of its own",
       [] {
         throw core::DomainError(core::ErrorKind::not_found, "gone", Json{{"code", "gone"}});
       },
       404, R"({"detail":{"code":"gone"}})", "[backend] INFO: GET /api/v1/fail -> 404 in "},
      {"conflict", [] { throw core::DomainError(core::ErrorKind::conflict, "Busy"); }, 409,
       R"({"detail":"Busy"})", "[backend] INFO: GET /api/v1/fail -> 409 in "},
      {"unavailable", [] { throw core::DomainError(core::ErrorKind::unavailable, "Later"); }, 503,
       R"({"detail":"Later"})", "[backend] INFO: GET /api/v1/fail -> 503 in "},
      {"a fault", [] { throw std::logic_error("broke on purpose"); }, 500,
       R"({"detail":"Internal Server Error"})",
       "[backend] ERROR: request failed: GET /api/v1/fail\nbroke on purpose\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Every row mounts its own handler under the same path, so the router cannot be shared between
    // rows.
    Router router;
    router.add("GET", "/fail", TokenCheck::none, Execution::worker, [&row](RequestContext&) -> Response {
      // Every failure in the table throws, so the return after it is there only to satisfy the
      // declared return type.
      row.failure();
      return Response::json(nullptr);
    });
    Dispatch dispatch(router);
    testing_support::LogCapture log;
    const Response response = dispatch.answer("GET", "/api/v1/fail");
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body, row.body);
    // Only the start of the log is compared, since the text after "in " differs from run to run.
    EXPECT_EQ(log.text().substr(0, row.logged.size()), row.logged);
  }
}

// Follows one worker request and one loop request step by step, with the lanes standing still
// until the test turns them.
TEST(RouterDispatch, ABlockingHandlerRunsOnItsLaneAndIsAnsweredOnTheLoop) {
  Router router;
  router.add("GET", "/slow", TokenCheck::none, Execution::worker, [](RequestContext&) {
    return Response::json({{"slow", true}});
  });
  router.add("GET", "/quick", TokenCheck::none, Execution::loop, [](RequestContext&) {
    return Response::json({{"quick", true}});
  });
  Dispatch dispatch(router);
  // Both stay empty until their callback runs, which is how the test tells a waiting request from
  // an answered one.
  std::optional<Response> slow, quick;
  dispatch.dispatcher().dispatch(request_of("GET", "/api/v1/slow"),
                                 [&slow](Response response) { slow = std::move(response); });
  dispatch.dispatcher().dispatch(request_of("GET", "/api/v1/quick"),
                                 [&quick](Response response) { quick = std::move(response); });
  // The quick route is answered inside dispatch itself, before any lane has been turned, although
  // the slow request came first.
  ASSERT_TRUE(quick) << "a loop handler is answered at once";
  EXPECT_EQ(quick->body, R"({"quick":true})");
  EXPECT_FALSE(slow) << "a worker handler ran on the loop";
  // Nothing waits on the loop yet: the slow handler is held on the worker lane, and its answer is
  // posted to the loop only after it has run.
  EXPECT_EQ(dispatch.executors().run_loop(), 0);
  EXPECT_FALSE(slow);
  // Draining runs the handler on its lane and then the answer on the loop; turning the loop alone,
  // as above, was not enough.
  dispatch.executors().drain();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, R"({"slow":true})");
}

// Work that is cancelled because its client left fails like any other exception. The flag on the
// request tells the two apart, so the log is not filled with errors nobody has to act on.
TEST(RouterDispatch, AHandlerWhoseClientWentAwayIsNotLoggedAsAFault) {
  Router router;
  router.add("GET", "/call", TokenCheck::none, Execution::call,
             [](RequestContext&) -> Response { throw std::runtime_error("transfer canceled"); });
  Dispatch dispatch(router);
  auto request = request_of("GET", "/api/v1/call");
  // Set before dispatching, so the flag is already up when the handler throws.
  request->client_gone->store(true);
  testing_support::LogCapture log;
  const Response response = dispatch.answer(request);
  // The answer is still produced as a 500; the flag changes what is logged.
  EXPECT_EQ(response.status, 500);
  // Compared whole and not by its start, which proves that no ERROR line and no usual status line
  // were written besides this one.
  EXPECT_EQ(log.text(), "[backend] INFO: GET /api/v1/call -> client went away; work stopped\n");
}

}  // namespace
}  // namespace http
