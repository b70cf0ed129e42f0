// What the API description says of each route beyond what the router knows
// (path, method, token check, path parameters, body model): a summary, the
// model of its successful answer and the error answers of its own. The
// answer models are request-model classes (http::Model) used the other way
// round, so the suite can check real answers against them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "http/model.hpp"

namespace app {

// One error answer a route gives beyond the frame's own (401, 403, 404 of a
// path parameter, 413, 422, 500, 503).
struct ErrorAnswer {
  int status;
  std::string description;
};

struct OperationDescription {
  std::string summary;
  std::string description = {};     // may be empty
  http::ModelPtr answer = nullptr;  // the 200 body; null for an event stream or a page
  std::string answer_note = {};     // what the 200 answer is, in words
  std::vector<ErrorAnswer> errors = {};
  bool event_stream = false;      // 200 is text/event-stream
  std::string content_type = {};  // of a 200 that is no JSON and no stream ("text/html", ...)
};

// Returns the description of the route `method` `pattern` (the pattern as
// the route was added, e.g. "/jobs/{job_id}/events-since/{start_index:int}"),
// or null when it has none.
const OperationDescription* describe_operation(const std::string& method, const std::string& pattern);

// Returns the JSON Schema of a job event and of a job snapshot, as they are
// sent (shared by the document's components).
core::Json job_event_schema();
core::Json job_snapshot_schema();

}  // namespace app
