/*
 * Connects two HTTP routes to the MIDI pipeline as background jobs. Both use the same request
 * model, and each job reads its body through context.input(). The process route builds a full
 * ProcessRequest, with the conversation, any pending question and earlier edits, while the edit
 * route passes a smaller set of values straight to the edit call. The small readers in between
 * turn JSON members into typed values and supply fallbacks, and selected_app_for adds the target
 * program from the request or the stored settings.
 */
#include "pipeline/ai_routes.hpp"

#include "core/json.hpp"
#include "core/logging.hpp"
#include "llm/client_config.hpp"
#include "prefs/settings_store.hpp"

namespace pipeline {
namespace {

using core::Json;
using http::Field;

const http::ModelPtr PENDING_QUESTION = http::Model::make({
    Field::string("question").max_length(REQUEST_MAX_TEXT_CHARS).required(),
    Field::list("option_labels", Field::string("").max_length(REQUEST_MAX_TEXT_CHARS))
        .max_items(16)
        .default_to(Json::array()),
});

const http::ModelPtr PROJECT_CONTEXT = http::Model::make({
    Field::list("tracks", Field::string("").max_length(REQUEST_MAX_TEXT_CHARS))
        .max_items(50)
        .default_to(Json::array()),
});

// A null default marks a choice the client did not make, which the readers below tell apart from a
// real value: a null requested_reasoning_level, for instance, leaves the decision to
// reasoning_level. This constant uses the two models above, so they must stay defined before it,
// as constants in one file are initialised in order.
const http::ModelPtr OPENAI_EDIT_REQUEST = http::Model::make({
    Field::string("file_path").max_length(REQUEST_MAX_PATH_CHARS).required(),
    Field::string("instructions").max_length(REQUEST_MAX_TEXT_CHARS).required(),
    Field::list("context_midi_paths", Field::string("").max_length(REQUEST_MAX_PATH_CHARS))
        .max_items(REQUEST_MAX_CONTEXT_PATHS)
        .default_to(Json::array()),
    Field::boolean("demo_cache_replay").default_to(false),
    Field::string("requested_reasoning_level").one_of(llm::REASONING_LEVELS).default_to(nullptr),
    Field::string("reasoning_level").one_of(llm::REASONING_LEVELS).default_to("none"),
    Field::string("forced_intent").one_of({"question", "edit", "both"}).default_to(nullptr),
    Field::list("conversation_context", Field::object("", conversation_turn_model()))
        .max_items(12)
        .default_to(Json::array()),
    Field::object("pending_question", PENDING_QUESTION).default_to(nullptr),
    Field::list("edit_log", Field::string("").max_length(REQUEST_MAX_TEXT_CHARS))
        .max_items(10)
        .default_to(Json::array()),
    Field::string("quantize_policy")
        .one_of(midi::QUANTIZE_POLICIES)
        .default_to(std::string(midi::quantize_policy_name(midi::QuantizePolicy::snap_to_grid))),
    Field::object("project_context", PROJECT_CONTEXT).default_to(nullptr),
    Field::string("selected_app_override").one_of({"ableton"}).default_to(nullptr),
    Field::string("output_stem").max_length(REQUEST_MAX_PATH_CHARS).default_to(nullptr),
    Field::string("pitch_naming").one_of({"ableton", "logic"}).default_to("ableton"),
    Field::string("prior_prompt").max_length(REQUEST_MAX_TEXT_CHARS).default_to(nullptr),
    Field::string("prior_response").max_length(REQUEST_MAX_TEXT_CHARS).default_to(nullptr),
});

// The body's `forced_intent` (validated: question, edit or both), or nothing when null.
std::optional<Intent> forced_intent(const Json& body) {
  const std::optional<std::string> text = core::string_member(body, "forced_intent");
  return text ? parse_intent(*text) : std::nullopt;
}

// The blocking part of a process job: runs on a worker.
ProcessResult process_job(jobs::JobContext& context, llm::LlmClient& client, const SkillCatalogs& skills,
                          const prefs::HotkeySettingsStore& settings) {
  const Json& body = context.input();
  ProcessRequest request = process_request_from_body(body);
  request.selected_app = selected_app_for(core::string_member(body, "selected_app_override"), &settings);
  // The callback holds `context` by reference, which works because the request is used only within
  // this call, while the job's context is alive.
  request.on_progress = [&context](const std::string& line) { context.append_log(line); };
  return process_midi_request(client, skills, request);
}

// Reading a const JSON object with [] needs the key to exist. The model guarantees that here:
// file_path and instructions are required, and context_midi_paths and pitch_naming have defaults.
// Unlike process_job, this ignores the conversation, the forced intent and selected_app_override,
// so the stored setting alone picks the program.
ProcessResult edit_job(jobs::JobContext& context, llm::LlmClient& client, const SkillCatalogs& skills,
                       const prefs::HotkeySettingsStore& settings) {
  const Json& body = context.input();
  return edit_midi_with_openai(
      client, skills,
      {.file_path = body["file_path"],
       .instructions = body["instructions"],
       .context_midi_paths = text_list(body["context_midi_paths"]),
       .reasoning_level = effective_reasoning_level(body),
       .quantize_policy = quantize_policy_from_body(body),
       .output_stem = core::string_member(body, "output_stem"),
       .pitch_naming = midi::parse_pitch_naming(body["pitch_naming"].get<std::string>()),
       .selected_app = selected_app_for(std::nullopt, &settings)});
}

}  // namespace

// Built on the first call instead of as a file-level constant, so it is ready whenever another
// model needs it during start-up, as OPENAI_EDIT_REQUEST does.
http::ModelPtr conversation_turn_model() {
  static const http::ModelPtr model = http::Model::make({
      Field::string("role").one_of({"user", "assistant"}).required(),
      Field::string("text").max_length(REQUEST_MAX_TEXT_CHARS).required(),
  });
  return model;
}

// Anything but an array gives an empty conversation, and entries that are not objects are skipped.
// A missing role or text becomes an empty string, but one present with another type makes value()
// throw.
Conversation conversation_from_json(const Json& turns) {
  Conversation out;
  if (turns.is_array())
    for (const Json& turn : turns)
      if (turn.is_object()) out.push_back({turn.value("role", ""), turn.value("text", "")});
  return out;
}

// An explicit requested_reasoning_level wins over reasoning_level, and with neither the level is
// "none".
llm::ReasoningLevel effective_reasoning_level(const Json& body) {
  if (std::optional<std::string> requested = core::string_member(body, "requested_reasoning_level"))
    return llm::parse_reasoning_level(*requested);
  return llm::parse_reasoning_level(core::string_member(body, "reasoning_level").value_or("none"));
}

midi::QuantizePolicy quantize_policy_from_body(const Json& body) {
  const std::optional<std::string> text = core::string_member(body, "quantize_policy");
  return text ? midi::parse_quantize_policy(*text) : midi::QuantizePolicy::snap_to_grid;
}

// The fallbacks repeat the model's defaults, so a body that lacks optional members also works: an
// empty object gives empty texts and lists, level "none", snap_to_grid and "ableton" pitch names.
// The caller still has to set selected_app and on_progress, which do not come from this function.
ProcessRequest process_request_from_body(const Json& body) {
  ProcessRequest request{.file_path = body.value("file_path", ""),
                         .instructions = body.value("instructions", ""),
                         .context_midi_paths = text_list(body.value("context_midi_paths", Json::array())),
                         .reasoning_level = effective_reasoning_level(body),
                         .forced_intent = forced_intent(body),
                         .edit_log = text_list(body.value("edit_log", Json::array())),
                         .quantize_policy = quantize_policy_from_body(body),
                         .output_stem = core::string_member(body, "output_stem"),
                         .pitch_naming = midi::parse_pitch_naming(body.value("pitch_naming", "ableton")),
                         .prior_prompt = core::string_member(body, "prior_prompt"),
                         .prior_response = core::string_member(body, "prior_response")};
  request.conversation_context = conversation_from_json(body.value("conversation_context", Json::array()));
  // The model's default for this member is null, which fails the object test and leaves the
  // request's field unset. The same holds for project_context.
  if (const auto pending = body.find("pending_question"); pending != body.end() && pending->is_object())
    request.pending_question = PendingQuestion{pending->value("question", ""),
                                               text_list(pending->value("option_labels", Json::array()))};
  if (const auto project = body.find("project_context"); project != body.end() && project->is_object())
    request.project_context = *project;
  return request;
}

// An override settles the matter even when it parses to Program::none: the result is then empty
// and the stored setting is not consulted. `settings` may be null, which also gives an empty
// result without an override. The label is looked up by the parsed program's own id, not by the
// incoming text.
SelectedApp selected_app_for(const std::optional<std::string>& override_id,
                             const prefs::HotkeySettingsStore* settings) {
  Program program = Program::none;
  if (override_id)
    program = parse_program_id(*override_id);
  else if (settings)
    program = parse_program_id(settings->get_selected_program_id());
  if (program == Program::none) return {};
  return {program, prefs::HotkeySettingsStore::get_program_label(std::string(program_id(program)))};
}

// Both work functions hold `client` and `settings_store` by reference, so these must outlive every
// job that can still run, while each keeps its own copy of `skills`. Only the process route gets
// the demo hooks, passed by address, and a cancel policy that stops silently.
void mount_ai_routes(http::Router& router, jobs::JobRunner& runner,
                     const jobs::DemoHooks<ProcessResult>& demo_hooks, llm::LlmClient& client,
                     SkillCatalogs skills, const prefs::HotkeySettingsStore& settings_store) {
  jobs::mount_job_route<ProcessResult>(router, runner,
                                       {.path = "/ai/openai/process",
                                        .operation = "openai_process",
                                        .label = "openai process",
                                        .request_model = OPENAI_EDIT_REQUEST,
                                        .work =
                                            [&client, skills, &settings_store](jobs::JobContext& context) {
                                              return process_job(context, client, skills, settings_store);
                                            },
                                        .cancel_policy = jobs::CancelPolicy::stop_silently,
                                        .writes_outputs = true,
                                        .demo_hooks = &demo_hooks});
  jobs::mount_job_route<ProcessResult>(
      router, runner,
      {.path = "/ai/openai/edit-midi",
       .operation = "openai_edit_midi",
       .label = "openai edit",
       .request_model = OPENAI_EDIT_REQUEST,
       .work = [&client, skills, &settings_store](
                   jobs::JobContext& context) { return edit_job(context, client, skills, settings_store); },
       .opening_line = [](const Json&) { return std::string("Submitting OpenAI edit request"); },
       // The edit runs to its end even after a cancel; its outcome is recorded.
       .cancel_policy = jobs::CancelPolicy::record_outcome,
       .writes_outputs = true});
}

// Drops items that are not strings, so the result can be shorter than the input: ["a", 3, null,
// "b"] gives "a" and "b". A value that is not an array, null included, gives an empty list.
std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array())
    for (const Json& item : value)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace pipeline
