/*
 * Turns a router's route table into an OpenAPI document and serves it as JSON. For each route,
 * openapi_document derives the documented path, then operation fills in parameters, body, security
 * and responses from the route's own fields. Those entries refer by name to the shared schemas and
 * security schemes that components() defines, so a name changed on one side must change on the
 * other. Nothing is cached: each request walks the routes again.
 */
#include "app/openapi.hpp"

#include <algorithm>
#include <cctype>

#include "app/service.hpp"
#include "cli/version.hpp"
#include "core/env.hpp"

namespace app {
namespace {

using core::Json;

// A path parameter written "{name}" or "{name:int}".
struct PathParameter {
  std::string name;
  bool integer = false;
};

std::vector<PathParameter> path_parameters(const http::Route& route) {
  std::vector<PathParameter> out;
  for (const std::string& segment : route.segments) {
    // Literal segments are skipped; only a segment wholly enclosed in braces is a parameter.
    if (segment.size() < 2 || segment.front() != '{' || segment.back() != '}') continue;
    const std::string inner = segment.substr(1, segment.size() - 2);
    const std::size_t colon = inner.find(':');
    // "start_index:int" gives the name "start_index" and integer true. Without a colon, substr(0,
    // npos) keeps the whole text as the name; a suffix other than "int" is dropped and the
    // parameter is described as a string.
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
    // OpenAPI templates have no type suffix, so "{id:int}" is cut to "{id" and closed again. A
    // colon in a literal segment is kept.
    path += "/" + (!segment.empty() && segment.front() == '{' && colon != std::string::npos
                       ? segment.substr(0, colon) + "}"
                       : segment);
  }
  return path;
}

// "GET /jobs/{job_id}/events" -> "get_jobs_job_id_events".
std::string operation_id(const std::string& method, const std::string& path) {
  std::string id = core::lower(method);
  // Starting as if after a separator puts an underscore between the method and the first word.
  // Runs of other characters collapse into one underscore, written only when a word follows:
  // "/{job_id}/" adds "_job_id" with nothing trailing.
  bool separator = true;
  for (char c : path) {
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

Json operation(const std::string& prefix, const http::Route& route, const std::string& path) {
  // The prefix is cut off by length alone, so `path` must begin with it; operation ids then don't
  // change with the prefix.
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
  // In OpenAPI the entries of `security` are alternatives, and an empty array means that no
  // credentials are needed. Event streams therefore list two separate objects, header or query
  // token; putting both in one object would demand both.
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
  Json responses = Json::object();
  if (route.token_check == http::TokenCheck::sse)
    responses["200"] = {
        {"description", "A stream of server-sent events, each \"data: \" and one JSON object"},
        {"content", {{"text/event-stream", {{"schema", {{"type", "string"}}}}}}}};
  else
    responses["200"] = {{"description", "Success"}, {"content", json_content({{"type", "object"}})}};
  if (route.token_check != http::TokenCheck::none)
    responses["401"] = {{"description", "Missing or invalid API token"},
                        {"content", json_content({{"$ref", "#/components/schemas/ErrorDetail"}})}};
  // A string path parameter alone adds no 422, since any text fits it; a body model or an integer
  // parameter can reject a request.
  const bool validated = route.body_model || std::any_of(parameters.begin(), parameters.end(),
                                                         [](const PathParameter& p) { return p.integer; });
  if (validated)
    responses["422"] = {{"description", "The request does not match its model"},
                        {"content", json_content({{"$ref", "#/components/schemas/ValidationErrors"}})}};
  op["responses"] = std::move(responses);
  return op;
}

Json components() {
  // One validation failure. `loc` mixes strings and integers so that it can name both fields and
  // array positions, and `input` is left out of `required`.
  const Json problem = {
      {"type", "object"},
      {"properties",
       {{"type", {{"type", "string"}}},
        {"loc", {{"type", "array"}, {"items", {{"type", Json::array({"string", "integer"})}}}}},
        {"msg", {{"type", "string"}}},
        {"input", Json::object()}}},
      {"required", Json::array({"type", "loc", "msg"})}};
  return {
      {"securitySchemes",
       {{"bearer", {{"type", "http"}, {"scheme", "bearer"}, {"description", "QUAVIX_API_TOKEN, when set"}}},
        {"token_query",
         {{"type", "apiKey"},
          {"in", "query"},
          {"name", "token"},
          {"description", "QUAVIX_API_TOKEN, for event-stream clients that cannot set headers"}}}}},
      {"schemas",
       {{"ErrorDetail",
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

Json openapi_document(const http::Router& router) {
  Json paths = Json::object();
  for (const http::Route& route : router.routes()) {
    const std::string path = document_path(route);
    // Routes that differ only in method share one path entry, so GET and POST become two keys
    // under it. Routes with the same method whose paths differ only in a type suffix also meet
    // here, and the later one replaces the earlier.
    if (!paths.contains(path)) paths[path] = Json::object();
    paths[path][core::lower(route.method)] = operation(router.prefix(), route, path);
  }
  return {{"openapi", "3.1.0"},
          {"info", {{"title", SERVICE_NAME}, {"version", std::string(cli::project_version())}}},
          {"paths", std::move(paths)},
          {"components", components()}};
}

void mount_openapi_routes(http::Router& router) {
  router.add("GET", "/openapi.json", http::TokenCheck::none, http::Execution::loop,
             [&router](http::RequestContext&) { return http::Response::json(openapi_document(router)); });
}

}  // namespace app
