/*
 * Plans and writes several new MIDI layers for one source clip through a chain of model calls.
 * run_multi_track_chain first gets a plan from run_planner, then takes the planned layers in
 * order: write_layer builds the request, sends it and has read_writer_answer check what comes
 * back. A checked layer leaves in two forms, a payload for the result and a compact notation that
 * goes into the requests of the layers after it. That is why the layers are written one after
 * another and in plan order. A bad answer travels as an error text up to write_layer, which
 * retries once and then throws, and a throw drops the layers already written.
 */
#include "pipeline/multi_track.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "llm/extraction.hpp"
#include "llm/providers.hpp"
#include "llm/telemetry.hpp"
#include "midi/answer_fidelity.hpp"
#include "midi/note_format.hpp"
#include "midi/payload.hpp"
#include "midi/payload_summary.hpp"
#include "midi/payload_walk.hpp"
#include "pipeline/clip_summary.hpp"
#include "pipeline/editor.hpp"
#include "pipeline/skills.hpp"
#include "pipeline/text.hpp"

namespace pipeline {
namespace {

// clang-format off
constexpr std::string_view PLANNER_SYSTEM_TEXT = R"~~(You are planning new MIDI track layers to add alongside an existing clip in the user's project.
Return ONLY valid JSON with this exact top-level shape:
{ "tracks": [{"track_name": <string>, "role": "keys"|"bass"|"drums", "sound": <string, optional>, "brief": <string>}], "shared": {"key": <string>, "bpm": <number, optional>, "length_ticks": <int>, "harmonic_rhythm": <string>, "anchor_grid": <string>} }
tracks: one entry per new layer the user asked for (2 or 3), in WRITE ORDER — foundation first (drums or chords), the most dependent part last (a harmony that must mesh with a melody comes after the melody). Each layer is written by a separate specialist that sees the layers before it, so order by musical dependency.
role: use drums for drum/percussion parts, bass for bass/sub/808 parts, and keys for every other part including keys, chords, harmony, melody, lead, pads, and arpeggios.
brief: one or two sentences telling that layer's writer exactly what to write and how it must relate to the other layers.
sound: include only when the user explicitly requested that exact sound, chosen from the allowed sounds listed in the instructions, if any are listed; otherwise omit the field.
shared.key: the source clip's key (e.g. "C major").
shared.length_ticks: the tick length the new clips should span (usually the source clip's length).
shared.harmonic_rhythm: the chords with their bar positions.
shared.anchor_grid: the rhythmic anchors every layer must respect (e.g. "kick on 1 and 3+, snare on 2 and 4").
If the request actually needs zero or one new layer, return { "tracks": [] }.
No markdown and no extra keys.)~~";
// The two top-level keys named here are the ones read_writer_answer looks up, so the text and that
// function must change together. midi_json is required there, while an edit_summary that is absent
// or not text just leaves the layer's summary empty.
constexpr std::string_view WRITER_SYSTEM_LINES = R"~~(You are writing ONE new MIDI clip layer to accompany an existing clip from the same piece.
Return ONLY valid JSON with this exact top-level shape:
{ "midi_json": {"type": <int>, "ticks_per_beat": <int>, "tracks": [{"name": <string>, "notes": [<note dicts>]}], "bpm": <number, optional>}, "edit_summary": "<one sentence describing the layer you wrote>" }
Each note dict must have: channel, pitch, name, start, duration, velocity.
Your midi_json must contain ONLY the new layer's own notes — never copy or restate the source clip's notes or another layer's notes.
Follow the shared musical contract exactly: stay in the key, honor the harmonic rhythm and the anchor grid, and keep the clip length to the contract's length_ticks.)~~";
// Starts and ends with a line break, so writer_system_text gets a blank line before the rules and
// its closing sentence on a line of its own.
constexpr std::string_view EDITOR_TICK_RULES_BLOCK = "\n" R"~~(CRITICAL — TICK VALUES:
'start' and 'duration' are in MIDI TICKS (absolute integers), NOT beats, bars, or fractions.
With ticks_per_beat=480: quarter note duration=480, half note=960, eighth=240, whole=1920.
PRESERVE the tick magnitudes from input. If input has duration=480, output should too (unless the edit explicitly changes note lengths). Do NOT output duration=1 or duration=0.5 — those are fractions/beats, not ticks.

Example: If input is {"pitch":60,"start":960,"duration":480,"velocity":100} (a quarter note starting at beat 3), and the edit is 'transpose up 2 semitones', output should be {"pitch":62,"start":960,"duration":480,"velocity":100} — same start and duration, only pitch changes.)~~" "\n";
// Added after the assignment on the second attempt. The leading blank line sets it apart from the
// assignment's text.
constexpr std::string_view WRITER_RETRY_SUFFIX = "\n\n" R"~~(RETRY MODE: Previous output was invalid. Return ONLY one minified JSON object that starts with '{' and ends with '}', with top-level keys 'midi_json' and 'edit_summary'. No prose, no markdown, no code fences. The clip must contain at least one note and stay within the contract length.)~~";
// clang-format on

constexpr std::string_view VALID_ROLES[] = {"bass", "keys", "drums"};
// Lower-case stems, found anywhere in the text: "melod" matches both "melody" and "melodic". The
// text searched must be lower-cased first, as skills_for_track does.
constexpr std::string_view MELODY_HINTS[] = {"melod", "lead", "arp", "riff", "hook", "motif"};

// Text with white space runs collapsed and trimmed; "" for anything but text.
std::string cleaned(const core::Json& object, std::string_view key) {
  // An absent key, a null and a number all give "", so callers need a single test for emptiness
  // and never meet a type error from planner output.
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return detail::collapse_white_space(found->get<std::string>());
}

std::string cut(const std::string& text, std::size_t max_chars) {
  return std::string(core::utf8_prefix(text, max_chars));
}

// The comparison is exact, so callers lower-case the role first: "Drums" would not match.
bool is_valid_role(std::string_view role) {
  return std::find(std::begin(VALID_ROLES), std::end(VALID_ROLES), role) != std::end(VALID_ROLES);
}

// Bounds what a bad answer can put into the log at a 500 prefix, and makes an empty answer visible
// as "<empty>".
std::string preview(const std::string& text) {
  return text.empty() ? std::string("<empty>") : std::string(core::utf8_prefix(text, 500));
}

// What differs between the planner's and the writers' calls. The pointers are borrowed, so the
// pieces and the telemetry must live until send_chain_request returns. The pieces must hold at
// least the system text, because the front one is read without a check.
struct ChainCall {
  const std::vector<std::string>* pieces;
  llm::ModelRole role;
  llm::LlmCallKind call_kind;
  std::optional<long> max_output_tokens;
  // The user pieces every call of this kind repeats (0: only the system text).
  std::size_t shared_pieces;
  const llm::LLMCallTelemetryContext* telemetry;
  llm::StreamProgress on_progress{};  // none: the call reports nothing
};

// One model request of the chain: the system text first, then the pieces.
llm::ModelAnswer send_chain_request(llm::LlmClient& client, const ChainRequest& request,
                                    const ChainCall& call) {
  const std::vector<std::string>& pieces = *call.pieces;
  // The joined text skips empty pieces, so an empty context leaves no stray blank lines. The
  // user_parts below keep them, so shared_pieces can count by position whether or not there is a
  // context.
  std::string user_text;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    if (!user_text.empty()) user_text += "\n\n";
    user_text += pieces[i];
  }
  return client.call(llm::ModelCall{.kind = call.call_kind,
                                    .role = call.role,
                                    .api_key = request.api_key,
                                    .system_text = pieces.front(),
                                    .layout = llm::PromptLayout::inline_system,
                                    .user_parts = {pieces.begin() + 1, pieces.end()},
                                    .user_text = std::move(user_text),
                                    .cache_shared_prefix = true,
                                    .shared_user_parts = call.shared_pieces,
                                    .cache_key = llm::prompt_cache_key(call.call_kind),
                                    .max_output_tokens = call.max_output_tokens,
                                    .required_token_limit = EDITOR_MAX_OUTPUT_TOKENS,
                                    .reasoning_level = request.reasoning_level,
                                    .budget = request.budget,
                                    .telemetry = call.telemetry,
                                    .on_progress = call.on_progress});
}

// The two fields are independent: a cut-off answer may still hold a usable plan. The caller looks
// at `truncated` when there is no plan.
struct PlannerRun {
  std::optional<TrackPlan> plan;
  bool truncated = false;
};

// The call kind is a parameter because the chain may run the planner a second time under the
// editor kind. The model role stays planner_track_chain in both runs. An unusable answer is
// reported through the result, not thrown.
PlannerRun run_planner(llm::LlmClient& client, const ChainRequest& request, llm::LlmCallKind call_kind,
                       const midi::MidiPayloadSummary& summary) {
  std::vector<std::string> pieces{
      std::string(PLANNER_SYSTEM_TEXT) + request.selected_app_prompt,
      "User prompt:\n" + core::trim(request.instruction),
      "Source clip MIDI JSON:\n" + midi::payload_json_text(request.source_payload, {.bar = false}),
      core::trim(request.context_appendix)};
  const llm::LLMCallTelemetryContext telemetry =
      llm::context_from_summary(call_kind, request.source_format, "instruction_text+midi_note_json",
                                "track_plan_json", telemetry_clip_summary(summary), request.selected_app);
  const llm::ModelAnswer answer = send_chain_request(client, request,
                                                     {.pieces = &pieces,
                                                      .role = llm::ModelRole::planner_track_chain,
                                                      .call_kind = call_kind,
                                                      .max_output_tokens = PLANNER_MAX_OUTPUT_TOKENS,
                                                      .shared_pieces = 0,
                                                      .telemetry = &telemetry});
  const std::optional<core::Json> raw = llm::extract_json_object_from_text(answer.text);
  // Covers text without a JSON object. An object that is no valid plan is not logged here; it just
  // leaves the plan empty below.
  if (!raw)
    core::log_warning("multi-track planner ({}) returned no usable JSON{}: {}",
                      llm::call_kind_label(call_kind), detail::bracketed(answer.incomplete_reason),
                      core::text_literal(preview(answer.text)));
  PlannerRun run;
  // A blank answer counts as truncated even without a reason from the provider, so it too gets the
  // second run. A complete answer with an unusable plan does not.
  run.truncated = answer.incomplete_reason.has_value() || core::trim(answer.text).empty();
  if (raw) run.plan = normalize_track_plan(*raw);
  return run;
}

// The compact JSON text of an object with its keys in sorted order.
std::string sorted_compact_json(const core::Json& object) {
  // Fixes the key order of the contract text whatever order to_json filled it in: anchor_grid,
  // bpm, harmonic_rhythm, key, length_ticks. Only the top level is sorted; nested objects keep
  // their own order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items())
    keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  core::Json sorted = core::Json::object();
  for (const std::string& key : keys)
    sorted[key] = object[key];
  return core::compact_json(sorted);
}

// Checks a writer's midi_json; returns the payload to keep or the error.
struct WriterCheck {
  // Set exactly when the layer passed; otherwise `error` says why, and that text ends up in the
  // log and, after the last attempt, in the exception.
  std::optional<midi::MidiPayload> payload;
  std::string error;
};

// The length a layer is written with: the contract's or the source clip's,
// whichever is longer, to the next bar line; or, when the instruction asks
// for more bars, up to the bar line after the layer's last note.
std::int64_t layer_length(const ChainRequest& request, const SharedContract& shared,
                          const midi::MidiPayload& layer) {
  const midi::MidiPayload& source = request.source_payload;
  // At least 1, because the rounding below divides by it.
  const std::int64_t bar = std::max<std::int64_t>(1, midi::payload_bar_ticks(source));
  // Stays 0 when the planner gave no length and the source clip has none either. Without notes to
  // extend it the function then returns 0, which check_layer takes as "do not cut".
  std::int64_t length = std::max<std::int64_t>(shared.length_ticks, source.length_ticks.value_or(0));
  // Without this the cut in check_layer would use the old length even though the user asked for a
  // longer clip.
  if (midi::instruction_extends_clip(request.instruction, source))
    for (const midi::PayloadTrack& track : layer.tracks)
      for (const midi::Note& note : track.notes)
        length = std::max(length, note.start + note.duration);
  // Rounds up to a whole bar. With bars of 1920 ticks, 5000 gives (5000 + 1919) / 1920 = 3 bars,
  // so 5760, while 3840 is already on a bar line and stays 3840.
  return (length + bar - 1) / bar * bar;
}

// Turns each way a clip can fail into an error text, so that write_layer can spend its retry on
// it. The length limit is tested before the cut: a clip far too long is refused, one slightly too
// long is kept and shortened.
WriterCheck check_layer(const ChainRequest& request, const SharedContract& shared, core::Json midi_json,
                        const midi::MidiPayloadSummary& source) {
  midi::MidiPayload layer;
  try {
    layer = midi::check_model_clip(request.source_payload, std::move(midi_json),
                                   {.edit = false,
                                    .beats = false,
                                    .carries_channels = true,
                                    .quantize_policy = request.quantize_policy,
                                    .length_ticks = 0},
                                   true);
  } catch (const std::exception& error) {
    // The exception stops here on purpose: passing it on would end the chain on the first bad clip
    // instead of allowing a second attempt.
    return {std::nullopt, error.what()};
  }
  const midi::MidiPayloadSummary written = midi::summarize_midi_payload(layer);
  // An empty clip can get through the check above, so the notes are counted here; a layer without
  // notes is a failed attempt.
  if (written.note_count == 0) return {std::nullopt, "writer returned an empty clip"};
  const long length = written.clip_length_ticks;
  const long contract = shared.length_ticks;
  // The longer of contract and source, plus four beats. With 480 ticks per beat and both at 7680
  // the limit is 7680 + 4 * 480 = 9600: a clip of 9600 ticks passes, one of 9601 is refused. A
  // contract length of 0 leaves the source's length to decide.
  const long limit = std::max(contract, source.clip_length_ticks) +
                     LENGTH_SLACK_BEATS * midi::payload_ticks_per_beat(request.source_payload);
  if (length > limit)
    return {std::nullopt, fmt::format("writer clip exceeds contract length ({} > {} ticks)", length, limit)};
  // Takes back the slack allowed above. In the 7680 example with 1920-tick bars, a clip whose last
  // note ends at 9000 is cut to 7680, or to 9600 when the instruction extends the clip.
  if (const std::int64_t keep = layer_length(request, shared, layer); keep > 0)
    midi::cut_to_length(layer, keep);
  return {std::move(layer), {}};
}

// One layer's results, each with its own reader: the payload goes to the caller, the notation to
// the later writers, the summary into the chain's summary.
struct WrittenLayer {
  midi::MidiPayload payload;
  std::string notation;  // serialize_clip_compact of the checked answer
  std::string summary;
};

// A layer already written, as later writers see it.
struct EarlierLayer {
  const PlannedLayer* layer;
  std::string notation;
};

// The pieces every writer request repeats, then the earlier layers.
// The writers' pieces after the system text that are the same for every
// writer of a chain: the contract, the prompt, the source clip, the context.
constexpr std::size_t WRITER_SHARED_PIECES = 4;

// The order matters: what is the same for all writers comes first, then the earlier layers, which
// only grow at the end. The third writer's request thus starts with all that the second one's held
// before its assignment. A piece added among the fixed ones must be counted in
// WRITER_SHARED_PIECES.
std::vector<std::string> writer_context_pieces(const ChainRequest& request, const TrackPlan& plan,
                                               const std::vector<EarlierLayer>& written) {
  // Lists the whole plan, layers not yet written included, so each writer knows what is still to
  // come and the text is identical in all their requests.
  std::vector<std::string> roster;
  for (std::size_t i = 0; i < plan.tracks.size(); ++i)
    roster.push_back(fmt::format("{}. \"{}\" ({}): {}", i + 1, plan.tracks[i].track_name, plan.tracks[i].role,
                                 plan.tracks[i].brief));
  std::vector<std::string> pieces{
      writer_system_text() + request.selected_app_prompt,
      "Shared musical contract:\n" + sorted_compact_json(plan.shared.to_json()) +
          "\nAll planned layers (write order): " + fmt::format("{}", fmt::join(roster, "; ")),
      "User prompt:\n" + core::trim(request.instruction),
      "Source clip MIDI JSON (reference only \u2014 do NOT include its notes in your output):\n" +
          midi::payload_json_text(request.source_payload, {.bar = false}),
      core::trim(request.context_appendix)};
  for (const EarlierLayer& earlier : written)
    pieces.push_back("Layer already written (read-only context \u2014 mesh with these exact notes):\n" +
                     earlier.notation);
  return pieces;
}

// Depends on the index, so write_layer must place it after the shared pieces. The skill
// instructions are picked per layer and therefore travel here, not in the system text.
std::string writer_assignment(SkillCatalog& skills, const TrackPlan& plan, std::size_t index) {
  const PlannedLayer& layer = plan.tracks[index];
  return fmt::format("Your assignment \u2014 layer {} of {}: \"{}\" (role: {}). Brief: {}{}", index + 1,
                     plan.tracks.size(), layer.track_name, layer.role, layer.brief,
                     skills.render_instructions(skills_for_track(layer.role, layer.track_name, layer.brief)));
}

// Which writer call an answer came from, as the warnings name it.
struct WriterAttempt {
  // Counted from 1, as is `attempt`, so a warning reads "2/3" for the second of three layers.
  std::size_t k;
  std::size_t n;
  int attempt;
  const PlannedLayer* layer;
};

// The layer a writer's answer holds once it passes every check, or the
// attempt's error (logged).
struct WriterOutcome {
  std::optional<WrittenLayer> layer;
  std::string error;
};

// Tests the answer's shape first, then its notes, and builds the notation from the checked payload
// rather than the raw answer. Later writers therefore see the layer after any changes the check
// and the cut made to it.
WriterOutcome read_writer_answer(const ChainRequest& request, const SharedContract& shared,
                                 const llm::ModelAnswer& answer, const midi::MidiPayloadSummary& source,
                                 const WriterAttempt& at) {
  const std::optional<core::Json> parsed = llm::extract_json_object_from_text(answer.text);
  // The default iterator is never compared or read: the condition below stops at `!parsed` first.
  const auto midi_json = parsed ? parsed->find("midi_json") : core::Json::const_iterator();
  if (!parsed || midi_json == parsed->end() || !midi_json->is_object()) {
    core::log_warning("multi-track writer {}/{} invalid JSON shape (attempt {}){}: {}", at.k, at.n,
                      at.attempt, detail::bracketed(answer.incomplete_reason),
                      core::text_literal(preview(answer.text)));
    // When the provider gave a reason for stopping early, that is reported instead of the shape
    // error it led to. An answer marked incomplete whose JSON still passes is accepted.
    return {std::nullopt, answer.incomplete_reason
                              ? fmt::format("writer response was cut off ({})", *answer.incomplete_reason)
                              : std::string("writer response did not include valid top-level 'midi_json'")};
  }
  // Later writers see the notes as this one named them (or did not).
  bool named = false;
  midi::for_each_note(*midi_json, [&](const core::Json& note) { named = named || note.contains("name"); });
  WriterCheck check = check_layer(request, shared, *midi_json, source);
  if (!check.payload) {
    core::log_warning("multi-track writer {}/{} failed validation (attempt {}): {}", at.k, at.n, at.attempt,
                      check.error);
    return {std::nullopt, std::move(check.error)};
  }
  const auto summary = parsed->find("edit_summary");
  std::string layer_summary = summary != parsed->end() && summary->is_string()
                                  ? core::trim(summary->get<std::string>())
                                  : std::string();
  core::Json written = midi::to_json(*check.payload, {.bar = false});
  // With the names erased, serialize_clip_compact falls back on the pitch number, so a note reads
  // "60@0:480 v100". One named note in the raw answer is enough to keep the names.
  if (!named)
    midi::for_each_note_list(written, [](core::Json&, core::Json& notes) {
      for (core::Json& note : notes)
        note.erase("name");
    });
  std::string notation =
      serialize_clip_compact(written, fmt::format("{} ({})", at.layer->track_name, at.layer->role));
  return {WrittenLayer{std::move(*check.payload), std::move(notation), std::move(layer_summary)}, {}};
}

// Writes the plan's layer `index` in up to two attempts, the second with the
// retry suffix; throws MultiTrackChainError when both fail.
WrittenLayer write_layer(llm::LlmClient& client, SkillCatalog& skills, const ChainRequest& request,
                         const TrackPlan& plan, std::size_t index, const std::vector<EarlierLayer>& written,
                         const midi::MidiPayloadSummary& summary) {
  // The assignment is kept apart from the pieces so that the retry can rebuild the last piece from
  // it.
  const PlannedLayer& layer = plan.tracks[index];
  std::vector<std::string> pieces = writer_context_pieces(request, plan, written);
  const std::string assignment = writer_assignment(skills, plan, index);
  pieces.push_back(assignment);
  const llm::LLMCallTelemetryContext telemetry = llm::context_from_summary(
      llm::LlmCallKind::editor, request.source_format, "instruction_text+midi_note_json", "midi_note_json",
      telemetry_clip_summary(summary), request.selected_app);
  std::string last_error;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Replaces just the last piece, so the retry repeats all the earlier ones unchanged. It
    // carries the general retry text, not the error of the first attempt.
    if (attempt == 2) pieces.back() = assignment + std::string(WRITER_RETRY_SUFFIX);
    // Exceptions from the client are not caught, so a spent budget or a transport error leaves the
    // chain at once. An attempt is used up only by an answer that fails its checks.
    const llm::ModelAnswer answer = send_chain_request(
        client, request,
        {.pieces = &pieces,
         .role = llm::ModelRole::editor,
         .call_kind = llm::LlmCallKind::editor,
         .max_output_tokens =
             llm::uses_anthropic_api() ? std::optional(EDITOR_MAX_OUTPUT_TOKENS) : std::nullopt,
         .shared_pieces = WRITER_SHARED_PIECES,
         .telemetry = &telemetry,
         .on_progress =
             note_progress(request.stream_progress, request.source_payload, plan.shared.length_ticks)});
    WriterOutcome outcome = read_writer_answer(request, plan.shared, answer, summary,
                                               {index + 1, plan.tracks.size(), attempt, &layer});
    if (outcome.layer) return std::move(*outcome.layer);
    last_error = std::move(outcome.error);
  }
  // Reports the second attempt's error; the first one's is found in the log.
  throw MultiTrackChainError(
      fmt::format("writer for \"{}\" ({}) failed after retry: {}", layer.track_name, layer.role, last_error));
}

// The layer's normalised track creation request; throws MultiTrackChainError
// when normalisation rejects it.
core::Json layer_creation_request(const PlannedLayer& layer) {
  // The planner's brief doubles as the reason for the new track.
  core::Json candidate = {
      {"requested", true}, {"track_name", layer.track_name}, {"reason", layer.brief}, {"role", layer.role}};
  if (layer.sound) candidate["sound"] = *layer.sound;
  std::optional<core::Json> creation = midi::normalize_track_creation_request(candidate);
  if (!creation)
    throw MultiTrackChainError(fmt::format("normalized request for \"{}\" was rejected", layer.track_name));
  return std::move(*creation);
}

// The planned names come first, then the writers' own sentences in write order, for example:
// Composed 2 new track layers: "Drums", "Bass". Layers without a summary add nothing, not even a
// space.
std::string chain_summary(const TrackPlan& plan, const std::vector<ChainTrack>& tracks) {
  std::vector<std::string> names;
  for (const PlannedLayer& layer : plan.tracks)
    names.push_back(fmt::format("\"{}\"", layer.track_name));
  std::string summary =
      fmt::format("Composed {} new track layers: {}.", plan.tracks.size(), fmt::join(names, ", "));
  for (const ChainTrack& track : tracks)
    if (!track.edit_summary.empty()) summary += " " + track.edit_summary;
  return summary;
}

}  // namespace

std::string_view planner_system_text() {
  return PLANNER_SYSTEM_TEXT;
}

std::string writer_system_text() {
  return std::string(WRITER_SYSTEM_LINES) + "\n" + std::string(EDITOR_TICK_RULES_BLOCK) +
         "No markdown and no extra keys besides midi_json and edit_summary.";
}

core::Json PlannedLayer::to_json() const {
  core::Json out = {{"track_name", track_name}, {"role", role}, {"brief", brief}};
  if (sound) out["sound"] = *sound;
  return out;
}

// Reaches the writers through sorted_compact_json. A length of 0 is still written out, while an
// absent bpm leaves its key out.
core::Json SharedContract::to_json() const {
  core::Json out = {{"key", key},
                    {"length_ticks", length_ticks},
                    {"harmonic_rhythm", harmonic_rhythm},
                    {"anchor_grid", anchor_grid}};
  if (bpm) out["bpm"] = *bpm;
  return out;
}

core::Json TrackPlan::to_json() const {
  core::Json layers = core::Json::array();
  for (const PlannedLayer& layer : tracks)
    layers.push_back(layer.to_json());
  return {{"tracks", std::move(layers)}, {"shared", shared.to_json()}};
}

namespace {

// A planned track as a layer, or nothing when it has no brief.
std::optional<PlannedLayer> planned_layer(const core::Json& element) {
  // A single bad entry is dropped without failing the plan; normalize_track_plan then decides
  // whether enough layers are left.
  if (!element.is_object()) return std::nullopt;
  const std::string brief = cleaned(element, "brief");
  if (brief.empty()) return std::nullopt;
  std::string role = core::lower(cleaned(element, "role"));
  // Only the brief is indispensable. An unknown role such as "strings" becomes "keys", so the
  // layer is kept and later code can rely on one of the three roles.
  if (!is_valid_role(role)) role = "keys";
  std::string name = cleaned(element, "track_name");
  if (name.empty()) name = midi::AI_TRACK_NAME_FALLBACK;
  PlannedLayer layer{cut(name, midi::AI_TRACK_NAME_MAX_LENGTH), role, cut(brief, TRACK_BRIEF_MAX_LENGTH),
                     std::nullopt};
  if (std::string sound = cleaned(element, "sound"); !sound.empty()) layer.sound = std::move(sound);
  return layer;
}

SharedContract shared_contract(const core::Json& raw_plan) {
  const auto raw_shared = raw_plan.find("shared");
  const core::Json no_shared = core::Json::object();
  // A plan without a usable "shared" object is still accepted. Its contract then has empty texts,
  // length 0 and no bpm, and check_layer falls back on the source clip's length.
  const core::Json& shared =
      raw_shared != raw_plan.end() && raw_shared->is_object() ? *raw_shared : no_shared;
  SharedContract contract{cleaned(shared, "key"), 0, cleaned(shared, "harmonic_rhythm"),
                          cleaned(shared, "anchor_grid"), std::nullopt};
  if (const auto length = shared.find("length_ticks");
      length != shared.end() && length->is_number() && !length->is_boolean()) {
    // The range is tested on the double, before the cast. 7680.9 gives 7680; 0.5 truncates to 0
    // and, like a negative number, leaves the length at 0. NaN fails both comparisons.
    const double whole = std::trunc(length->get<double>());
    if (whole > 0 && whole < 1e15) contract.length_ticks = static_cast<long>(whole);
  }
  // Zero, negative and non-finite tempos are left out, so the writers get no bpm at all instead of
  // a wrong one.
  if (const auto bpm = shared.find("bpm"); bpm != shared.end() && bpm->is_number() && !bpm->is_boolean() &&
                                           std::isfinite(bpm->get<double>()) && bpm->get<double>() > 0)
    contract.bpm = *bpm;
  return contract;
}

}  // namespace

std::optional<TrackPlan> normalize_track_plan(const core::Json& raw_plan) {
  if (!raw_plan.is_object()) return std::nullopt;
  const auto tracks = raw_plan.find("tracks");
  if (tracks == raw_plan.end() || !tracks->is_array()) return std::nullopt;
  TrackPlan plan;
  for (const core::Json& element : *tracks) {
    if (std::optional<PlannedLayer> layer = planned_layer(element)) plan.tracks.push_back(std::move(*layer));
    // Counts kept layers, not entries read: of five entries whose first has no brief, the second
    // to fourth are kept and the fifth is never looked at.
    if (plan.tracks.size() == MAX_CHAIN_TRACKS) break;
  }
  // Also the planner's way to decline: its system text asks for an empty list when fewer than two
  // new layers are needed.
  if (plan.tracks.size() < 2) return std::nullopt;
  plan.shared = shared_contract(raw_plan);
  return plan;
}

std::string serialize_clip_compact(const core::Json& payload, std::string_view label) {
  std::string out = fmt::format(
      "Clip: {} \u2014 ticks_per_beat={}, format <pitch name>@<start tick>:<duration "
      "ticks> v<velocity>",
      label, midi::payload_ticks_per_beat(payload));
  midi::for_each_note_list(payload, [&](const core::Json& track, const core::Json& entries) {
    // Pointers into the payload, so sorting moves no JSON and leaves the payload's own order
    // alone.
    std::vector<const core::Json*> notes;
    for (const core::Json& note : entries)
      if (note.is_object()) notes.push_back(&note);
    // A track without note objects gets no line, not even its name.
    if (notes.empty()) return;
    // Serves the sort alone: a value that is no number sorts as 0, while the text below still
    // shows it as given.
    const auto number = [](const core::Json& note, const char* key) {
      const auto found = note.find(key);
      return found != note.end() && found->is_number() ? found->get<double>() : 0.0;
    };
    // Orders by start, then from the lowest pitch up, so a chord's notes stand together. Notes
    // equal in both keep the payload's order.
    std::stable_sort(notes.begin(), notes.end(), [&](const core::Json* a, const core::Json* b) {
      return std::pair(number(*a, "start"), number(*a, "pitch")) <
             std::pair(number(*b, "start"), number(*b, "pitch"));
    });
    std::vector<std::string> rendered;
    for (const core::Json* note : notes) {
      // Prints absent and null values as "None" and strings without quotes; anything else appears
      // as its JSON text.
      const auto field = [&](const char* key) {
        const auto found = note->find(key);
        if (found == note->end() || found->is_null()) return std::string("None");
        return found->is_string() ? found->get<std::string>() : found->dump();
      };
      const auto name = note->find("name");
      const std::string label_text =
          name != note->end() && name->is_string() && !name->get<std::string>().empty()
              ? name->get<std::string>()
              : field("pitch");
      // A note named C4 with start 960, duration 480 and velocity 100 becomes "C4@960:480 v100".
      rendered.push_back(
          fmt::format("{}@{}:{} v{}", label_text, field("start"), field("duration"), field("velocity")));
    }
    std::string track_name = cleaned(track, "name");
    if (track_name.empty()) track_name = "track";
    out += fmt::format("\n[{}] {}", track_name, fmt::join(rendered, ", "));
  });
  return out;
}

std::vector<std::string> skills_for_track(std::string_view role, std::string_view track_name,
                                          std::string_view brief) {
  // Drums and bass are settled by the role alone; names and briefs matter for the rest.
  if (role == "drums") return {"drums"};
  if (role == "bass") return {"bassline"};
  std::vector<std::string> skills{"harmony_chords"};
  // The space keeps a hint from forming across the end of the name and the start of the brief. A
  // keys layer named "Lead Synth" gets harmony_chords and melodies.
  const std::string text = core::lower(std::string(track_name) + " " + std::string(brief));
  if (std::any_of(std::begin(MELODY_HINTS), std::end(MELODY_HINTS),
                  [&](std::string_view hint) { return text.find(hint) != std::string::npos; }))
    skills.emplace_back("melodies");
  return skills;
}

// The source summary is made once and serves the planner's telemetry, the writers' telemetry and
// the length limits.
ChainResult run_multi_track_chain(llm::LlmClient& client, SkillCatalog& skills, const ChainRequest& request) {
  const midi::MidiPayloadSummary summary = midi::summarize_midi_payload(request.source_payload);
  PlannerRun planned = run_planner(client, request, llm::LlmCallKind::planner, summary);
  // Tried again only when the answer was cut off or blank. A complete but unusable plan goes
  // straight to the fallback, since the planner may have declined on purpose.
  if (!planned.plan && planned.truncated) {
    core::log_warning("multi-track planner response was truncated; retrying on the editor call kind");
    planned = run_planner(client, request, llm::LlmCallKind::editor, summary);
  }
  if (!planned.plan) throw MultiTrackChainFallback("planner did not produce a usable multi-track contract");
  // Refers into `planned`, which must stay unchanged from here on: the entries of `written` point
  // at its layers.
  const TrackPlan& plan = *planned.plan;
  std::vector<std::string> pairs;  // written as Python tuples
  for (const PlannedLayer& layer : plan.tracks)
    pairs.push_back(
        fmt::format("({}, {})", core::text_literal(layer.track_name), core::text_literal(layer.role)));
  core::log_info("multi-track chain planned {} layers: [{}]", plan.tracks.size(), fmt::join(pairs, ", "));

  ChainResult result;
  std::vector<EarlierLayer> written;
  // Cannot run in parallel: each writer's request holds the notation of all the layers before it.
  for (std::size_t i = 0; i < plan.tracks.size(); ++i) {
    WrittenLayer output = write_layer(client, skills, request, plan, i, written, summary);
    core::Json creation = layer_creation_request(plan.tracks[i]);
    // Must follow write_layer, so that a layer is never part of its own context, and come before
    // the next turn, which reads the list.
    written.push_back({&plan.tracks[i], std::move(output.notation)});
    result.tracks.push_back({std::move(creation), std::move(output.payload), std::move(output.summary)});
  }
  result.edit_summary = chain_summary(plan, result.tracks);
  return result;
}

}  // namespace pipeline
