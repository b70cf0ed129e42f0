/*
 * Connects the collab turn to HTTP: a request body is checked against a field model, becomes a
 * job, and the job turns the body into a CollabTurnRequest and runs the agent. The model fills in
 * defaults and bounds sizes, and collab_job relies on that when it reads the fields. Progress
 * lines of the turn end up in the job's log.
 */
#include "collab/collab_routes.hpp"

#include "collab/collab_agent.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "llm/client_config.hpp"
#include "pipeline/ai_routes.hpp"

namespace collab {
namespace {

using core::Json;
using http::Field;

// Built on the first call and shared afterwards; initialization of a local static is thread-safe.
const http::ModelPtr& collab_turn_model() {
  // A body needs no more than file_path. Text fields that may be absent default to null, which
  // collab_job turns into an empty optional, while the others default to a value of their own
  // type. The two turn kinds must match those that the agent accepts.
  static const http::ModelPtr model = http::Model::make({
      Field::string("file_path").max_length(pipeline::REQUEST_MAX_PATH_CHARS).required(),
      Field::string("instructions").max_length(pipeline::REQUEST_MAX_TEXT_CHARS).default_to(""),
      Field::string("turn_kind").one_of({"chat", "manual_edit"}).default_to("chat"),
      Field::string("clip_name").max_length(pipeline::REQUEST_MAX_TEXT_CHARS).default_to(""),
      Field::string("track_name").max_length(pipeline::REQUEST_MAX_TEXT_CHARS).default_to(nullptr),
      Field::string("manual_edit_note").max_length(pipeline::REQUEST_MAX_TEXT_CHARS).default_to(nullptr),
      Field::object("device_context").default_to(nullptr),
      Field::list("conversation_context", Field::object("", pipeline::conversation_turn_model()))
          .max_items(12)
          .default_to(Json::array()),
      Field::list("context_midi_paths", Field::string("").max_length(pipeline::REQUEST_MAX_PATH_CHARS))
          .max_items(pipeline::REQUEST_MAX_CONTEXT_PATHS)
          .default_to(Json::array()),
      Field::string("quantize_policy")
          .one_of(midi::QUANTIZE_POLICIES)
          .default_to(std::string(midi::quantize_policy_name(midi::QuantizePolicy::snap_to_grid))),
      Field::string("requested_reasoning_level").one_of(llm::REASONING_LEVELS).default_to(nullptr),
      Field::string("pitch_naming").one_of({"ableton", "logic"}).default_to("ableton"),
      Field::boolean("demo_cache_replay").default_to(false),
  });
  return model;
}

CollabTurnResult collab_job(jobs::JobContext& context, llm::LlmClient& client,
                            pipeline::SkillCatalog& editor_skills) {
  const Json& body = context.input();
  // file_path is read without a fallback because the model requires it. Designated initializers
  // must follow the order in which the struct declares its fields, so a new field has to be
  // inserted at its own place. The progress callback holds the job context by reference, which
  // works because the turn finishes before this function returns.
  CollabTurnRequest request{.file_path = body["file_path"],
                            .instructions = body.value("instructions", ""),
                            .turn_kind = body.value("turn_kind", "chat"),
                            .clip_name = body.value("clip_name", ""),
                            .track_name = core::string_member(body, "track_name"),
                            .manual_edit_note = core::string_member(body, "manual_edit_note"),
                            .device_context = body.value("device_context", Json()),
                            .conversation_context = pipeline::conversation_from_json(
                                body.value("conversation_context", Json::array())),
                            .quantize_policy = pipeline::quantize_policy_from_body(body),
                            .reasoning_level = pipeline::effective_reasoning_level(body),
                            .pitch_naming = midi::parse_pitch_naming(body.value("pitch_naming", "ableton")),
                            .on_progress = [&context](const std::string& line) { context.append_log(line); }};
  request.context_midi_paths = pipeline::text_list(body.value("context_midi_paths", Json::array()));
  return run_collab_turn(client, editor_skills, request);
}

}  // namespace

void mount_collab_routes(http::Router& router, jobs::JobRunner& runner,
                         const jobs::DemoHooks<CollabTurnResult>& demo_hooks, llm::LlmClient& client,
                         pipeline::SkillCatalog& editor_skills) {
  // The work runs after this function has returned, so its lambda may capture just the long-lived
  // client and skills, never a local. The hooks are passed as a pointer for the same reason.
  jobs::mount_job_route<CollabTurnResult>(
      router, runner,
      {.path = "/ai/collab/turn",
       .operation = "collab_turn",
       .label = "collab turn",
       .request_model = collab_turn_model(),
       .work = [&client, &editor_skills](
                   jobs::JobContext& context) { return collab_job(context, client, editor_skills); },
       .cancel_policy = jobs::CancelPolicy::stop_silently,
       .writes_outputs = true,
       .demo_hooks = &demo_hooks});
}

}  // namespace collab
