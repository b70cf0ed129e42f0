/*
 * Asks the editor model to change a clip and turns its answer into a checked EditorResult.
 * call_openai_midi_editor builds one EditorPrompt and one ClipFrame, then loops: call_editor_model
 * sends the prompt, read_editor_answer finds and converts the JSON, and build_editor_result
 * expands segments, checks the notes and counts the changes. An answer that was not accepted or
 * that raises UnusableAnswer leads to a retry while one is left; other exceptions end the stage.
 * The chosen NoteFormat steers the prompt text, the schema and the reader alike, so a change to
 * one of them has to be made in the others.
 */
#include "pipeline/editor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "llm/errors.hpp"
#include "llm/extraction.hpp"
#include "llm/providers.hpp"
#include "llm/settings.hpp"
#include "midi/answer_fidelity.hpp"
#include "midi/clip_diff.hpp"
#include "midi/note_format.hpp"
#include "midi/numbers.hpp"
#include "midi/payload_walk.hpp"
#include "midi/segments.hpp"
#include "pipeline/skills.hpp"

namespace pipeline {
namespace {

// The contract block, split around the note shape it names.
constexpr std::string_view CONTRACT_BEFORE_NOTES =
    "You are editing a MIDI represented as JSON.\n"
    "Return ONLY valid JSON with this exact top-level shape:\n"
    "{ \"midi_json\": {\"type\": <int>, \"ticks_per_beat\": <int>, \"tracks\": [{\"name\": <string>, "
    "\"notes\": [";
// Closes the brackets that CONTRACT_BEFORE_NOTES opens; editor_system_text puts the note shape
// between the two. The member names and the role values have to agree with
// midi_editor_response_schema and with the lookups in build_editor_result.
constexpr std::string_view CONTRACT_AFTER_NOTES =
    "]}], \"bpm\": <number, optional>}, \"edit_summary\": \"<one sentence describing what you changed>\", "
    "\"track_creation_request\": {\"requested\": true, \"track_name\": <string>, \"reason\": <string>, "
    "\"role\": \"keys\"|\"bass\"|\"drums\", \"sound\": <string, optional>} | null }\n"
    "The edit_summary should be very brief (under 15 words) and describe the specific change made.";

constexpr std::string_view OBJECT_NOTE_RULE =
    "Each output note dict must have exactly: pitch, start, duration, velocity (all integers). Input "
    "notes may carry extra descriptive fields (e.g. name, channel); do not echo those back.";

constexpr std::string_view TRACK_CREATION_RULES =
    "Use track_creation_request only when the user is asking for an additive or separate MIDI layer that "
    "should live on its own new Ableton MIDI track. In that case, midi_json should describe the new "
    "layer to write onto the proposed track, not an overwrite of the source clip.\n"
    "When you use track_creation_request, set requested=true, provide a concise track_name, a brief "
    "reason, and role. Use drums for drum or percussion parts, bass for bass/sub/808 parts, and keys for "
    "every other part including keys, chords, harmony, melody, lead, pads, and arpeggios. Do not assume "
    "the new track is created automatically; the app will ask the user first.\n"
    "track_creation_request may include an optional \"sound\" field naming the sound to load onto the "
    "new track only when the user explicitly requested that exact sound. Choose only from the allowed "
    "sounds listed in the instructions, if any are listed; otherwise omit the field.";

// The reader converts beats with the input's ticks per beat: at 480, a duration of 0.5 becomes 240
// ticks, whereas a tick value of 480 sent by mistake would be read as 480 beats, or 230400 ticks.
constexpr std::string_view TIMING_RULE_BEATS =
    "TIMING: start_beats and duration_beats are in BEATS from the clip start (a quarter note has "
    "duration 1, an eighth note 0.5). They are NOT ticks\u2014never output tick magnitudes like 480 for "
    "a quarter note. Preserve the input beat magnitudes unless the edit explicitly changes timing.";

// The 480 here is only an example; in a clip with 960 ticks per beat a quarter note lasts 960. The
// reader does not rescale tick values to another resolution, which is why
// answer_keeps_input_timing insists on the input's own.
constexpr std::string_view TIMING_RULE_TICKS =
    "TIMING: 'start' and 'duration' are absolute integer MIDI ticks, not beats or bars (with "
    "ticks_per_beat=480 a quarter note has duration=480). Preserve the input tick magnitudes unless the "
    "edit explicitly changes timing.";

// Some of these rules are also enforced in code: the schema gives segments no nested list,
// refuse_nested_tuple_segments rejects one in named tuples, and a note that runs past its unit
// makes the answer unusable. A segment with unit_bars 2 and repeats 4 stands for 8 bars, and
// expand_payload writes them out.
constexpr std::string_view SEGMENT_RULES =
    "REPEATED BARS: a track may arrive as \"segments\" instead of \"notes\", which elides repeated "
    "measures. Each segment is {\"start_bar\", \"unit_bars\", \"repeats\", \"notes\"}: its notes "
    "describe ONE iteration of \"unit_bars\" bars, played \"repeats\" times back to back starting at "
    "clip bar \"start_bar\". \"start_bar\" is a REAL clip bar, so bar numbers always refer to the true "
    "timeline; note times inside a segment are relative to that segment's own start. \"repeats\": 1 just "
    "means a literal run of bars. An input segment may nest (\"segments\" inside a segment) \u2014 that "
    "is only a more compact way to write inner repeats. Never expand repeats yourself; the app does it.\n"
    "Every output track must set \"segments\": either null (then \"notes\" holds ordinary notes at "
    "absolute positions) or a FLAT list of segments (never nested) covering the clip in ascending, "
    "non-overlapping bar order. Use bars only \u2014 never ticks \u2014 for start_bar/unit_bars.\n"
    "- Prefer segments whenever material repeats: write the pattern once with a repeat count instead of "
    "copying it out bar after bar.\n"
    "- Re-segment freely to serve the music: widen a unit and lower its repeats to write a longer, more "
    "varied phrase, or split one long run into several segments so the section develops. The clip length "
    "may change.\n"
    "- Notes in a segment must not extend past the end of its unit, and the unit should tile cleanly.";

constexpr std::string_view TEMPO_AND_REFUSAL_RULES =
    "The input MIDI JSON may include a top-level 'bpm' field indicating the detected tempo. If you "
    "preserve tempo, return it as the optional top-level 'bpm' key.\n"
    "No markdown and no extra keys besides midi_json, edit_summary, and track_creation_request.\n"
    "If the request is unrelated to MIDI or music production, do not transform the clip; return the "
    "input unchanged with edit_summary briefly explaining the refusal.";

constexpr std::string_view EXTRA_CLIPS_RULE =
    "Additional JSON blocks are **other clips from the same piece** as the target (same song/session). "
    "Use them to infer harmony, key, or groove. Apply the requested transformation to the target clip's "
    "own notes independently \u2014 do NOT copy, replace, or derive the target's notes from a reference "
    "clip's notes unless the user explicitly asks to merge, replace, or copy material between clips "
    "(e.g. 'copy the bassline from the other clip'). Your returned `midi_json` must encode only the "
    "**target** clip.";

// The retry pieces follow the unchanged system text, so the attempts open with the same prefix.
// The note shape is repeated for named tuples only; in the objects format it would contradict the
// contract.
constexpr std::string_view RETRY_OPENING =
    "RETRY MODE: Previous output was invalid. Return ONLY one minified JSON object that starts with '{' "
    "and ends with '}', with top-level key 'midi_json'. No prose, no markdown, no code fences. ";
constexpr std::string_view RETRY_NOTE_SHAPE =
    "Every note must be a 5-element array [pitch, name, start_beats, duration_beats, velocity] (plus an "
    "optional 6th element, channel), with name exactly matching the pitch number and times in beats. ";
constexpr std::string_view RETRY_CLOSING =
    "Keep edits subtle and concise: for ear-candy requests add sparse accents only (roughly <=10% more "
    "notes) unless the user explicitly asks for dense fills. If you include track_creation_request, keep "
    "it to the exact keys requested.";

// The header depends on the format and on whether other clips follow. When they do, it names this
// block as the target, because the message then holds several JSON blocks that look alike.
constexpr std::string_view HEADER_TUPLES_WITH_EXTRA_CLIPS =
    "Target clip MIDI JSON (notes as [pitch, name, start_beats, duration_beats, velocity] arrays; your "
    "`midi_json` output must describe this clip only\u2014the DAW write-back target):\n";
constexpr std::string_view HEADER_TUPLES_ALONE =
    "Input MIDI JSON (notes as [pitch, name, start_beats, duration_beats, velocity] arrays):\n";
constexpr std::string_view HEADER_OBJECTS_WITH_EXTRA_CLIPS =
    "Target clip MIDI JSON (your `midi_json` output must describe this clip only\u2014the DAW write-back "
    "target):\n";
constexpr std::string_view HEADER_OBJECTS_ALONE = "Input MIDI JSON:\n";

constexpr std::string_view ANALYTICAL_CONTEXT_HEADING = "Analytical context (from music analysis step):";
constexpr std::string_view NO_MIDI_JSON_FAILURE =
    "OpenAI response did not include valid top-level 'midi_json'";
constexpr std::size_t RAW_LOG_MAX_CHARS = 2000;

// What the stage knows of its target clip while it reads answers.
struct ClipFrame {
  // A reference, so the payload has to outlive the frame. It stays uncompressed because the note
  // counts, the checks and the diff compare against it.
  const midi::MidiPayload& input_payload;  // as the stage was given it, before compression
  int ticks_per_beat;
  // Turns the bar numbers of segments into ticks during expansion; a 4/4 bar at 480 ticks per beat
  // has 1920.
  std::int64_t bar_ticks;
  NoteFormat note_format;
  midi::PitchNaming naming;
  midi::QuantizePolicy quantize_policy;
  bool may_extend;  // the instruction asks for more bars

  // How an answer in this format is read against the clip.
  midi::AnswerReading reading() const {
    // Beats and channels go together: a named tuple may carry a channel as its sixth element,
    // while the objects format asks for exactly four members and has no place for one.
    return {.edit = true,
            .beats = note_format == NoteFormat::named_tuples,
            .carries_channels = note_format == NoteFormat::named_tuples,
            .quantize_policy = quantize_policy,
            .may_extend = may_extend};
  }
};

ClipFrame clip_frame(const midi::MidiPayload& input_payload, NoteFormat note_format, midi::PitchNaming naming,
                     midi::QuantizePolicy quantize_policy, std::string_view instruction) {
  return {input_payload,
          midi::payload_ticks_per_beat(input_payload),
          midi::payload_bar_ticks(input_payload),
          note_format,
          naming,
          quantize_policy,
          midi::instruction_extends_clip(instruction, input_payload)};
}

std::string raw_for_log(std::string_view text) {
  return text.empty() ? core::text_literal("<empty>")
                      : core::text_literal(core::utf8_prefix(text, RAW_LOG_MAX_CHARS));
}

// The member names of a JSON object as a Python list literal.
// The rules every attempt sends (pieces 1 to 9); the retry suffix goes after.
std::string editor_system_text(const EditorRequest& request, NoteFormat note_format, bool has_extra_clips,
                               const std::string& skill_instructions) {
  const bool tuples = note_format == NoteFormat::named_tuples;
  std::string text;
  text.reserve(8192);
  // The fixed rules come first and what varies between requests comes last, so requests with the
  // same format and pitch naming share a long opening, which is the part a provider's prompt cache
  // can reuse.
  text += CONTRACT_BEFORE_NOTES;
  text += tuples ? "<note arrays>" : "<note dicts>";
  text += CONTRACT_AFTER_NOTES;
  text += '\n';
  text += tuples ? midi::named_tuple_note_spec(request.pitch_naming) : std::string(OBJECT_NOTE_RULE);
  text += '\n';
  text += TRACK_CREATION_RULES;
  text += '\n';
  text += tuples ? TIMING_RULE_BEATS : TIMING_RULE_TICKS;
  text += '\n';
  text += SEGMENT_RULES;
  text += '\n';
  text += TEMPO_AND_REFUSAL_RULES;
  if (has_extra_clips) {
    text += '\n';
    text += EXTRA_CLIPS_RULE;
    text += '\n';
  }
  // No separator is added from here on: a piece has to bring its own line breaks, as
  // format_edit_log_block does, and may be empty.
  text += request.selected_app_prompt;
  text += skill_instructions;
  text += format_edit_log_block(request.edit_log);
  return text;
}

std::string editor_retry_suffix(NoteFormat note_format) {
  std::string suffix = "\n\n";
  suffix += RETRY_OPENING;
  if (note_format == NoteFormat::named_tuples) suffix += RETRY_NOTE_SHAPE;
  suffix += RETRY_CLOSING;
  return suffix;
}

// The header and the compact JSON text of the compressed target clip
// (`compressed_text` is that clip's own compact text, reused for objects;
// `compressed` is rewritten into named tuples where it stands).
std::string editor_clip_block(core::Json compressed, const std::string& compressed_text,
                              NoteFormat note_format, midi::PitchNaming naming, bool has_extra_clips) {
  std::string block;
  if (note_format == NoteFormat::named_tuples) {
    block = has_extra_clips ? HEADER_TUPLES_WITH_EXTRA_CLIPS : HEADER_TUPLES_ALONE;
    block += core::compact_json(midi::midi_payload_with_named_tuple_notes(std::move(compressed), naming));
  } else {
    block = has_extra_clips ? HEADER_OBJECTS_WITH_EXTRA_CLIPS : HEADER_OBJECTS_ALONE;
    block += compressed_text;
  }
  return block;
}

// Everything the attempts share.
struct EditorPrompt {
  std::string system_text;
  std::string retry_suffix;
  std::string instruction;  // trimmed
  // Unset when the request gave none or only white space, so that no heading appears without text
  // under it.
  std::optional<std::string> analytical_context;
  std::string clip_block;
  std::string appendix;
  Conversation turns;  // the last EDITOR_CONVERSATION_TURNS capped turns
  core::Json schema;
};

// The user message as one text.
std::string user_text(const EditorPrompt& prompt) {
  // The appendix is joined without a break because it starts with its own blank line; user_parts
  // trims it instead, since there it stands alone.
  std::string text = "User prompt:\n" + prompt.instruction + "\n";
  if (prompt.analytical_context)
    text += fmt::format("\n{}\n{}\n", ANALYTICAL_CONTEXT_HEADING, *prompt.analytical_context);
  text += '\n';
  text += prompt.clip_block;
  text += prompt.appendix;
  return text;
}

// The user message as parts, in the order every format sends them.
std::vector<std::string> user_parts(const EditorPrompt& prompt) {
  std::vector<std::string> parts{"User prompt:\n" + prompt.instruction};
  if (prompt.analytical_context)
    parts.push_back(fmt::format("{}\n{}", ANALYTICAL_CONTEXT_HEADING, *prompt.analytical_context));
  parts.push_back(prompt.clip_block);
  // Pushed even when it is empty: the appendix is the last part whether or not the request has
  // extra clips, giving three parts without analysis and four with it.
  parts.push_back(core::trim(prompt.appendix));
  return parts;
}

// Sends one attempt and returns the answer's text ("" when it has none).
std::string call_editor_model(llm::LlmClient& client, const EditorRequest& request,
                              const EditorPrompt& prompt, bool retry) {
  // Attempts differ in the system text, and the capture supplier, if there is one, is asked anew
  // at each call. A reasoning summary is requested only when the reasoning level is not none.
  const llm::ModelAnswer answer = client.call(
      llm::ModelCall{.kind = llm::LlmCallKind::editor,
                     .role = llm::ModelRole::editor,
                     .api_key = request.api_key,
                     .system_text = retry ? prompt.system_text + prompt.retry_suffix : prompt.system_text,
                     .layout = llm::PromptLayout::inline_system,
                     .turns = prompt.turns,
                     .user_parts = user_parts(prompt),
                     .user_text = user_text(prompt),
                     .cache_shared_prefix = true,
                     .cache_key = llm::prompt_cache_key(llm::LlmCallKind::editor, request.skill_ids),
                     .output_schema = prompt.schema,
                     .max_output_tokens = EDITOR_MAX_OUTPUT_TOKENS,
                     .reasoning_level = request.reasoning_level,
                     .reasoning_summary = request.reasoning_level != llm::ReasoningLevel::none
                                              ? std::optional(EDITOR_REASONING_SUMMARY)
                                              : std::nullopt,
                     .previous_response_id = request.previous_response_id,
                     .budget = request.budget,
                     .telemetry = request.telemetry,
                     .capture = request.capture_supplier ? request.capture_supplier() : std::nullopt,
                     .on_progress = note_progress(request.stream_progress, request.payload)});
  // Logged but not thrown: empty text holds no JSON object, so the reader does not accept it and
  // the loop retries as for any unreadable answer.
  if (answer.text.empty())
    core::log_error("_call_openai_midi_editor: {}", llm::describe_missing_text(answer));
  return answer.text;
}

// One answer as read: the object found in it (wrapped and converted as far as
// that went) and whether it can be used.
struct ReadAnswer {
  // Kept for a refused answer too, since log_unusable_after_retry words its message by whether an
  // object was found.
  std::optional<core::Json> parsed;
  // Set as the last step of read_editor_answer; while it is false the object may be only partly
  // converted and must not be built into a result.
  bool accepted = false;
};

// An empty segment list means no segments: the track's own notes stand, as
// they do when no other track is segmented. Without this, one segmented
// track would make the expansion empty every track that wrote "segments": [].
void drop_empty_segment_lists(core::Json& midi_json) {
  midi::for_each_track(midi_json, [](core::Json& track) {
    const auto segments = track.find("segments");
    if (segments != track.end() && segments->is_array() && segments->empty()) *segments = nullptr;
  });
}

// Named tuples inside nested segments are never converted, and the expansion
// skips notes it cannot read: such an answer would silently lose them, so it
// is refused like any other note that cannot be converted.
void refuse_nested_tuple_segments(const core::Json& midi_json) {
  // Members of an unexpected shape are passed over here, as this test looks for one thing only. An
  // empty nested list is let through: it holds no notes to lose. Track and segment numbers in the
  // message count from 0.
  if (!midi_json.is_object()) return;
  const auto tracks = midi_json.find("tracks");
  if (tracks == midi_json.end() || !tracks->is_array()) return;
  for (std::size_t t = 0; t < tracks->size(); ++t) {
    const core::Json& track = (*tracks)[t];
    if (!track.is_object()) continue;
    const auto segments = track.find("segments");
    if (segments == track.end() || !segments->is_array()) continue;
    for (std::size_t k = 0; k < segments->size(); ++k) {
      const core::Json& segment = (*segments)[k];
      if (!segment.is_object()) continue;
      const auto nested = segment.find("segments");
      if (nested != segment.end() && nested->is_array() && !nested->empty())
        throw midi::PayloadError(fmt::format(
            "track {} segment {}: nested segments cannot carry notes; write a flat segment list", t, k));
    }
  }
}

// The input's ticks per beat rules the answer. Named tuples are in beats, so
// they are converted with the input's value and the answer's header is set to
// it; tick-based notes written for another resolution cannot be read safely
// (the model may have scaled them or not), so such an answer is unusable.
bool answer_keeps_input_timing(core::Json& midi_json, const ClipFrame& clip, bool retry_follows) {
  // A value that is no object has no header to compare and is left to later steps. A missing
  // ticks_per_beat counts as kept.
  if (!midi_json.is_object()) return true;
  const auto declared = midi_json.find("ticks_per_beat");
  if (declared == midi_json.end() || midi::payload_ticks_per_beat(midi_json) == clip.ticks_per_beat)
    return true;
  // Here rewriting the header is enough: if a 480 clip comes back marked 960, 0.5 beats still
  // become 240 ticks. In the objects format a start or duration of 480 could mean one beat at 480
  // or half a beat at 960, and nothing in the answer tells which.
  if (clip.note_format == NoteFormat::named_tuples) {
    *declared = clip.ticks_per_beat;
    return true;
  }
  core::log_warning("_call_openai_midi_editor: answer changed ticks_per_beat from {} to {}{}",
                    clip.ticks_per_beat, core::compact_json(*declared),
                    retry_follows ? "; retrying once" : "");
  return false;
}

// Returns without acceptance at the first step that fails, and the caller decides whether to
// retry; retry_follows only words the log lines. The steps are ordered: the header is settled
// before notes are converted, and nested tuples are refused before the conversion that would leave
// them as they are.
ReadAnswer read_editor_answer(std::string_view text, const ClipFrame& clip, bool retry_follows) {
  ReadAnswer out;
  out.parsed = llm::extract_json_object_from_text(text);
  if (!out.parsed) return out;
  core::Json& parsed = *out.parsed;
  // Accepts a bare clip that lacks the outer object. The summary is copied before the parsed
  // object is moved, because the iterator points into it; without one, the empty text later counts
  // as no summary.
  if (!parsed.contains("midi_json") && midi::looks_like_midi_payload(parsed)) {
    const auto summary = parsed.find("edit_summary");
    core::Json edit_summary = summary != parsed.end() ? *summary : core::Json("");
    core::Json wrapped = core::Json::object();
    wrapped["midi_json"] = std::move(parsed);
    wrapped["edit_summary"] = std::move(edit_summary);
    parsed = std::move(wrapped);
  }
  // Looked up only after the wrapping, which replaces the whole object and would leave an earlier
  // iterator dangling.
  const auto midi_json = parsed.find("midi_json");
  if (midi_json == parsed.end()) return out;
  if (!answer_keeps_input_timing(*midi_json, clip, retry_follows)) return out;
  drop_empty_segment_lists(*midi_json);
  if (clip.note_format == NoteFormat::named_tuples) {
    try {
      refuse_nested_tuple_segments(*midi_json);
      *midi_json = midi::convert_named_tuple_midi_json(*midi_json, clip.ticks_per_beat, clip.naming);
    } catch (const midi::PayloadError& failure) {
      core::log_warning("_call_openai_midi_editor: named-tuple notes failed validation ({}){}",
                        failure.what(), retry_follows ? "; retrying once" : "");
      return out;
    }
  }
  out.accepted = true;
  return out;
}

// Serves the log only, so a payload of another shape gives an empty list rather than an error. A
// track of 3 notes gives 3, one of 40 gives 5.
core::Json first_track_sample(const core::Json& payload) {
  const auto tracks = payload.find("tracks");
  if (tracks == payload.end() || !tracks->is_array() || tracks->empty()) return core::Json::array();
  const core::Json& first = tracks->front();
  if (!first.is_object()) return core::Json::array();
  const auto notes = first.find("notes");
  if (notes == first.end() || !notes->is_array()) return core::Json::array();
  return core::Json(notes->begin(), notes->begin() + std::min<std::ptrdiff_t>(5, notes->size()));
}

// One track with a non-empty list is enough, as the expansion then runs over the whole payload. An
// empty list does not count.
bool has_segment_list(const core::Json& payload) {
  const auto tracks = payload.find("tracks");
  if (tracks == payload.end() || !tracks->is_array()) return false;
  return std::any_of(tracks->begin(), tracks->end(), [](const core::Json& track) {
    if (!track.is_object()) return false;
    const auto segments = track.find("segments");
    return segments != track.end() && segments->is_array() && !segments->empty();
  });
}

// An answer that reads as an edit but cannot be kept; the stage retries it
// like an answer it cannot read.
class UnusableAnswer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Turns an accepted answer into the stage's result; every check fails at once.
EditorResult build_editor_result(core::Json answer, const ClipFrame& clip) {
  // Failures come in two kinds. UnusableAnswer marks an answer worth asking for again; a plain
  // std::runtime_error, as for a midi_json that is no object, passes the retry loop and ends the
  // stage.
  const auto midi_json = answer.find("midi_json");
  if (midi_json == answer.end() || !midi_json->is_object())
    throw std::runtime_error("OpenAI response 'midi_json' payload is invalid");
  EditorResult result;
  core::Json payload = std::move(*midi_json);
  // Segment notes that run out of their unit would sound over the next
  // repetition; the skills tell the model so, and such an answer is retried.
  if (has_segment_list(payload))
    if (const auto crossing =
            midi::note_past_its_unit(payload, midi::clip_as_shown(clip.input_payload, clip.reading())))
      throw UnusableAnswer(fmt::format("AI edit failed: {}", *crossing));
  // The structure is described before the expansion, which replaces the segments by notes. With
  // bars of 1920 ticks, a unit of 2 bars and 4 repeats places its notes 4 times, 3840 ticks apart.
  if (has_segment_list(payload)) {
    result.output_structure = midi::describe_output_structure(payload);
    core::log_info("editor returned loop structure: {}", result.output_structure
                                                             ? midi::value_literal(*result.output_structure)
                                                             : std::string("None"));
    try {
      payload = midi::expand_payload(payload, clip.bar_ticks);
    } catch (const midi::PayloadError& failure) {
      throw std::runtime_error(fmt::format("AI edit failed: {}", failure.what()));
    }
  }
  core::log_info("Editor output sample (first 5 notes): {}", core::compact_json(first_track_sample(payload)));
  // Has to come after the expansion, so that the check sees notes at their clip positions. The
  // answer is measured against the uncompressed input and read by the rules of clip.reading().
  result.midi_output_payload = midi::check_model_clip(clip.input_payload, std::move(payload), clip.reading(),
                                                      clip.note_format == NoteFormat::objects);
  result.midi_output_payload.naming = clip.naming;
  // A clip emptied by the answer (no notes, or only segments that yield none)
  // is never a success.
  if (const std::size_t before = clip.input_payload.note_count();
      before > 0 && result.midi_output_payload.note_count() == 0)
    throw UnusableAnswer(fmt::format("AI edit failed: the answer has no notes (the clip had {})", before));

  if (const auto summary = answer.find("edit_summary"); summary != answer.end() && summary->is_string())
    if (std::string trimmed = core::trim(summary->get<std::string>()); !trimmed.empty())
      result.edit_summary = std::move(trimmed);
  if (const auto request = answer.find("track_creation_request"); request != answer.end())
    result.track_creation_request = midi::normalize_track_creation_request(*request);
  // Counted from the final notes, after expansion and checks, so the numbers describe what is
  // handed back and not what the model wrote.
  result.changes = midi::diff_clips(clip.input_payload, result.midi_output_payload).counts;
  return result;
}

// Tells an answer with no JSON object from one that had an object. The second case also covers a
// midi_json refused for its timing or its tuples, so the listed keys may include it.
void log_unusable_after_retry(std::string_view text, const std::optional<core::Json>& parsed) {
  if (!parsed)
    core::log_error(
        "_call_openai_midi_editor: failed to parse JSON from response after retry. raw response_text={}",
        core::text_literal(core::provider_error_text(text)));
  else
    core::log_error(
        "_call_openai_midi_editor: response parsed as JSON but missing 'midi_json' after retry. keys={} "
        "raw={}",
        core::keys_literal(*parsed), core::text_literal(core::provider_error_text(text)));
}

// Builds the strict schema of one object: every member required, no others.
core::Json strict_object(core::Json properties, bool nullable = false) {
  // These schemas have no optional members: one that may be absent is listed as required with null
  // among its types, as bpm is. The names are gathered before the properties are moved.
  core::Json required = core::Json::array();
  for (const auto& [key, value] : properties.items())
    required.push_back(key);
  core::Json type = nullable ? core::Json::array({"object", "null"}) : core::Json("object");
  return {{"type", std::move(type)},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}

core::Json typed(core::Json type) {
  return {{"type", std::move(type)}};
}

}  // namespace

core::Json EditorResult::to_json() const {
  // Optional members are left out rather than written as null, so a reader can test for their
  // presence.
  core::Json out = {{"midi_output_payload", midi::to_json(midi_output_payload)}};
  if (output_structure) out["output_structure"] = *output_structure;
  if (edit_summary) out["edit_summary"] = *edit_summary;
  if (track_creation_request) out["track_creation_request"] = *track_creation_request;
  if (changes) out["changes"] = change_counts_json(*changes);
  return out;
}

core::Json change_counts_json(const midi::ChangeCounts& counts) {
  return {{"moved", counts.moved},           {"resized", counts.resized}, {"transposed", counts.transposed},
          {"velocity", counts.revelocitied}, {"added", counts.added},     {"removed", counts.removed}};
}

// The request's choice wins, then the setting; a setting that names no known format falls back to
// named tuples without an error.
NoteFormat resolve_editor_note_format(std::optional<NoteFormat> requested) {
  if (requested) return *requested;
  return parse_note_format(llm::editor_note_format()).value_or(NoteFormat::named_tuples);
}

core::Json midi_editor_response_schema(NoteFormat note_format) {
  // The schema for a named tuple only says that it is an array of numbers and strings. It does not
  // fix the length or the order, so these are left to the conversion step.
  const core::Json note = note_format == NoteFormat::named_tuples
                              ? core::Json{{"type", "array"}, {"items", typed({"number", "string"})}}
                              : strict_object({{"pitch", typed("integer")},
                                               {"start", typed("integer")},
                                               {"duration", typed("integer")},
                                               {"velocity", typed("integer")}});
  const core::Json notes = {{"type", "array"}, {"items", note}};
  // Has no segments member and admits no others, which makes the list flat by schema in both
  // formats.
  const core::Json segment = strict_object({{"start_bar", typed("integer")},
                                            {"unit_bars", typed("integer")},
                                            {"repeats", typed("integer")},
                                            {"notes", notes}});
  // Both lists are required members; a track without repeats sets segments to null and its notes
  // stand.
  const core::Json track = strict_object({{"name", typed("string")},
                                          {"notes", notes},
                                          {"segments", {{"type", {"array", "null"}}, {"items", segment}}}});
  const core::Json midi_json = strict_object({{"type", typed("integer")},
                                              {"ticks_per_beat", typed("integer")},
                                              {"bpm", typed({"number", "null"})},
                                              {"tracks", {{"type", "array"}, {"items", track}}}});
  const core::Json creation =
      strict_object({{"requested", typed("boolean")},
                     {"track_name", typed("string")},
                     {"reason", typed("string")},
                     {"role", {{"type", "string"}, {"enum", {"keys", "bass", "drums"}}}},
                     {"sound", typed({"string", "null"})}},
                    /*nullable=*/true);
  return strict_object(
      {{"midi_json", midi_json}, {"edit_summary", typed("string")}, {"track_creation_request", creation}});
}

EditorResult call_openai_midi_editor(llm::LlmClient& client, SkillCatalog& skills,
                                     const EditorRequest& request) {
  const Conversation capped = cap_conversation_context(request.conversation);
  const NoteFormat note_format = resolve_editor_note_format(request.note_format);
  const ClipFrame clip = clip_frame(request.payload, note_format, request.pitch_naming,
                                    request.quantize_policy, request.instruction);
  const bool has_extra_clips = !core::trim(request.context_appendix).empty();

  core::Json compressed = midi::to_json(request.payload, {.bar = false, .compressed = true});
  const std::string compressed_text = core::compact_json(compressed);
  // Runs before the first model call, so a clip that is too large costs none. The measured text is
  // the compressed clip as note objects without bars, whichever note format is sent.
  ensure_target_json_chars_within_input_budget(compressed_text.size());

  EditorPrompt prompt;
  prompt.system_text = editor_system_text(request, note_format, has_extra_clips,
                                          skills.render_instructions(request.skill_ids));
  prompt.retry_suffix = editor_retry_suffix(note_format);
  prompt.instruction = core::trim(request.instruction);
  if (request.analytical_context && !core::trim(*request.analytical_context).empty())
    prompt.analytical_context = request.analytical_context;
  prompt.clip_block = editor_clip_block(std::move(compressed), compressed_text, note_format,
                                        request.pitch_naming, has_extra_clips);
  prompt.appendix = request.context_appendix;
  // Keeps the tail of the list: with a limit of 2, five capped turns would start at index 3. The
  // test avoids a wrapped subtraction when there are fewer turns than the limit.
  const std::size_t first_turn =
      capped.size() > EDITOR_CONVERSATION_TURNS ? capped.size() - EDITOR_CONVERSATION_TURNS : 0;
  prompt.turns.assign(capped.begin() + static_cast<std::ptrdiff_t>(first_turn), capped.end());
  prompt.schema = midi_editor_response_schema(note_format);

  std::string text;
  std::optional<core::Json> parsed;
  // MIDI_EDITOR_RETRY_ATTEMPTS counts the extra calls, so a value of 1 allows attempts 0 and 1.
  // The first uses the plain rules and later ones add the retry suffix. An accepted answer is
  // returned, ends in an exception, or is set aside for the next attempt.
  for (int attempt = 0; attempt <= MIDI_EDITOR_RETRY_ATTEMPTS; ++attempt) {
    const bool retry_follows = attempt < MIDI_EDITOR_RETRY_ATTEMPTS;
    text = call_editor_model(client, request, prompt, /*retry=*/attempt > 0);
    ReadAnswer answer = read_editor_answer(text, clip, retry_follows);
    if (answer.accepted) {
      try {
        return build_editor_result(std::move(*answer.parsed), clip);
      } catch (const UnusableAnswer& unusable) {
        // On the last attempt the reason itself reaches the caller, instead of the general
        // midi_json failure below.
        if (!retry_follows) throw;
        core::log_warning("_call_openai_midi_editor: {}; retrying once", unusable.what());
        // Skips the assignment to parsed, as answer.parsed has been moved from by now.
        continue;
      }
    }
    parsed = std::move(answer.parsed);
    if (retry_follows)
      core::log_warning(
          "_call_openai_midi_editor: invalid editor JSON shape on first attempt; retrying once with stricter "
          "JSON-only prompt. raw={}",
          raw_for_log(text));
  }
  // Reached only when the last attempt was not accepted, so text and parsed both belong to that
  // attempt.
  log_unusable_after_retry(text, parsed);
  throw std::runtime_error(std::string(NO_MIDI_JSON_FAILURE));
}

namespace detail {

// Reads an answer without calling a model, through the same two steps as the stage. The
// instruction is empty, so may_extend is judged from the clip and an empty text, and with no retry
// an UnusableAnswer goes straight to the caller.
EditorResult accept_editor_answer_text(std::string_view text, NoteFormat note_format,
                                       const midi::MidiPayload& input_payload, midi::PitchNaming naming,
                                       midi::QuantizePolicy quantize_policy) {
  const ClipFrame clip = clip_frame(input_payload, note_format, naming, quantize_policy, "");
  ReadAnswer answer = read_editor_answer(text, clip, /*retry_follows=*/false);
  if (!answer.accepted) throw std::runtime_error(std::string(NO_MIDI_JSON_FAILURE));
  return build_editor_result(std::move(*answer.parsed), clip);
}

}  // namespace detail
}  // namespace pipeline
