/*
 * Defines the tools the collab model may call and carries out its calls. An answer is first
 * filtered by extract_collab_tool_calls, then handle_tool_call sends each call to its handler,
 * which records effects in the turn's result and returns a text for the model to read. Bad
 * arguments and most sketch failures become such texts, so that the model can explain or try
 * something else; cancellation and rate limits are thrown instead. Device changes are recorded for
 * the app, not applied here.
 */
#include "collab/collab_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <variant>

#include "collab/collab_texts.hpp"
#include "core/cancel.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "llm/errors.hpp"
#include "llm/extraction.hpp"
#include "llm/providers.hpp"
#include "midi/note_format.hpp"
#include "midi/payload_model.hpp"
#include "midi/payload_summary.hpp"
#include "pipeline/classify.hpp"
#include "pipeline/editor.hpp"

namespace collab {
namespace {

using core::Json;

// Closes the schema to extra properties, so the model is told to send the named keys and nothing
// else.
Json object_schema(Json properties, Json required) {
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}

llm::ToolDefinition function_tool(std::string_view name, std::string_view description, Json parameters) {
  return {std::string(name), std::string(description), std::move(parameters)};
}

Json typed(const char* type, std::string_view description) {
  return {{"type", type}, {"description", std::string(description)}};
}

// A JSON integer as a signed value (unsigned ones beyond the range read as -1).
long long integer_of(const Json& value) {
  // The JSON library keeps non-negative parsed integers as unsigned, and a plain conversion of a
  // huge one would wrap. For example, 9223372036854775808 is one above LLONG_MAX and reads as -1,
  // which the callers' tests for negative indexes then refuse.
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<unsigned long long>();
    return unsigned_value > static_cast<unsigned long long>(LLONG_MAX)
               ? -1
               : static_cast<long long>(unsigned_value);
  }
  return value.get<long long>();
}

// Entries of an inventory list by their integer `index`; the later of two wins.
std::map<long long, const Json*> index_entries(const Json& list) {
  // Holds pointers into the list, which must outlive the map and stay unchanged.
  std::map<long long, const Json*> out;
  if (!list.is_array()) return out;
  for (const Json& entry : list) {
    if (!entry.is_object()) continue;
    const auto index = entry.find("index");
    // A number such as 2.0 is stored as a float and does not count as an index; the entry is
    // skipped.
    if (index == entry.end() || !index->is_number_integer()) continue;
    out[integer_of(*index)] = &entry;
  }
  return out;
}

// Empty when the name is missing or not a string, so callers can choose a fallback.
std::string name_of(const Json& entry) {
  const auto name = entry.find("name");
  return name != entry.end() && name->is_string() ? name->get<std::string>() : std::string();
}

using Progress = std::function<void(const std::string&)>;

// An empty callback is allowed here and sends the line to the log instead.
void report(const Progress& progress, const std::string& line) {
  if (progress)
    progress(line);
  else
    core::log_info("{}", line);
}

// The progress line stays general, while the reason goes into the text for the model.
std::string refused(std::string_view reason, const Progress& progress) {
  report(progress, "Collab: device change refused; agent will recover verbally.");
  return fmt::format(fmt::runtime(DEVICE_CHANGE_REFUSED_OUTPUT), fmt::arg("reason", reason));
}

// Why a device change can't be applied, in the words the model reads back.
struct Refusal {
  std::string reason;
};

// The device a change names: its name, and its parameters by index when the
// app sent an inventory that lists them (no list: any index is taken as is).
struct NamedDevice {
  std::string name;
  // Nothing and an empty map differ: without a list no index or range is checked, with an empty
  // list each index is refused. The pointers lead into the device context given by the caller.
  std::optional<std::map<long long, const Json*>> parameters;
};

// Looks device `index` up in the app's inventory. Without an inventory the
// device is taken on trust under a generic name.
std::variant<NamedDevice, Refusal> find_device(const Json& device_context, long long index) {
  const Json* entry = nullptr;
  // An empty array still counts as an inventory, so a change is refused with "no devices" rather
  // than taken on trust.
  const bool has_inventory = device_context.is_object() && device_context.contains("devices") &&
                             device_context["devices"].is_array();
  if (has_inventory) {
    const std::map<long long, const Json*> devices = index_entries(device_context["devices"]);
    const auto found = devices.find(index);
    if (found == devices.end()) {
      // Names what does exist, in index order, such as 0: "EQ", 2: "Reverb", so that the model can
      // correct its index in a later call.
      std::vector<std::string> names;
      for (const auto& [known, device] : devices)
        names.push_back(fmt::format("{}: \"{}\"", known, name_of(*device)));
      return Refusal{
          fmt::format("deviceIndex {} is not in the inventory ({}).", index,
                      names.empty() ? std::string("no devices") : fmt::format("{}", fmt::join(names, ", ")))};
    }
    // Points into the device context, not into the local map, so it stays valid after the map is
    // gone.
    entry = found->second;
  }
  NamedDevice device;
  device.name = entry != nullptr ? name_of(*entry) : std::string();
  // An unnamed entry gets the same generic name as a device without inventory, for instance
  // "device 3".
  if (device.name.empty()) device.name = fmt::format("device {}", index);
  if (entry != nullptr && entry->contains("parameters") && (*entry)["parameters"].is_array())
    device.parameters = index_entries((*entry)["parameters"]);
  return device;
}

// Checks one change against the device's parameters (range, quantized steps,
// each parameter once per call); returns the change as the app receives it.
std::variant<Json, Refusal> check_change(const Json& change, const NamedDevice& device,
                                         std::set<long long>& seen) {
  // The shape is tested first, because the lookups and conversions below need an object with an
  // integer index and a numeric value.
  if (!change.is_object()) return Refusal{"each change needs a parameterIndex and a value."};
  const auto parameter_index = change.find("parameterIndex");
  const auto value = change.find("value");
  if (parameter_index == change.end() || !parameter_index->is_number_integer() ||
      integer_of(*parameter_index) < 0 || value == change.end() || !value->is_number())
    return Refusal{"each change needs an integer parameterIndex and a numeric value."};
  const long long p = integer_of(*parameter_index);
  // insert reports false for an index already present. Two values for one parameter in a batch
  // would leave it unclear which should win.
  if (!seen.insert(p).second)
    return Refusal{fmt::format("parameterIndex {} appears twice; batch each parameter once.", p)};
  const double number = value->get<double>();
  if (device.parameters) {
    const auto found = device.parameters->find(p);
    if (found == device.parameters->end())
      return Refusal{fmt::format("parameterIndex {} is not in the inventory for \"{}\".", p, device.name)};
    const Json& parameter = *found->second;
    const std::string parameter_name = name_of(parameter);
    const auto min = parameter.find("min");
    const auto max = parameter.find("max");
    // The range is checked only when both bounds are numbers, and both ends are allowed: with [0,
    // 1] a value of 1 passes and 1.2 is refused. The message quotes the numbers as they were sent.
    if (min != parameter.end() && max != parameter.end() && min->is_number() && max->is_number() &&
        (number < min->get<double>() || number > max->get<double>()))
      return Refusal{fmt::format("value {} for \"{}\" is outside [{}, {}].", value->dump(), parameter_name,
                                 min->dump(), max->dump())};
    // Asking for a Json value rather than a bool lets a flag of another type compare as unequal
    // instead of throwing. A value of 2.0 passes as a step, 2.5 does not.
    if (parameter.value("isQuantized", Json(false)) == true && number != std::floor(number))
      return Refusal{fmt::format("\"{}\" is quantized and takes an integer index into valueItems, got {}.",
                                 parameter_name, value->dump())};
  }
  // The model's parameterIndex becomes parameter_index for the app, and the value is stored as a
  // double even when it was sent as an integer.
  return Json{{"parameter_index", p}, {"value", number}};
}

std::string sketch_failed(std::string_view reason) {
  return fmt::format(fmt::runtime(SKETCH_FAILED_OUTPUT), fmt::arg("reason", reason));
}

// Runs the sketch; returns its output text and sets `edit_summary`.
std::string run_sketch(CollabTurnState& turn, const std::string& instruction, const std::string& summary,
                       std::string& edit_summary) {
  // Calls the callback directly, so turn.progress must be set. Without a summary the line shows
  // the start of the instruction, cut by a UTF-8 helper so that no character is split.
  turn.progress(fmt::format("Collab: sketching \u2014 {}",
                            summary.empty() ? std::string(core::utf8_prefix(instruction, 80)) : summary));
  core::throw_if_cancel_requested();
  try {
    // Resolved once and used for both the reference appendix and the editor call, so that the two
    // describe notes in the same format.
    const pipeline::NoteFormat note_format = pipeline::resolve_editor_note_format();
    const std::string appendix =
        pipeline::format_context_reference_json_appendix(turn.entries, true, note_format, turn.pitch_naming);
    const llm::LLMCallTelemetryContext picker_context =
        llm::context_from_summary(llm::LlmCallKind::classifier, "mid", "instruction_text",
                                  "editor_skill_ids_json", turn.summary, "ableton");
    // The skills are picked by a separate classifier call with its own key. It draws on the same
    // budget as the edit, so both count towards the turn's limit.
    const std::vector<std::string> skills = pipeline::pick_editor_skills(*turn.client, *turn.editor_skills,
                                                                         {.api_key = turn.classifier_key,
                                                                          .instruction = instruction,
                                                                          .budget = &turn.budget,
                                                                          .telemetry = &picker_context});
    const llm::LLMCallTelemetryContext editor_context =
        llm::context_from_summary(llm::LlmCallKind::editor, "mid", "instruction_text+midi_note_json",
                                  "midi_note_json", turn.summary, "ableton");
    const pipeline::EditorResult edited =
        pipeline::call_openai_midi_editor(*turn.client, *turn.editor_skills,
                                          {.api_key = turn.response_key,
                                           .instruction = instruction,
                                           .payload = turn.draft_payload,
                                           .budget = &turn.budget,
                                           .telemetry = &editor_context,
                                           .context_appendix = appendix,
                                           .reasoning_level = turn.reasoning_level,
                                           .quantize_policy = turn.quantize_policy,
                                           .skill_ids = skills,
                                           .pitch_naming = turn.pitch_naming,
                                           .note_format = note_format,
                                           .stream_progress = {.line = turn.progress, .prefix = "Collab: "}});
    // The draft is one clip, so a request for a new track is not carried out. Returning here
    // leaves the output path and edit summary untouched and writes no file.
    if (edited.track_creation_request) {
      turn.progress("Collab: sketch tried to leave the clip; keeping the draft unchanged.");
      return std::string(SKETCH_NEW_TRACK_OUTPUT);
    }
    const std::filesystem::path dir = core::output_dirs().second;
    std::filesystem::create_directories(dir);
    // The random suffix keeps sketches of the same draft apart: loop.mid may give
    // collab_loop_1a2b3c4d.mid.
    const std::filesystem::path path =
        dir / fmt::format("collab_{}_{}.mid", turn.draft_path.stem().string(), core::uuid4().substr(0, 8));
    // Written before the result names the path, so a failed write never announces a file.
    midi::write_midi_payload(edited.midi_output_payload, path);
    // The editor's own summary describes what was done and is preferred; the one the model sent
    // with the call steps in when it is missing or blank.
    edit_summary = edited.edit_summary ? core::trim(*edited.edit_summary) : std::string();
    if (edit_summary.empty()) edit_summary = summary;
    turn.result.output_path = path.string();
    if (!edit_summary.empty()) turn.result.edit_summary = edit_summary;
    turn.progress("Collab: sketch ready.");
    return sketch_success_text(edit_summary, turn.draft_payload, edited.midi_output_payload);
  } catch (const core::CancelledError&) {
    throw;
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // A rate limit ends the turn, and the limit itself is rethrown in place of any exception
    // wrapped around it.
    if (const std::exception_ptr rate_limit = llm::find_rate_limit(failure))
      std::rethrow_exception(rate_limit);
    const std::string message = core::failure_message(failure);
    core::log_warning("collab sketch failed; agent will recover verbally: {}", message);
    // Clears the result so that a failed sketch cannot leave a draft path or summary behind for
    // the front end.
    turn.result.output_path.reset();
    turn.result.edit_summary.reset();
    edit_summary.clear();
    return sketch_failed(message);
  }
}

}  // namespace

// Both fields are required by the schema, yet handle_tool_call tolerates a missing summary; only
// an empty instruction is refused.
llm::ToolDefinition sketch_edit_tool_definition() {
  return function_tool(SKETCH_EDIT_TOOL_NAME, SKETCH_EDIT_DESCRIPTION,
                       object_schema({{"instruction", typed("string", SKETCH_INSTRUCTION_DESCRIPTION)},
                                      {"summary", typed("string", SKETCH_SUMMARY_DESCRIPTION)}},
                                     {"instruction", "summary"}));
}

// Takes no arguments: the call itself is the message.
llm::ToolDefinition apply_draft_tool_definition() {
  return function_tool(APPLY_DRAFT_TOOL_NAME, APPLY_DRAFT_DESCRIPTION,
                       object_schema(Json::object(), Json::array()));
}

// The property names must match the keys that handle_adjust_device_parameters and check_change
// look up.
llm::ToolDefinition adjust_device_parameters_tool_definition() {
  Json change = object_schema({{"parameterIndex", typed("integer", PARAMETER_INDEX_DESCRIPTION)},
                               {"value", typed("number", VALUE_DESCRIPTION)}},
                              {"parameterIndex", "value"});
  Json changes = typed("array", CHANGES_DESCRIPTION);
  // typed sets no item schema, so the shape of one change is added to the array here.
  changes["items"] = std::move(change);
  return function_tool(ADJUST_DEVICE_TOOL_NAME, ADJUST_DEVICE_DESCRIPTION,
                       object_schema({{"deviceIndex", typed("integer", DEVICE_INDEX_DESCRIPTION)},
                                      {"changes", std::move(changes)}},
                                     {"deviceIndex", "changes"}));
}

// Keeps the order of the answer. Without this filter a call to a tool withdrawn in later rounds
// would still run.
std::vector<ToolCall> extract_collab_tool_calls(const llm::ModelAnswer& answer,
                                                const std::vector<llm::ToolDefinition>& offered) {
  std::vector<ToolCall> calls;
  for (const ToolCall& call : answer.tool_calls) {
    const bool was_offered =
        std::any_of(offered.begin(), offered.end(),
                    [&](const llm::ToolDefinition& tool) { return tool.name == call.name; });
    // An output is matched to its call by this id, so a call without a usable one could not be
    // answered. The type test comes first because get throws on a value that is not a string.
    const bool answerable = call.call_id.is_string() && !call.call_id.get<std::string>().empty();
    if (was_offered && answerable) calls.push_back(call);
  }
  return calls;
}

// Arguments may come as an object or as JSON text, depending on the answer. Anything else becomes
// an empty object, so the handlers report a missing field rather than fail.
Json read_tool_arguments(const ToolCall& call) {
  const Json& arguments = call.arguments;
  if (arguments.is_object()) return arguments;
  if (arguments.is_string()) {
    if (std::optional<Json> parsed = core::parse_json(arguments.get<std::string>());
        parsed && parsed->is_object())
      return *parsed;
  }
  return Json::object();
}

// All or nothing: changes gather in a local array and reach the result after the last one has
// passed, so one bad change among eight leaves the result as it was.
std::string handle_adjust_device_parameters(const ToolCall& call, const Json& device_context,
                                            CollabTurnResult& result,
                                            const std::function<void(const std::string&)>& progress) {
  const Json arguments = read_tool_arguments(call);
  const auto device_index = arguments.find("deviceIndex");
  if (device_index == arguments.end() || !device_index->is_number_integer() || integer_of(*device_index) < 0)
    return refused("deviceIndex must be a non-negative integer from the inventory.", progress);
  const long long index = integer_of(*device_index);
  // The wording spells the limit out as 1-8, so the text and the constant must be changed
  // together.
  const auto changes = arguments.find("changes");
  if (changes == arguments.end() || !changes->is_array() || changes->empty() ||
      changes->size() > COLLAB_MAX_DEVICE_CHANGES_PER_CALL)
    return refused("changes must list 1-8 parameter changes.", progress);

  auto found = find_device(device_context, index);
  if (const Refusal* refusal = std::get_if<Refusal>(&found)) return refused(refusal->reason, progress);
  const NamedDevice& device = std::get<NamedDevice>(found);

  Json accepted = Json::array();
  // Covers this call alone; a second call in the same turn may set the same parameter again.
  std::set<long long> seen;
  for (const Json& change : *changes) {
    auto checked = check_change(change, device, seen);
    if (const Refusal* refusal = std::get_if<Refusal>(&checked)) return refused(refusal->reason, progress);
    accepted.push_back(std::move(std::get<Json>(checked)));
  }

  // Taken before the array is moved into the result, after which its size can no longer be relied
  // on.
  const std::size_t count = accepted.size();
  result.device_changes.push_back({index, device.name, std::move(accepted)});
  report(progress, "Collab: user agreed to a sound tweak \u2014 handing it to the app.");
  return fmt::format(fmt::runtime(DEVICE_CHANGE_ACCEPTED_OUTPUT), fmt::arg("count", count),
                     fmt::arg("plural", count == 1 ? "" : "s"), fmt::arg("device", device.name));
}

std::string handle_tool_call(const ToolCall& call, const Json& device_context, CollabTurnState& turn,
                             std::string* sketch_summary) {
  // Names other than the two tested below are handled as a sketch, which holds because the calls
  // have been filtered to tools on offer. A further tool needs a branch of its own before that
  // point.
  const std::string& name = call.name;
  if (name == APPLY_DRAFT_TOOL_NAME) {
    // Sets a flag and no more; the front end acts on it after the turn.
    turn.result.apply_draft = true;
    turn.progress("Collab: user asked to apply \u2014 handing the draft to the app.");
    return std::string(APPLY_DRAFT_OUTPUT);
  }
  if (name == ADJUST_DEVICE_TOOL_NAME)
    return handle_adjust_device_parameters(call, device_context, turn.result, turn.progress);
  // Tested before the arguments are read, so a call over the limit gets the same reply whatever it
  // asks for.
  if (turn.sketches_run >= COLLAB_MAX_SKETCHES_PER_TURN) return std::string(SECOND_SKETCH_OUTPUT);
  const Json arguments = read_tool_arguments(call);
  // Missing keys and values that are not strings read as empty text.
  const auto text_of = [&](const char* key) {
    const auto found = arguments.find(key);
    return found != arguments.end() && found->is_string() ? core::trim(found->get<std::string>())
                                                          : std::string();
  };
  const std::string instruction = text_of("instruction");
  const std::string summary = text_of("summary");
  // Returns before the counter goes up, so an empty call does not use up the turn's sketch.
  if (instruction.empty()) {
    core::log_warning("collab sketch_edit call had no instruction");
    return sketch_failed("the sketch instruction was empty.");
  }
  // Counted before the run, so a failed sketch uses up its place too and the model cannot retry it
  // without end.
  ++turn.sketches_run;
  std::string edit_summary;
  std::string output = run_sketch(turn, instruction, summary, edit_summary);
  // Stays empty when the sketch failed or asked for a new track, and the caller then keeps its
  // earlier fallback text.
  if (sketch_summary != nullptr) *sketch_summary = edit_summary;
  return output;
}

std::string sketch_success_text(std::string_view summary, const midi::MidiPayload& before,
                                const midi::MidiPayload& after) {
  std::string summary_part;
  if (!summary.empty()) {
    std::string_view trimmed = summary;
    // Trailing full stops are removed because one is added below: "Added fills..." becomes " Added
    // fills." with a leading space to join the sentence before it.
    while (!trimmed.empty() && trimmed.back() == '.')
      trimmed.remove_suffix(1);
    summary_part = fmt::format(" {}.", trimmed);
  }
  // Both ends are set by the first note and widened by the rest: pitches 43, 36 and 60 give ",
  // pitch span MIDI 36-60". Without notes they stay empty and the span is left out.
  std::optional<long long> low;
  std::optional<long long> high;
  for (const midi::PayloadTrack& track : after.tracks)
    for (const midi::Note& note : track.notes) {
      const long long pitch = note.pitch;
      low = low ? std::min(*low, pitch) : pitch;
      high = high ? std::max(*high, pitch) : pitch;
    }
  return fmt::format(fmt::runtime(SKETCH_DONE_OUTPUT), fmt::arg("summary_part", summary_part),
                     fmt::arg("before", before.note_count()), fmt::arg("after", after.note_count()),
                     fmt::arg("span", low ? fmt::format(", pitch span MIDI {}-{}", *low, *high) : ""));
}

}  // namespace collab
