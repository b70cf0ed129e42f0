/*
 * Carries one turn from request to result: it checks the input and loads the draft, gathers
 * context, builds the prompt, then calls the model in a loop that feeds tool outputs back until an
 * answer holds no usable tool call. Turn keeps what the steps share in state_, which the tool
 * handlers also write to, so their effects are already in state_.result when the loop ends.
 * check_inputs, prepare and build_prompt must run in that order, since each reads what an earlier
 * one stored. run_collab_turn logs the model usage on success and on failure alike.
 */
#include "collab/collab_agent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "collab/collab_texts.hpp"
#include "collab/collab_tools.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "llm/errors.hpp"
#include "llm/extraction.hpp"
#include "llm/providers.hpp"
#include "llm/settings.hpp"
#include "llm/transport.hpp"
#include "midi/loading.hpp"
#include "midi/payload_model.hpp"
#include "midi/payload_summary.hpp"
#include "pipeline/clip_summary.hpp"
#include "pipeline/request_frame.hpp"
#include "pipeline/text.hpp"
#include "pipeline/usage_tally.hpp"

namespace collab {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The highest bar any note starts in, or nothing.
std::optional<long long> highest_bar(const midi::MidiPayload& payload) {
  // Stays empty for a draft without notes, and the prompt then leaves the bar count out. Only note
  // starts count: a note that begins in bar 4 and rings into bar 6 yields 4.
  std::optional<long long> bars;
  for (const midi::PayloadTrack& track : payload.tracks)
    for (const midi::Note& note : track.notes)
      bars = std::max<long long>(bars.value_or(payload.bar_of(note.start)), payload.bar_of(note.start));
  return bars;
}

// One turn: its state, the calls it makes and the result it builds.
class Turn {
 public:
  // Keeps a reference to the request and pointers to the client and the skills, so all three must
  // outlive the object.
  Turn(llm::LlmClient& client, pipeline::SkillCatalog& editor_skills, const CollabTurnRequest& request)
      : request_(request), frame_(request.on_progress) {
    state_.client = &client;
    state_.editor_skills = &editor_skills;
  }

  // Good for one call per object, because tool_loop moves the result out of state_.
  CollabTurnResult run() {
    check_inputs();
    prepare();
    build_prompt();
    state_.result.provider = frame_.provider_label();
    state_.result.model = model_label_;
    // Last chance to stop before the first model call is paid for.
    pipeline::RequestFrame::check_cancel();
    progress(frame_.proxy() ? std::string("Collab: thinking...")
                            : fmt::format("Collab: thinking with {}...", model_label_));
    return tool_loop(first_call());
  }

 private:
  void progress(const std::string& line) const { frame_.progress(line); }

  bool chat() const { return request_.turn_kind == "chat"; }

  // Refuses bad input before any provider is set up or model called. It also fills the draft path,
  // the draft payload and the keys that later steps rely on.
  void check_inputs() {
    if (request_.turn_kind != "chat" && request_.turn_kind != "manual_edit")
      throw pipeline::RequestInputError("unknown collab turn_kind: " + request_.turn_kind);
    if (chat() && core::trim(request_.instructions).empty())
      throw pipeline::RequestInputError("instructions is required for a chat turn");
    // A manual edit has no message of its own, so the note is all the model would have to answer;
    // one of blanks alone is refused like a missing one.
    if (!chat() && core::trim(request_.manual_edit_note.value_or("")).empty())
      throw pipeline::RequestInputError("manual_edit_note is required for a manual_edit turn");
    const fs::path path = pipeline::resolve_input_path(request_.file_path);
    std::error_code error;
    // The error_code overload does not throw for a path that cannot be resolved; the path as given
    // is then used, and the checks below decide on it.
    const fs::path resolved = fs::weakly_canonical(path, error);
    state_.draft_path = error ? path : resolved;
    pipeline::require_input_file(state_.draft_path);
    midi::require_midi_clip(state_.draft_path);
    state_.draft_payload = midi::read_clip_payload(state_.draft_path, request_.pitch_naming);
    frame_.set_up_provider(request_.reasoning_level, pipeline::KeyNeed::response);
    // The keys come from the provider chosen in the call above, so they are read after it.
    state_.response_key = frame_.response_key();
    state_.classifier_key = frame_.classifier_key();
  }

  void prepare() {
    state_.reasoning_level = frame_.reasoning_level();
    state_.quantize_policy = request_.quantize_policy;
    state_.pitch_naming = request_.pitch_naming;
    conversation_ = pipeline::cap_conversation_context(request_.conversation_context);
    // One budget for the whole turn: the conversation calls and the calls inside a sketch draw on
    // the same object.
    state_.budget = llm::new_openai_call_budget();
    model_label_ = frame_.model_label(llm::ModelRole::cowork);
    // Captures this, so a Turn must not be copied or moved once prepared. The tool handlers call
    // it without testing for an empty function.
    state_.progress = [this](const std::string& line) { progress(line); };

    // Comes before the summary and the prompt, so that an oversized draft ends the turn early.
    pipeline::ensure_target_midi_payload_within_input_budget(state_.draft_payload);
    state_.summary = pipeline::telemetry_clip_summary(midi::summarize_midi_payload(state_.draft_payload));
    state_.entries = pipeline::load_context_midi_entries(request_.context_midi_paths, state_.draft_path,
                                                         request_.pitch_naming);
    appendix_ = pipeline::format_semantic_reference_appendix(state_.entries);
    // True only for a chat turn with a non-empty device list. It decides three things together:
    // the device lines of the system prompt, the inventory in the user parts and the device tool.
    // The contains test must precede the lookup, as operator[] on a const object needs the key to
    // exist.
    has_devices_ =
        chat() && request_.device_context.is_object() && request_.device_context.contains("devices") &&
        !request_.device_context["devices"].is_null() && !request_.device_context["devices"].empty();
  }

  void build_prompt() {
    std::optional<double> bpm = state_.summary.bpm;
    // A tempo of zero or below says nothing useful, so the prompt omits it rather than printing "0
    // BPM".
    if (bpm && *bpm <= 0) bpm.reset();
    system_prompt_ = collab_system_prompt(request_.clip_name, request_.track_name,
                                          highest_bar(state_.draft_payload), bpm, !chat(), has_devices_);
    std::string user_block;
    if (!chat()) {
      user_block = "(The user dragged notes in the draft without typing anything.)\n" +
                   core::trim(request_.manual_edit_note.value_or(""));
    } else {
      // A chat turn may carry a note about earlier drags too; it goes ahead of the message so that
      // the model reads the user's words with the edit in mind.
      const std::string note = core::trim(request_.manual_edit_note.value_or(""));
      if (!note.empty()) user_block = note + "\n\n";
      user_block += "User message:\n" + core::trim(request_.instructions);
    }
    // The assignment sets the first two parts; the devices and the reference appendix follow when
    // there are any. The draft is put into the prompt once, so continuations still show it as it
    // was before a sketch.
    user_parts_ = {user_block, "Working draft MIDI JSON:\n" + midi::payload_json_text(state_.draft_payload)};
    if (has_devices_)
      user_parts_.push_back("Devices on this track (adjust_device_parameters targets):\n" +
                            core::compact_json(request_.device_context));
    if (const std::string appendix = core::trim(appendix_); !appendix.empty())
      user_parts_.push_back(appendix);
  }

  std::vector<llm::ToolDefinition> first_tools() const {
    // With nothing offered, extract_collab_tool_calls drops whatever the model calls, so a manual
    // edit ends after one answer.
    if (!chat()) return {};
    std::vector<llm::ToolDefinition> tools{sketch_edit_tool_definition(), apply_draft_tool_definition()};
    if (has_devices_) tools.push_back(adjust_device_parameters_tool_definition());
    return tools;
  }

  // Leaves the sketch tool out: a sketch can be asked for in the first answer alone, while
  // applying and device changes stay open in later rounds.
  std::vector<llm::ToolDefinition> continuation_tools() const {
    std::vector<llm::ToolDefinition> tools{apply_draft_tool_definition()};
    if (has_devices_) tools.push_back(adjust_device_parameters_tool_definition());
    return tools;
  }

  // Sends the turn's next call: the prompt, every finished tool round and the
  // tools on offer now.
  llm::ModelAnswer send(std::vector<llm::ToolDefinition> tools,
                        const llm::LLMCallTelemetryContext& telemetry) {
    // Stored before the call because tool_loop filters the answer against the tools that were on
    // offer for it.
    offered_ = std::move(tools);
    return state_.client->call(llm::ModelCall{.kind = llm::LlmCallKind::cowork,
                                              .role = llm::ModelRole::cowork,
                                              .api_key = state_.response_key,
                                              .provider = frame_.provider(),
                                              .system_text = system_prompt_,
                                              .layout = llm::PromptLayout::instructions,
                                              .turns = conversation_,
                                              .user_parts = user_parts_,
                                              .cache_system_prompt = true,
                                              .tools = offered_,
                                              .tool_rounds = rounds_,
                                              .max_output_tokens = COLLAB_MAX_OUTPUT_TOKENS,
                                              .reasoning_level = state_.reasoning_level,
                                              .budget = &state_.budget,
                                              .telemetry = &telemetry});
  }

  // Failures here are not caught: without a first answer there is no finished work to keep.
  llm::ModelAnswer first_call() {
    const llm::LLMCallTelemetryContext telemetry =
        llm::context_from_summary(llm::LlmCallKind::cowork, "mid", "instruction_text+midi_note_json",
                                  "assistant_text", state_.summary, "ableton");
    return send(first_tools(), telemetry);
  }

  // The continuation after a tool round; nothing when a rate limit or the
  // call budget ends the chain.
  std::optional<llm::ModelAnswer> continuation(bool offer_tools) {
    const llm::LLMCallTelemetryContext telemetry = llm::context_from_summary(
        llm::LlmCallKind::cowork, "mid", "tool_result_text", "assistant_text", state_.summary, "ableton");
    try {
      // An empty tool list forces a closing answer in words.
      return send(offer_tools ? continuation_tools() : std::vector<llm::ToolDefinition>(), telemetry);
    } catch (const llm::CallLimitError&) {
      progress("Collab: call budget exhausted mid-chain \u2014 keeping the finished turn.");
      return std::nullopt;
    } catch (...) {
      // A rate limit may be wrapped in another exception, so it is searched for rather than caught
      // by type. Other failures, cancellation among them, pass on to the caller.
      if (llm::find_rate_limit(std::current_exception()) == nullptr) throw;
      progress("Collab: continuation call rate-limited \u2014 keeping the finished turn.");
      return std::nullopt;
    }
  }

  // Picks the first non-empty text, so callers list candidates by preference. If all are empty,
  // the stock sentence is used when the draft is being applied, otherwise the text stays empty.
  std::string closing_text(std::initializer_list<const std::string*> candidates) const {
    for (const std::string* text : candidates)
      if (!text->empty()) return *text;
    return state_.result.apply_draft ? std::string(APPLY_FALLBACK_TEXT) : std::string();
  }

  CollabTurnResult tool_loop(llm::ModelAnswer response) {
    std::string preamble;
    std::string fallback;
    int rounds = 0;
    // Comes to 3 with 2 extra rounds. After the first and second tool answers the continuation
    // offers tools (1 < 3, 2 < 3); after the third it offers none (3 < 3 fails), so the fourth
    // answer has no usable calls and the loop ends.
    constexpr int tool_response_limit = 1 + COLLAB_MAX_TOOL_ROUNDS;
    for (;;) {
      const std::string reply = core::trim(response.text);
      std::vector<ToolCall> calls = extract_collab_tool_calls(response, offered_);
      if (calls.empty()) {
        state_.result.assistant_text = closing_text({&reply, &preamble, &fallback});
        progress(
            fmt::format("Collab: reply ready ({} chars).", core::utf8_length(state_.result.assistant_text)));
        return std::move(state_.result);
      }
      // The latest words said alongside tool calls are kept, for use if the closing answer is
      // empty or never comes.
      if (!reply.empty()) preamble = reply;
      std::vector<std::string> outputs;
      for (const ToolCall& call : calls) {
        std::string sketch_summary;
        outputs.push_back(handle_tool_call(call, request_.device_context, state_, &sketch_summary));
        // Calls that are not sketches, and failed sketches, leave the summary empty and must not
        // wipe an earlier one.
        if (!sketch_summary.empty()) fallback = sketch_summary;
      }
      ++rounds;
      pipeline::RequestFrame::check_cancel();
      // Outputs stand in the same order as their calls. The moves are fine here because reply and
      // calls were taken from the response earlier and the response is replaced below.
      rounds_.push_back({std::move(response.raw), std::move(calls), std::move(outputs)});
      std::optional<llm::ModelAnswer> next = continuation(rounds < tool_response_limit);
      if (!next) {
        // The last reply needs no place in the list, since a non-empty one has already become the
        // preamble.
        state_.result.assistant_text = closing_text({&preamble, &fallback});
        return std::move(state_.result);
      }
      response = std::move(*next);
    }
  }

  const CollabTurnRequest& request_;
  pipeline::RequestFrame frame_;
  CollabTurnState state_;
  bool has_devices_ = false;
  std::string model_label_;
  pipeline::Conversation conversation_;
  std::string appendix_;
  std::string system_prompt_;
  std::vector<std::string> user_parts_;
  // Grows by one entry per tool round and is sent whole with each call.
  std::vector<llm::ToolRound> rounds_;
  std::vector<llm::ToolDefinition> offered_;  // the tools of the last call
};

}  // namespace

std::string collab_system_prompt(const std::string& clip_name, const std::optional<std::string>& track_name,
                                 std::optional<long long> bars, std::optional<double> bpm, bool manual_edit,
                                 bool has_devices) {
  // A missing and an empty track name are treated alike: the phrase disappears.
  const std::string track_part =
      track_name && !track_name->empty() ? fmt::format(" on track \"{}\"", *track_name) : std::string();
  // Collects what is known, so that 8 bars at 120.0 give " (8 bars, 120 BPM)", one bar without a
  // tempo gives " (1 bar)", and neither gives an empty string. Six significant digits drop the
  // trailing zeros of a whole tempo.
  std::vector<std::string> bits;
  if (bars) bits.push_back(fmt::format("{} bar{}", *bars, *bars == 1 ? "" : "s"));
  if (bpm) bits.push_back(fmt::format("{:.6g} BPM", *bpm));
  const std::string shape_part = bits.empty() ? std::string() : fmt::format(" ({})", fmt::join(bits, ", "));

  std::vector<std::string> lines;
  for (const std::string_view line : SYSTEM_PROMPT_COMMON_LINES)
    lines.emplace_back(line);
  // One pass: a name that holds a placeholder stays as it is.
  lines.front() = fmt::format(fmt::runtime(lines.front()), fmt::arg("clip_name", clip_name),
                              fmt::arg("track_part", track_part), fmt::arg("shape_part", shape_part));
  // From here on lines are added as they are; only the first went through the formatter, so braces
  // in the others would appear literally. Device lines belong to chat turns, whatever has_devices
  // says for a manual edit.
  if (manual_edit) {
    lines.emplace_back(SYSTEM_PROMPT_MANUAL_EDIT_LINE);
  } else {
    for (const std::string_view line : SYSTEM_PROMPT_CHAT_LINES)
      lines.emplace_back(line);
    if (has_devices)
      for (const std::string_view line : SYSTEM_PROMPT_DEVICE_LINES)
        lines.emplace_back(line);
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

CollabTurnResult run_collab_turn(llm::LlmClient& client, pipeline::SkillCatalog& editor_skills,
                                 const CollabTurnRequest& request) {
  // Passed to the turn in place of the client, so the calls made by sketches are counted as well.
  pipeline::UsageTally usage(client);
  try {
    CollabTurnResult result = Turn(usage, editor_skills, request).run();
    pipeline::log_model_usage(usage);
    return result;
  } catch (...) {
    // Calls made before the failure or cancellation were used too, so they are logged before the
    // exception goes on.
    pipeline::log_model_usage(usage);
    throw;
  }
}

}  // namespace collab
