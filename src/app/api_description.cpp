/*
 * Supplies the written part of the HTTP API's description: the summary, answer shape and error
 * answers of each operation, looked up by method and route pattern. Small functions build the
 * answer models, and build() joins them with the texts into one map. The first lookup fills that
 * map, and later ones return pointers into it. Most models are made once and shared between the
 * operations that answer alike. The job event and job snapshot models are also given out on their
 * own as JSON schemas, so both uses describe the same shape.
 */
#include "app/api_description.hpp"

#include "core/failure_kind.hpp"

namespace app {
namespace {

using http::Field;
using http::Model;
using http::ModelPtr;

// Read from the core list rather than written out, so a failure kind added there appears in both
// the job event and the job snapshot schema.
std::vector<std::string> failure_kind_names() {
  std::vector<std::string> names;
  for (core::FailureKind kind : core::FAILURE_KINDS)
    names.emplace_back(core::failure_kind_name(kind));
  return names;
}

// The full set a snapshot's status may take. A status the service can report but that is absent
// here would make its answers break the published schema.
const std::vector<std::string> JOB_STATUSES = {"queued", "running", "succeeded", "failed", "canceled"};

// The answer of all four operations that start a job: transcribe, edit-midi, process and the
// collab turn. The static is built on the first call and shared afterwards, so a change to it
// shows in all of them.
ModelPtr job_accepted() {
  static const ModelPtr model = Model::make({Field::string("job_id").required()});
  return model;
}

// One shape covers every event type, so only the type and the timestamp are required. The other
// fields depend on the type: an error event, for instance, carries error_kind, while a log line
// can do with a message.
ModelPtr job_event() {
  static const ModelPtr model = Model::make({
      Field::string("type").one_of({"status", "log", "progress", "done", "error"}).required(),
      Field::string("timestamp").required(),
      Field::string("message"),
      Field::any("result"),
      Field::string("error"),
      Field::number("progress"),
      Field::string("error_kind").one_of(failure_kind_names()),
  });
  return model;
}

// Unlike an event, a snapshot has a fixed set of keys. Error and error_kind are both required and
// nullable: the key is there even when the job has not failed, and its value is then null.
ModelPtr job_snapshot() {
  static const ModelPtr model = Model::make({
      Field::string("job_id").required(),
      Field::string("operation").required(),
      Field::string("status").one_of(JOB_STATUSES).required(),
      Field::string("created_at").required(),
      Field::string("updated_at").required(),
      Field::object("input").required(),
      Field::any("result").required(),
      Field::string("error").nullable().required(),
      Field::string("error_kind").one_of(failure_kind_names()).nullable().required(),
  });
  return model;
}

// The total counts the job's events from the start, not those in this answer, which is why a
// client can use it as its next index. With five events, asking from index 3 returns two events
// and a total of 5; the next request asks from 5.
ModelPtr events_since() {
  static const ModelPtr model = Model::make({
      Field::integer("total").required(),
      Field::list("events", Field::object("", job_event())).required(),
  });
  return model;
}

// The flag says whether the job was still queued or running when asked, so false is a normal
// answer for a finished job and not an error.
ModelPtr cancel_answer() {
  static const ModelPtr model =
      Model::make({Field::boolean("canceled").required(), Field::string("job_id").required()});
  return model;
}

ModelPtr version_answer() {
  static const ModelPtr model =
      Model::make({Field::string("name").required(), Field::string("version").required(),
                   Field::string("build").required()});
  return model;
}

// Keys appear only as booleans that say whether each is set, so the schema has no field for a
// key's value. The provider names are required but may be null.
ModelPtr health_answer() {
  static const ModelPtr model = Model::make({
      Field::string("status").required(),
      Field::boolean("openai_key_set").required(),
      Field::string("response_provider").nullable().required(),
      Field::boolean("classifier_key_set").required(),
      Field::boolean("response_key_set").required(),
      Field::boolean("anthropic_response_key_set").required(),
      Field::boolean("compat_key_set").required(),
      Field::string("llm_provider").nullable().required(),
      Field::object("llm_models_by_role").required(),
  });
  return model;
}

// The provider section is the one part that may be absent; clients can count on the rest.
ModelPtr llm_config_answer() {
  static const ModelPtr model = Model::make({
      Field::integer("version").required(),
      Field::integer("ttl_seconds").required(),
      Field::object("reasoning").required(),
      Field::object("features").required(),
      Field::object("provider"),
  });
  return model;
}

// Answers both the status and the reload operation, and is nested in the hotkey settings below, so
// a field added here changes three places in the API.
ModelPtr hotkey_status() {
  static const ModelPtr model = Model::make({
      Field::string("global_hotkey").required(),
      Field::string("global_hotkey_label").required(),
      Field::boolean("registered").required(),
      Field::boolean("available").required(),
      Field::string("provider").nullable().required(),
      Field::string("error").nullable().required(),
      Field::boolean("request_monitor_running").required(),
      Field::string("request_file").required(),
      Field::string("last_trigger_source").nullable().required(),
      Field::string("last_trigger_at").nullable().required(),
      Field::any("last_trigger_result").required(),
      Field::string("selected_program").nullable().required(),
  });
  return model;
}

// Built anew on each call and not kept in a static, because the shape depends on the argument. A
// static would freeze whichever variant was asked for first and hand it to both operations.
ModelPtr hotkey_settings(bool with_programs) {
  std::vector<Field> fields = {
      Field::string("selected_program").required(),
      Field::list("visible_programs", Field::string("")).required(),
      Field::object("custom_hotkeys").required(),
      Field::object("default_hotkeys_by_program").required(),
      Field::string("effective_hotkey").nullable().required(),
      Field::string("effective_hotkey_label").required(),
      Field::string("effective_hotkey_error").nullable().required(),
      Field::string("global_hotkey").required(),
      Field::list("program_order", Field::string("")).required(),
      Field::object("program_labels").required(),
      Field::object("global_hotkey_status", hotkey_status()).required(),
  };
  // Reading the settings lists the programs with their labels; the answer to a change leaves them
  // out. build() passes true for GET and false for PUT.
  if (with_programs)
    fields.push_back(
        Field::list("programs", Field::object("", Model::make({Field::string("program_id").required(),
                                                               Field::string("label").required()})))
            .required());
  return Model::make(std::move(fields));
}

// The seed is optional, so a client must not expect it in every answer. The changed flag tells an
// edit that altered nothing from one that did.
ModelPtr transform_answer() {
  static const ModelPtr model = Model::make({
      Field::string("input_path").required(),
      Field::string("output_path").required(),
      Field::string("edit_summary").required(),
      Field::boolean("changed").required(),
      Field::integer("seed"),
  });
  return model;
}

// Shared by all five operations that read or change the watch state, so each returns the full
// status and a client needs no second request after a change. The folder and the last error are
// null when there is none.
ModelPtr watch_status() {
  static const ModelPtr model = Model::make({
      Field::string("watch_folder").nullable().required(),
      Field::boolean("watching_requested").required(),
      Field::boolean("watching_active").required(),
      Field::string("output_format").required(),
      Field::string("status").required(),
      Field::string("last_error").nullable().required(),
  });
  return model;
}

// A client can rely on ok and code; the message and the logs may be missing, so it should decide
// by the code and not by the text.
ModelPtr save_selection_answer() {
  static const ModelPtr model = Model::make({
      Field::boolean("ok").required(),
      Field::string("code").required(),
      Field::string("message"),
      Field::list("logs", Field::string("")),
  });
  return model;
}

// The suggestions are declared as objects without a model, so the schema leaves their fields open.
// The message is required even when no announcement was asked for.
ModelPtr suggest_answer() {
  static const ModelPtr model = Model::make({
      Field::list("suggestions", Field::object("")).required(),
      Field::string("message").required(),
  });
  return model;
}

ModelPtr conflict_answer() {
  static const ModelPtr model = Model::make({Field::boolean("ok").required()});
  return model;
}

// This text and JOB_STATUSES are set up before main starts, in no fixed order relative to other
// source files. The first lookup must therefore not come from the initializer of a global
// elsewhere, or the map could copy them before they exist.
const std::string JOB_NOTE =
    "The job's id; follow it with GET /jobs/{job_id}/events, or poll "
    "/jobs/{job_id}/events-since/{start_index}. "
    "A job that fails ends with an \"error\" event whose error_kind says what to do.";

// Each key is the method, one space and the route pattern exactly as registered. The values are
// filled by position: summary, longer description, answer model, text for the answer, error
// answers, then whether the answer is an event stream, and last the content type. An entry that
// needs a late field must spell out those before it, as the docs page does with false before its
// type.
std::map<std::string, OperationDescription> build() {
  // Shared by the four operations that take a job id, so they describe a missing job in the same
  // words.
  const ErrorAnswer job_not_found{404, "No job with this id (\"Job {job_id} not found\")"};
  // Shared by the operations that save preferences. Starting the watch is one of them, while
  // stopping it declares no such error.
  const ErrorAnswer conflict{409, "The preferences file cannot be written (\"preferences_read_only\")"};
  std::map<std::string, OperationDescription> out;
  out["POST /audio/transcribe"] = {"Transcribe an audio recording to MIDI (a job)", "", job_accepted(),
                                   JOB_NOTE};
  out["POST /ai/openai/edit-midi"] = {"Edit a clip from an instruction (a job)", "", job_accepted(),
                                      JOB_NOTE};
  out["POST /ai/openai/process"] = {"Answer a question about a clip and/or edit it (a job)",
                                    "The intent is classified unless forced_intent is given.", job_accepted(),
                                    JOB_NOTE};
  out["POST /midi/transform"] = {
      "Apply exact operations to a clip at once, without a model",
      "The operations run in order; the clip is written under its next edit name or output_stem.",
      transform_answer(),
      "The written file and what changed",
      {{400, "The file is not a readable MIDI clip"}, {404, "No such file (\"File not found: ...\")"}}};
  out["POST /ai/collab/turn"] = {"Run one collab conversation turn (a job)", "", job_accepted(), JOB_NOTE};
  out["GET /llm-config"] = {"The model client configuration",
                            "In proxy mode it comes from the proxy server.",
                            llm_config_answer(),
                            "The configuration",
                            {{503, "The configuration cannot be had (\"LLM config unavailable: ...\")"}}};
  out["GET /jobs/{job_id}"] = {
      "A job's status, input, result and error", "", job_snapshot(), "The job snapshot", {job_not_found}};
  // The pattern keeps its ":int" marker, because the lookup compares whole strings; without it
  // this entry would not be found.
  out["GET /jobs/{job_id}/events-since/{start_index:int}"] = {
      "A job's events from an index on",
      "For clients that cannot hold an event stream open: pass the total of the last answer as the next "
      "index.",
      events_since(),
      "The number of events and those from start_index on",
      {job_not_found}};
  out["POST /jobs/{job_id}/cancel"] = {"Ask a job to stop",
                                       "",
                                       cancel_answer(),
                                       "Whether the job was still queued or running",
                                       {job_not_found}};
  // There is no single JSON body to model, so the model is null and the closing true marks the
  // answer as an event stream. The shape of one event comes from job_event_schema instead.
  out["GET /jobs/{job_id}/events"] = {
      "Follow a job's events as server-sent events",
      "Every event from the first, each \"data: \" and one JSON object (a job "
      "event); the stream ends after the first \"done\" or \"error\" event.",
      nullptr,
      "The event stream",
      {job_not_found},
      true};
  out["GET /settings/hotkeys"] = {"The hotkey and DAW settings", "", hotkey_settings(true), "The settings"};
  out["PUT /settings/hotkeys"] = {
      "Change the hotkey and DAW settings",
      "",
      hotkey_settings(false),
      "The settings as saved",
      {{400, "A value the settings refuse (code \"invalid_settings\")"}, conflict}};
  out["POST /actions/trigger-save-selection"] = {
      "Make the DAW export its selection now",
      "",
      save_selection_answer(),
      "What the automation did",
      {{400, "The automation cannot run here (code \"unsupported_platform\", ...)"},
       {503, "The DAW could not be reached"}}};
  out["GET /hotkeys/global/status"] = {"The global hotkey runtime's status", "", hotkey_status(),
                                       "The status"};
  out["POST /hotkeys/global/reload"] = {"Register the global hotkey anew", "", hotkey_status(),
                                        "The status after the reload"};
  out["POST /ai/suggest"] = {"Proactive edit suggestions for a session digest", "", suggest_answer(),
                             "The suggestions, and a message announcing them when asked for"};
  out["GET /settings/watch"] = {"The watch folder settings", "", watch_status(), "The settings and status"};
  out["PUT /settings/watch"] = {"Change the watch folder settings",
                                "",
                                watch_status(),
                                "The settings and status",
                                {{400, "A folder that cannot be watched"}, conflict}};
  out["POST /watch/start"] = {"Start watching the export folder",
                              "",
                              watch_status(),
                              "The status",
                              {{400, "No folder to watch"}, conflict}};
  out["POST /watch/stop"] = {"Stop watching the export folder", "", watch_status(), "The status"};
  out["GET /watch/status"] = {"The watch folder's status", "", watch_status(), "The status"};
  out["POST /watch/conflicts/{conflict_id}/resolve"] = {
      "Settle a name conflict of a captured file",
      "",
      conflict_answer(),
      "The conflict was settled",
      {{404, "No conflict with this id (code \"conflict_not_found\")"}}};
  // Unlike the job stream, this one names no event that ends it. The empty braces hold the place
  // of the error answers so that true lands on the stream flag.
  out["GET /watch/events"] = {"Follow watch events as server-sent events",
                              "Each \"data: \" and one JSON object (a watch event).",
                              nullptr,
                              "The event stream",
                              {},
                              true};
  out["GET /health"] = {"The provider, the models by role and which keys are set", "", health_answer(),
                        "The health report"};
  out["GET /version"] = {"The service's name, version and build", "", version_answer(), "The version"};
  // The answer is the description itself, so it has no model here.
  out["GET /openapi.json"] = {"This API description (OpenAPI 3.1)", "", nullptr, "The document"};
  out["GET /docs"] = {"A page that shows this API description and can try its routes",
                      "Served from the viewer installed with the service; it loads nothing from elsewhere.",
                      nullptr,
                      "The page",
                      {{503, "The viewer is not installed (the text says how to install it)"}},
                      false,
                      "text/html"};
  out["GET /docs/{asset}"] = {"A file of the docs page's viewer",
                              "",
                              nullptr,
                              "The file",
                              {{404, "No such file of the viewer"},
                               {503, "The viewer is not installed (the text says how to install it)"}},
                              false,
                              "application/octet-stream"};
  return out;
}

}  // namespace

// Returns null for an operation without an entry, so a caller must check before using it. The map
// is built once, on the first call, safely even if several threads arrive together, and never
// changes afterwards, so a returned pointer stays good until the program exits. "GET" and
// "/health" look up "GET /health"; case and parameter names must match exactly.
const OperationDescription* describe_operation(const std::string& method, const std::string& pattern) {
  static const std::map<std::string, OperationDescription> descriptions = build();
  const auto it = descriptions.find(method + " " + pattern);
  return it == descriptions.end() ? nullptr : &it->second;
}

// Gives the schema of a single event, which the stream's own entry cannot carry because its model
// is null. It comes from the same model that the events-since answer lists.
core::Json job_event_schema() {
  return job_event()->json_schema();
}

// The same model that describes GET /jobs/{job_id}, so the schema and that operation cannot drift
// apart.
core::Json job_snapshot_schema() {
  return job_snapshot()->json_schema();
}

}  // namespace app
