/*
 * Checks the OpenAPI document that is generated from the routes, first on a router of three
 * made-up routes and then on the running service. The first test calls openapi_document directly;
 * the other two start the backend, and so are built only where BACKEND_BINARY is defined. One of
 * them fetches the document over HTTP, compares its operations with a fixed list and passes it to
 * an outside validator. The other takes real answers and holds them against the models that
 * describe_operation finds by method and route pattern.
 */
#include "app/openapi.hpp"

#include "app/api_description.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/subprocess.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace app {
namespace {

using core::Json;

// One route for each kind of token check, with only the first given a model and only the second an
// integer parameter, so a difference in the document can be traced to one of them. The handler
// just fills its place: no request is sent to this router.
http::Router sample_router() {
  http::Router router;
  const http::Handler ok = [](http::RequestContext&) { return http::Response::json(Json::object()); };
  router.add("POST", "/clips/{clip_id}/edit", http::TokenCheck::bearer, http::Execution::loop, ok,
             http::Model::make({http::Field::string("instruction").required()}));
  router.add("GET", "/clips/{clip_id}/events-since/{start:int}", http::TokenCheck::sse, http::Execution::loop,
             ok);
  router.add("GET", "/ping", http::TokenCheck::none, http::Execution::loop, ok);
  return router;
}

TEST(OpenApi, DescribesEachRouteFromItsPatternCheckAndModel) {
  const Json document = openapi_document(sample_router());
  EXPECT_EQ(document["openapi"], "3.1.0");
  EXPECT_EQ(document["info"]["title"], "Quavix AI Backend");

  const Json& edit = document["paths"]["/api/v1/clips/{clip_id}/edit"]["post"];
  // The name is the method and the pattern without its prefix, with slashes and braces turned into
  // single underscores: POST /clips/{clip_id}/edit becomes post_clips_clip_id_edit.
  EXPECT_EQ(edit["operationId"], "post_clips_clip_id_edit");
  EXPECT_EQ(edit["parameters"],
            Json::parse(R"([{"name":"clip_id","in":"path","required":true,"schema":{"type":"string"}}])"));
  EXPECT_EQ(edit["requestBody"]["content"]["application/json"]["schema"],
            Json::parse(R"({"type":"object","properties":{"instruction":{"type":"string"}},
                            "required":["instruction"]})"));
  EXPECT_EQ(edit["security"], Json::parse(R"([{"bearer":[]}])"));
  EXPECT_EQ(edit["responses"]["422"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/ValidationErrors");

  // An event stream: either way of sending the token, an integer path parameter, text/event-stream.
  const Json& events = document["paths"]["/api/v1/clips/{clip_id}/events-since/{start}"]["get"];
  EXPECT_EQ(events["security"], Json::parse(R"([{"bearer":[]},{"token_query":[]}])"));
  // Parameters stand in the order of the pattern, so index 1 is start. Its :int mark becomes the
  // schema type and is dropped from the path, which reads {start}.
  EXPECT_EQ(events["parameters"][1]["schema"]["type"], "integer");
  EXPECT_TRUE(events["responses"]["200"]["content"].contains("text/event-stream"));
  // The route has no model, yet it can answer 422; ping, with neither model nor path parameters,
  // cannot.
  EXPECT_TRUE(events["responses"].contains("422"));

  // No token: an empty security list and no 401; no model, no body.
  const Json& ping = document["paths"]["/api/v1/ping"]["get"];
  EXPECT_EQ(ping["security"], Json::array());
  EXPECT_FALSE(ping["responses"].contains("401"));
  EXPECT_FALSE(ping.contains("requestBody"));
  EXPECT_FALSE(ping["responses"].contains("422"));
}

#ifdef BACKEND_BINARY
// Runs the OpenAPI validator from the npm registry on `file`; nothing when
// node or the validator is missing.
std::optional<core::ProcessResult> validate(const std::filesystem::path& file) {
  const std::filesystem::path npm = OPENAPI_VALIDATOR_DIR;
  // A validator that is not installed gives nothing, and so does a node that cannot be started. A
  // validator that ran and rejected the file is different: its result goes back to the caller, so
  // a bad document fails the test instead of skipping it.
  if (!std::filesystem::exists(npm / "node_modules" / "@seriousme" / "openapi-schema-validator"))
    return std::nullopt;
  core::ProcessResult result = core::run_process({"node", (npm / "validate.mjs").string(), file.string()});
  if (result.outcome == core::ProcessOutcome::not_started) return std::nullopt;
  return result;
}

TEST(OpenApi, TheServiceDescribesEveryRouteAndTheDocumentValidates) {
  auto server = testing_support::start_server(BACKEND_BINARY, {{"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"}});
  const auto answer = testing_support::http_request(server.port, "GET", "/api/v1/openapi.json");
  ASSERT_EQ(answer.status, 200);
  const Json document = answer.json();

  // Flattens the document into entries such as "get /api/v1/health". Comparing whole sets catches
  // a route missing from the document as well as one not listed here, so a new route needs a line
  // in `expected`.
  std::set<std::string> described;
  for (const auto& [path, operations] : document["paths"].items())
    for (const auto& [method, operation] : operations.items())
      described.insert(method + " " + path);
  const std::set<std::string> expected = {
      "post /api/v1/audio/transcribe",
      "post /api/v1/ai/openai/edit-midi",
      "post /api/v1/ai/openai/process",
      "post /api/v1/ai/collab/turn",
      "get /api/v1/llm-config",
      "get /api/v1/jobs/{job_id}",
      "get /api/v1/jobs/{job_id}/events-since/{start_index}",
      "post /api/v1/jobs/{job_id}/cancel",
      "get /api/v1/jobs/{job_id}/events",
      "get /api/v1/settings/hotkeys",
      "put /api/v1/settings/hotkeys",
      "post /api/v1/actions/trigger-save-selection",
      "get /api/v1/hotkeys/global/status",
      "post /api/v1/hotkeys/global/reload",
      "post /api/v1/ai/suggest",
      "post /api/v1/midi/transform",
      "get /api/v1/settings/watch",
      "put /api/v1/settings/watch",
      "post /api/v1/watch/start",
      "post /api/v1/watch/stop",
      "get /api/v1/watch/status",
      "post /api/v1/watch/conflicts/{conflict_id}/resolve",
      "get /api/v1/watch/events",
      "get /api/v1/health",
      "get /api/v1/version",
      "get /api/v1/openapi.json",
      "get /api/v1/docs",
      "get /api/v1/docs/{asset}",
  };
  EXPECT_EQ(described, expected);
  // Every operation is summarised and lists the answers of the frame besides its own.
  for (const auto& [path, operations] : document["paths"].items())
    for (const auto& [method, operation] : operations.items()) {
      SCOPED_TRACE(method + " " + path);
      EXPECT_TRUE(operation.contains("summary"));
      for (const char* status : {"200", "403", "500", "503"})
        EXPECT_TRUE(operation["responses"].contains(status)) << status;
      // Both rules hold in either direction: 401 is listed exactly when some token is asked for,
      // and 413 exactly when there is a body.
      EXPECT_EQ(operation["responses"].contains("401"), !operation["security"].empty());
      EXPECT_EQ(operation["responses"].contains("413"), operation.contains("requestBody"));
      const Json& ok = operation["responses"]["200"]["content"];
      // A JSON answer has to name its members, with one exception, the route that returns the
      // document itself. Answers of another type, such as event streams, are passed over.
      if (ok.contains("application/json") && path != "/api/v1/openapi.json") {
        EXPECT_TRUE(ok["application/json"]["schema"].contains("properties")) << ok.dump();
      }
    }
  // The first server is the address the document was asked on (this client's Host names no port).
  EXPECT_EQ(document["servers"][0]["url"], "http://127.0.0.1");
  EXPECT_EQ(document["paths"]["/api/v1/jobs/{job_id}"]["get"]["responses"]["404"]["description"],
            "No job with this id (\"Job {job_id} not found\")");
  const Json& kinds = document["components"]["schemas"]["FailureKind"]["enum"];
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "missing_key"), kinds.end());
  // Events must offer the same kinds as the shared list, so the two cannot drift apart.
  EXPECT_EQ(document["components"]["schemas"]["JobEvent"]["properties"]["error_kind"]["enum"], kinds);
  // The process body is the model that validates it, required fields and all.
  const Json& process = document["paths"]["/api/v1/ai/openai/process"]["post"]["requestBody"];
  const Json& schema = process["content"]["application/json"]["schema"];
  EXPECT_TRUE(schema["properties"].contains("instructions")) << schema.dump();

  const std::filesystem::path file = std::filesystem::path(server.scratch_dir) / "openapi.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the validator opens it.
  std::ofstream(file) << document.dump(2);
  const auto checked = validate(file);
  // Skipping comes last, so the checks above have run even where the validator is missing.
  if (!checked) GTEST_SKIP() << "node or the OpenAPI validator is missing (tests/app/npm/install.sh)";
  EXPECT_TRUE(checked->succeeded()) << checked->out << checked->err;
  EXPECT_EQ(checked->out, "valid OpenAPI 3.1\n");
}

// Returns the members of `answer` that `schema` does not name, at any depth
// where the schema names its members ("a.b" for nested ones).
std::vector<std::string> undocumented(const Json& answer, const Json& schema, const std::string& at = "") {
  std::vector<std::string> out;
  // Ends the descent at a value that is no object or a schema that names no members; an array is
  // therefore not looked into. For {"a":{"b":1}} and a schema whose `a` names members but not `b`,
  // the inner call gets "a." as its prefix and the result is "a.b".
  if (!answer.is_object() || !schema.contains("properties")) return out;
  for (const auto& [key, value] : answer.items()) {
    if (!schema["properties"].contains(key)) {
      out.push_back(at + key);
      continue;
    }
    for (std::string& inner : undocumented(value, schema["properties"][key], at + key + "."))
      out.push_back(std::move(inner));
  }
  return out;
}

// The real answers of the routes, over real sockets, against the models the
// document gives for them: every required member there with its type, and no
// member the document does not name.
TEST(OpenApi, RealAnswersMatchTheirDocumentedModels) {
  auto server = testing_support::start_server(BACKEND_BINARY, {{"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"},
                                                               {"QUAVIX_API_TOKEN", ""},
                                                               {"OPENAI_API_KEY", ""},
                                                               {"OPENAI_CLASSIFIER_KEY", ""},
                                                               {"OPENAI_RESPONSE_KEY", ""},
                                                               {"DEMO_CACHE_ENABLED", ""}});
  // The clip does not exist, so the job fails by itself. It is followed to its end so that the job
  // routes below answer for a finished job, whatever the speed of the machine.
  const std::string job_id =
      testing_support::post_job(server.port, "/api/v1/ai/openai/process",
                                {{"file_path", "/no/such/clip.mid"}, {"instructions", "x"}}, "");
  testing_support::follow_job(server.port, job_id, "");
  struct Row {
    std::string method;
    std::string pattern;  // as the route declares it
    std::string target;
    std::string body;
  };
  // The rows run in order on one service. `pattern` is the key for looking up the description and
  // keeps the placeholders, while `target` has the real id in their place. Canceling the finished
  // job is expected to answer 200 as well.
  const std::vector<Row> rows = {
      {"GET", "/health", "/api/v1/health", ""},
      {"GET", "/version", "/api/v1/version", ""},
      {"GET", "/llm-config", "/api/v1/llm-config", ""},
      {"GET", "/settings/hotkeys", "/api/v1/settings/hotkeys", ""},
      {"PUT", "/settings/hotkeys", "/api/v1/settings/hotkeys", R"({"selected_program":"ableton"})"},
      {"GET", "/hotkeys/global/status", "/api/v1/hotkeys/global/status", ""},
      {"POST", "/hotkeys/global/reload", "/api/v1/hotkeys/global/reload", ""},
      {"GET", "/settings/watch", "/api/v1/settings/watch", ""},
      {"GET", "/watch/status", "/api/v1/watch/status", ""},
      {"POST", "/watch/stop", "/api/v1/watch/stop", ""},
      {"POST", "/ai/openai/process", "/api/v1/ai/openai/process",
       R"({"file_path":"/x.mid","instructions":"x"})"},
      {"GET", "/jobs/{job_id}", "/api/v1/jobs/" + job_id, ""},
      {"GET", "/jobs/{job_id}/events-since/{start_index:int}", "/api/v1/jobs/" + job_id + "/events-since/0",
       ""},
      {"POST", "/jobs/{job_id}/cancel", "/api/v1/jobs/" + job_id + "/cancel", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.pattern);
    const OperationDescription* described = describe_operation(row.method, row.pattern);
    // ASSERT ends the test at a route without a description, because the pointer is dereferenced
    // next.
    ASSERT_NE(described, nullptr);
    ASSERT_NE(described->answer, nullptr);
    const auto answer = testing_support::http_request(server.port, row.method, row.target, {}, row.body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json body = answer.json();
    const http::Validated checked = described->answer->validate(body, Json::array({"answer"}));
    EXPECT_TRUE(checked.ok()) << checked.errors.dump() << "\n" << body.dump();
    EXPECT_EQ(undocumented(body, described->answer->json_schema()), std::vector<std::string>{})
        << body.dump();
  }
}
#endif

}  // namespace
}  // namespace app
