/*
 * Turns a router's route table into one JSON document. openapi_document() walks the routes, groups
 * them by path and calls operation() for each, which joins what the route itself states with what
 * describe_operation() returns for it. Answers shared by many routes are written once in
 * components() and reached through "$ref" strings, so the names there and the references in
 * operation() must change together. Nothing is cached: each request to the mounted route builds
 * the document again.
 */
#include "app/openapi.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "app/api_description.hpp"
#include "app/service.hpp"
#include "cli/version.hpp"
#include "core/env.hpp"
#include "core/failure_kind.hpp"

namespace app {
namespace {

using core::Json;

// The FailureKind named in this text is the schema of that name in components(); rename both
// together.
constexpr const char* INFO_DESCRIPTION =
    "The local service of the desktop companion. Long work (edits, questions, collab turns, transcriptions) "
    "answers at once with a job id; follow the job's events as server-sent events or poll them. A failed job "
    "and its \"error\" event carry the message under \"error\" and what kind of failure it is under "
    "\"error_kind\" (see FailureKind). Every error answer is {\"detail\": ...}; a path that exists answers "
    "another method with 405 and an Allow header naming the methods it takes. With QUAVIX_API_TOKEN set, "
    "send \"Authorization: Bearer <token>\" (event streams also take ?token=).";

// A path parameter written "{name}" or "{name:int}".
struct PathParameter {
  std::string name;
  bool integer = false;
};

// Reads the parameters from the route's segments, in path order. "{start_index:int}" loses its
// braces, the colon is found at 11, and the result is the name "start_index" with integer true.
// Without a colon the whole inner text is the name, and a suffix other than "int" leaves integer
// false, so the parameter is described as a string.
std::vector<PathParameter> path_parameters(const http::Route& route) {
  std::vector<PathParameter> out;
  for (const std::string& segment : route.segments) {
    if (segment.size() < 2 || segment.front() != '{' || segment.back() != '}') continue;
    const std::string inner = segment.substr(1, segment.size() - 2);
    const std::size_t colon = inner.find(':');
    out.push_back({inner.substr(0, colon), colon != std::string::npos && inner.substr(colon + 1) == "int"});
  }
  return out;
}

// "/api/v1/jobs/{job_id}/events-since/{start_index:int}" ->
// "/api/v1/jobs/{job_id}/events-since/{start_index}".
std::string document_path(const http::Route& route) {
  std::string path;
  for (const std::string& segment : route.segments) {
    const std::size_t colon = segment.find(':');
    // Cutting at the colon also cuts the closing brace, so it is put back. A literal segment that
    // contains a colon does not start with a brace and stays as it is.
    path += "/" + (!segment.empty() && segment.front() == '{' && colon != std::string::npos
                       ? segment.substr(0, colon) + "}"
                       : segment);
  }
  return path;
}

// "GET /jobs/{job_id}/events" -> "get_jobs_job_id_events".
std::string operation_id(const std::string& method, const std::string& path) {
  std::string id = core::lower(method);
  // Starting as true puts an underscore between the method and the first word. Later, a run of
  // punctuation such as "/{" gives a single underscore, and punctuation at the end gives none,
  // because the underscore is only written once the next word begins.
  bool separator = true;
  for (char c : path) {
    // The cast is needed because std::isalnum is undefined for negative char values.
    const bool word = std::isalnum(static_cast<unsigned char>(c));
    if (word && separator) id += '_';
    if (word) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    separator = !word;
  }
  return id;
}

Json json_content(Json schema) {
  return {{"application/json", {{"schema", std::move(schema)}}}};
}

// Builds the description of one method on one path. `path` must be the document_path() of the same
// route and start with `prefix`: substr throws when the path is shorter than the prefix. With the
// prefix "/api/v1", GET "/api/v1/jobs/{job_id}" gets the id "get_jobs_job_id".
Json operation(const std::string& prefix, const http::Route& route, const std::string& path) {
  Json op = {{"operationId", operation_id(route.method, path.substr(prefix.size()))}};
  const std::vector<PathParameter> parameters = path_parameters(route);
  if (!parameters.empty()) {
    Json list = Json::array();
    for (const PathParameter& parameter : parameters)
      list.push_back({{"name", parameter.name},
                      {"in", "path"},
                      {"required", true},
                      {"schema", {{"type", parameter.integer ? "integer" : "string"}}}});
    op["parameters"] = std::move(list);
  }
  if (route.body_model)
    op["requestBody"] = {{"required", true}, {"content", json_content(route.body_model->json_schema())}};
  // In OpenAPI an empty security list means that no credentials are needed, and the entries of a
  // list are alternatives. An sse route therefore accepts either the bearer header or the token in
  // the query; putting both names in one object would demand both at once.
  switch (route.token_check) {
    case http::TokenCheck::none:
      op["security"] = Json::array();
      break;
    case http::TokenCheck::bearer:
      op["security"] = Json::array({{{"bearer", Json::array()}}});
      break;
    case http::TokenCheck::sse:
      op["security"] = Json::array({{{"bearer", Json::array()}}, {{"token_query", Json::array()}}});
      break;
  }
  // The lookup uses the pattern as the route was added, with any ":int" still in it, and not the
  // shortened `path`. The result is null for a route without a description, so each later use
  // tests it first.
  const OperationDescription* described = describe_operation(route.method, route.pattern);
  if (described) {
    op["summary"] = described->summary;
    if (!described->description.empty()) op["description"] = described->description;
  }
  Json responses = Json::object();
  const std::string ok_note = described ? described->answer_note : "Success";
  // The first matching case decides the 200 answer: an sse token check or event_stream gives a
  // stream, then a content_type gives plain text of that type, and the rest is JSON. JSON without
  // an answer model is described as an object of unstated shape.
  if (route.token_check == http::TokenCheck::sse || (described && described->event_stream))
    responses["200"] = {
        {"description", ok_note + ": server-sent events, each \"data: \" and one JSON object"},
        {"content", {{"text/event-stream", {{"schema", {{"type", "string"}}}}}}}};
  else if (described && !described->content_type.empty())
    responses["200"] = {{"description", ok_note},
                        {"content", {{described->content_type, {{"schema", {{"type", "string"}}}}}}}};
  else
    responses["200"] = {
        {"description", ok_note},
        {"content", json_content(described && described->answer ? described->answer->json_schema()
                                                                : Json{{"type", "object"}})}};
  const auto error_answer = [](const std::string& description) {
    return Json{{"description", description},
                {"content", json_content({{"$ref", "#/components/schemas/ErrorDetail"}})}};
  };
  if (route.token_check != http::TokenCheck::none)
    responses["401"] = {{"$ref", "#/components/responses/Unauthorized"}};
  responses["403"] = {{"$ref", "#/components/responses/Forbidden"}};
  if (route.body_model) responses["413"] = {{"$ref", "#/components/responses/TooLarge"}};
  // An integer path parameter can fail validation even on a route without a body, so it also
  // brings in the 422 answer.
  const bool validated = route.body_model || std::any_of(parameters.begin(), parameters.end(),
                                                         [](const PathParameter& p) { return p.integer; });
  if (validated)
    responses["422"] = {{"description", "The request does not match its model"},
                        {"content", json_content({{"$ref", "#/components/schemas/ValidationErrors"}})}};
  responses["500"] = {{"$ref", "#/components/responses/Internal"}};
  responses["503"] = {{"$ref", "#/components/responses/Busy"}};
  if (described)
    for (const ErrorAnswer& answer : described->errors) {
      const std::string status = std::to_string(answer.status);
      // A route's own 503 comes on top of the frame's.
      const std::string text =
          answer.status == 503 ? answer.description + "; or too many connections or request bytes in flight"
                               : answer.description;
      // Assigning replaces an answer already listed under this status, which is why the 503 text
      // above repeats the frame's reason. If a route lists the same status twice, the last entry
      // wins.
      responses[status] = error_answer(text);
    }
  // Puts the answers in numeric order: a route's own 404 was added after 503 but comes out right
  // after 403. Each key must be a number, since std::stoi throws on one such as "default".
  std::map<int, Json> ordered;
  for (auto& [status, answer] : responses.items())
    ordered.emplace(std::stoi(status), std::move(answer));
  Json sorted = Json::object();
  for (auto& [status, answer] : ordered)
    sorted[std::to_string(status)] = std::move(answer);
  op["responses"] = std::move(sorted);
  return op;
}

Json components() {
  // An empty schema accepts any JSON value, so "input" may hold whatever was sent; it is not in
  // "required" and may be absent. The entries of "loc" can be names or list positions, hence the
  // two types.
  const Json problem = {
      {"type", "object"},
      {"properties",
       {{"type", {{"type", "string"}}},
        {"loc", {{"type", "array"}, {"items", {{"type", Json::array({"string", "integer"})}}}}},
        {"msg", {{"type", "string"}}},
        {"input", Json::object()}}},
      {"required", Json::array({"type", "loc", "msg"})}};
  const auto error_response = [](const std::string& description) {
    return Json{{"description", description},
                {"content", json_content({{"$ref", "#/components/schemas/ErrorDetail"}})}};
  };
  Json unauthorized = error_response("Missing or invalid API token (\"Missing or invalid API token\")");
  unauthorized["headers"] = {
      {"WWW-Authenticate", {{"description", "Bearer"}, {"schema", {{"type", "string"}}}}}};
  Json not_allowed = error_response("The path exists, but not with this method (\"Method Not Allowed\")");
  not_allowed["headers"] = {
      {"Allow", {{"description", "The methods the path takes"}, {"schema", {{"type", "string"}}}}}};
  // The enum is filled from core::FAILURE_KINDS, so a kind added there appears in the document
  // without a change here.
  Json kinds = Json::array();
  for (core::FailureKind kind : core::FAILURE_KINDS)
    kinds.push_back(core::failure_kind_name(kind));
  return {
      {"responses",
       {{"Unauthorized", std::move(unauthorized)},
        {"Forbidden",
         error_response("A Host that does not name this computer, or a browser Origin that is not "
                        "allowed (QUAVIX_ALLOWED_ORIGINS); the detail names it")},
        {"MethodNotAllowed", std::move(not_allowed)},
        {"TooLarge", error_response("The body is over 32 MiB")},
        {"Internal", error_response("An unexpected failure (\"Internal Server Error\")")},
        {"Busy", error_response("Too many open connections or request bytes in flight; try again shortly")}}},
      {"securitySchemes",
       {{"bearer", {{"type", "http"}, {"scheme", "bearer"}, {"description", "QUAVIX_API_TOKEN, when set"}}},
        {"token_query",
         {{"type", "apiKey"},
          {"in", "query"},
          {"name", "token"},
          {"description", "QUAVIX_API_TOKEN, for event-stream clients that cannot set headers"}}}}},
      {"schemas",
       {{"JobEvent", job_event_schema()},
        {"JobSnapshot", job_snapshot_schema()},
        {"FailureKind", {{"type", "string"}, {"enum", std::move(kinds)}}},
        {"ErrorDetail",
         {{"type", "object"},
          {"properties", {{"detail", Json::object()}}},
          {"required", Json::array({"detail"})}}},
        {"ValidationProblem", problem},
        {"ValidationErrors",
         {{"type", "object"},
          {"properties",
           {{"detail",
             {{"type", "array"}, {"items", {{"$ref", "#/components/schemas/ValidationProblem"}}}}}}},
          {"required", Json::array({"detail"})}}}}}};
}

}  // namespace

// Routes that share a document path but differ in method become entries of one path object. Should
// two routes agree in both, the later one replaces the earlier.
Json openapi_document(const http::Router& router, const std::string& host) {
  Json paths = Json::object();
  for (const http::Route& route : router.routes()) {
    const std::string path = document_path(route);
    if (!paths.contains(path)) paths[path] = Json::object();
    paths[path][core::lower(route.method)] = operation(router.prefix(), route, path);
  }
  Json servers = Json::array();
  if (!host.empty()) servers.push_back({{"url", "http://" + host}, {"description", "This service"}});
  servers.push_back({{"url", "http://{host}:{port}"},
                     {"description", "A service on this computer (QUAVIX_API_HOST, QUAVIX_API_PORT)"},
                     {"variables", {{"host", {{"default", "127.0.0.1"}}}, {"port", {{"default", "8765"}}}}}});
  return {{"openapi", "3.1.0"},
          {"info",
           {{"title", SERVICE_NAME},
            {"version", std::string(cli::project_version())},
            {"description", INFO_DESCRIPTION}}},
          {"servers", std::move(servers)},
          {"paths", std::move(paths)},
          {"components", components()}};
}

void mount_openapi_routes(http::Router& router) {
  // The frame only lets through a Host that names this computer, so the
  // document can name the address it was asked on as its first server.
  router.add("GET", "/openapi.json", http::TokenCheck::none, http::Execution::loop,
             [&router](http::RequestContext& ctx) {
               // The router is captured by reference and read at request time, so routes added
               // after this one are described too. A request without a Host header passes an empty
               // host.
               return http::Response::json(openapi_document(router, ctx.request.header("host").value_or("")));
             });
}

}  // namespace app
