/*
 * Turns request data into bounded prompt text. Extra clips are loaded once into ContextEntry
 * values under shared note and text budgets, and separate renderers then write those entries for
 * the classifier, the semantic stage or the editor. Chat history goes through
 * cap_conversation_context before it is rendered. A renderer with nothing to say returns an empty
 * string, so callers can join the pieces without testing them first; several pieces also carry
 * their own leading or trailing blank lines. Nothing is kept between calls.
 */
#include "pipeline/context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "core/cancel.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "llm/errors.hpp"
#include "llm/telemetry.hpp"
#include "midi/loading.hpp"
#include "midi/note_format.hpp"
#include "midi/payload.hpp"
#include "midi/payload_summary.hpp"
#include "pipeline/text.hpp"

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using core::utf8_length;
using core::utf8_prefix;
using detail::collapse_white_space;

bool is_chat_role(std::string_view role) {
  return role == "user" || role == "assistant";
}

// Gives a path one spelling, so that a relative path, a ".." detour or a symbolic link to the same
// clip compares equal. weakly_canonical also accepts a path whose tail does not exist, which
// leaves the missing-file error to the caller. If the file system refuses, the result is only
// normalised as text.
fs::path resolve_clip_path(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : resolved;
}

// A project's track name as text: strings as they are, other values as
// literals.
std::string track_name_text(const core::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return midi::value_literal(value);
}

// The wording depends on position: it calls the JSON block above it the target clip, so this
// appendix has to follow the target clip's block in the user message, as the editor stage places
// it.
constexpr std::string_view EDITOR_APPENDIX_PREAMBLE =
    "---\n"
    "Additional MIDI clips from the **same piece** as the target clip (same song/session). Treat all blocks "
    "together as one musical work: for questions (e.g. \"what is the bassline\", \"what key\", harmony), "
    "answer from whichever clip actually contains that material\u2014even if it is not in the target clip. "
    "Do "
    "not say the piece lacks something if it clearly appears in one of these clips.\n"
    "The JSON block **above** this section is the **target clip**\u2014the only clip that receives "
    "edit/write-back in the DAW. When producing a MIDI edit, the returned `midi_json` must describe that "
    "target clip only unless the user explicitly asks to merge or replace it with content from another "
    "clip.";

constexpr std::string_view CLASSIFIER_NOTES_INTRO =
    "The user attached additional MIDI clip(s) from the **same piece** as the target clip (same "
    "song/session, not unrelated reference material). Classify intent considering the whole piece across "
    "clips when relevant:";

}  // namespace

std::string_view note_format_name(NoteFormat format) {
  return format == NoteFormat::objects ? "objects" : "named_tuples";
}

std::optional<NoteFormat> parse_note_format(std::string_view text) {
  const std::string normalized = core::normalized(text);
  for (const NoteFormat format : {NoteFormat::named_tuples, NoteFormat::objects})
    if (normalized == note_format_name(format)) return format;
  return std::nullopt;
}

std::vector<ContextEntry> load_context_midi_entries(const std::vector<std::string>& raw_paths,
                                                    const fs::path& target_path, midi::PitchNaming naming) {
  std::vector<ContextEntry> entries;
  if (raw_paths.empty()) return entries;
  const fs::path target = resolve_clip_path(target_path);
  std::set<fs::path> seen;
  long total_notes = 0;
  std::size_t total_chars = 0;
  for (const std::string& raw : raw_paths) {
    // A cancelled job (or the service stopping) loads no further clip.
    core::throw_if_cancel_requested();
    // Counts accepted clips, not paths: blank, repeated, empty and over-budget ones take no place.
    if (entries.size() >= CONTEXT_MIDI_MAX_FILES) {
      core::log_info("context MIDI limit reached; ignoring remaining paths max_files={}",
                     CONTEXT_MIDI_MAX_FILES);
      break;
    }
    const std::string trimmed = core::trim(raw);
    if (trimmed.empty()) continue;
    const fs::path path = resolve_clip_path(core::expand_user(trimmed));
    if (seen.contains(path) || path == target) continue;
    seen.insert(path);
    std::error_code error;
    if (!fs::exists(path, error))
      throw ContextMidiNotFoundError(fmt::format("Context MIDI not found: {}", path.string()));
    midi::ensure_midi_input(path);
    // Read no more notes than the budgets below can use: a huge clip costs a
    // walk over its bytes, not its size in memory.
    const long wanted =
        std::clamp(CONTEXT_MIDI_MAX_TOTAL_NOTES - total_notes, 0L, CONTEXT_MIDI_MAX_NOTES_PER_FILE);
    // With 1800 notes taken, 248 are wanted; with 2048 taken, none. The read still happens then,
    // and the exhausted budget is tested after it, so an unreadable clip fails the request even
    // when its notes could no longer be used.
    midi::MidiPayload payload = midi::read_midi_payload(
        path, naming,
        {.max_notes = static_cast<std::size_t>(wanted), .over_limit = midi::ReadLimits::OverLimit::trim});
    const std::string label = path.filename().string();

    if (total_notes >= CONTEXT_MIDI_MAX_TOTAL_NOTES) {
      core::log_info("context MIDI note budget exhausted; skipping context path={}", label);
      continue;
    }
    midi::MidiPayload trimmed_payload = trim_context_payload_notes(
        std::move(payload),
        std::min(CONTEXT_MIDI_MAX_NOTES_PER_FILE, CONTEXT_MIDI_MAX_TOTAL_NOTES - total_notes));
    const auto notes = static_cast<long>(trimmed_payload.note_count());
    if (notes == 0) continue;
    const std::size_t chars = midi::payload_json_text(trimmed_payload).size();
    // Skips the clip rather than stopping, since a later one may be smaller: after 7000 characters
    // a clip of 4000 is passed over and one of 2500 is taken, making 9500. The totals rise only
    // after this test, so a skipped clip costs later ones nothing.
    if (total_chars + chars > CONTEXT_MIDI_MAX_JSON_CHARS) {
      core::log_info("context MIDI JSON budget reached; skipping context path={} max_chars={}", label,
                     CONTEXT_MIDI_MAX_JSON_CHARS);
      continue;
    }
    total_notes += notes;
    total_chars += chars;
    entries.push_back({label, std::move(trimmed_payload)});
  }
  return entries;
}

midi::MidiPayload trim_context_payload_notes(midi::MidiPayload payload, long max_notes) {
  // Handled apart because the cast below would turn a negative limit into a huge one.
  if (max_notes <= 0) {
    payload.tracks.clear();
    return payload;
  }
  auto left = static_cast<std::size_t>(max_notes);
  for (midi::PayloadTrack& track : payload.tracks) {
    // A track that carries events keeps them and uses none of the allowance. Otherwise notes are
    // handed out in track order: a limit of 5 over tracks of 3, 4 and 2 notes leaves 3, 2 and 0,
    // and the emptied track stays in the list. The subtraction cannot wrap, as the track holds at
    // most the remaining number of notes by then.
    if (track.events) continue;
    if (track.notes.size() > left) track.notes.resize(left);
    left -= track.notes.size();
  }
  return payload;
}

Conversation cap_conversation_context(const Conversation& turns) {
  // The turn window is taken before filtering, so blank turns and unknown roles inside it use up
  // places.
  const std::size_t first =
      turns.size() > CONVERSATION_CONTEXT_MAX_TURNS ? turns.size() - CONVERSATION_CONTEXT_MAX_TURNS : 0;
  Conversation kept;
  std::size_t left = CONVERSATION_CONTEXT_MAX_CHARS;
  for (std::size_t i = turns.size(); i-- > first;) {
    const ConversationTurn& turn = turns[i];
    if (!is_chat_role(turn.role)) continue;
    std::string text = core::trim(turn.text);
    if (text.empty()) continue;
    const std::size_t length = utf8_length(text);
    // Stops instead of skipping, so older turns are not kept across a gap: if the newest has 1000
    // characters and the one before it 5500, the second does not fit in the remaining 5000 and
    // even a short third is dropped.
    if (length > left) break;
    left -= length;
    kept.push_back({turn.role, std::move(text)});
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::string format_context_for_classifier(const Conversation& turns) {
  const Conversation capped = cap_conversation_context(turns);
  // A single prior turn is left out as well. The text ends in an open label, so the current
  // instruction has to be appended directly after it.
  if (capped.size() < 2) return {};
  std::string out;
  for (std::size_t i = capped.size() - 2; i < capped.size(); ++i) {
    const ConversationTurn& turn = capped[i];
    if (!out.empty()) out += '\n';
    out += fmt::format("{}: {}", turn.role == "user" ? "[Prior user]" : "[Prior assistant]", turn.text);
  }
  out += "\n\n[Current user]: ";
  return out;
}

// The block ends with a blank line because it stands in front of other text. Labels "Yes", " " and
// "No" give "one of [Yes; No] or a free-text answer"; with no usable label only the free-text form
// remains.
std::string format_pending_question_block(const std::optional<PendingQuestion>& pending) {
  if (!pending) return {};
  const std::string question = core::trim(pending->question);
  if (question.empty()) return {};
  std::vector<std::string> labels;
  for (const std::string& label : pending->option_labels)
    if (std::string trimmed = core::trim(label); !trimmed.empty()) labels.push_back(std::move(trimmed));
  const std::string expected =
      labels.empty() ? std::string("a free-text answer")
                     : fmt::format("one of [{}] or a free-text answer", fmt::join(labels, "; "));
  return fmt::format("The assistant is awaiting the user's reply to this question: \"{}\". Expected: {}.\n\n",
                     question, expected);
}

std::string format_edit_log_block(const std::vector<std::string>& edit_log) {
  if (edit_log.empty()) return {};
  std::string out = "\n\nEdit history for this clip:";
  // The numbers count within the window, not the whole log: of 7 edits, first is 2 and the third
  // to seventh appear as [1] to [5].
  const std::size_t first = edit_log.size() > 5 ? edit_log.size() - 5 : 0;
  for (std::size_t i = first; i < edit_log.size(); ++i)
    out += fmt::format("\n[{}] {}", i - first + 1, edit_log[i]);
  return out;
}

// Sends counts and length only, not the notes themselves, which keeps the classifier's prompt
// small.
std::string format_context_classifier_notes(const std::vector<ContextEntry>& entries) {
  if (entries.empty()) return {};
  std::string out = "\n\n";
  out += CLASSIFIER_NOTES_INTRO;
  for (const ContextEntry& entry : entries) {
    const midi::MidiPayloadSummary summary = midi::summarize_midi_payload(entry.payload);
    out += fmt::format("\n- {}: {} notes, {} tracks", entry.label, summary.note_count, summary.track_count);
    if (summary.clip_length_beats) out += fmt::format(", ~{:.1f} beats", *summary.clip_length_beats);
  }
  return out;
}

std::string format_semantic_reference_appendix(const std::vector<ContextEntry>& entries) {
  if (entries.empty()) return {};
  std::string out = "\n\n---";
  for (const ContextEntry& entry : entries)
    out += fmt::format("\n### Same-piece clip: {}\n{}", entry.label, midi::payload_json_text(entry.payload));
  return out;
}

std::string format_context_reference_json_appendix(const std::vector<ContextEntry>& entries,
                                                   bool strip_bar_field, NoteFormat note_format,
                                                   midi::PitchNaming naming) {
  if (entries.empty()) return {};
  std::string out = "\n\n";
  out += EDITOR_APPENDIX_PREAMBLE;
  out += '\n';
  for (const ContextEntry& entry : entries) {
    // Only the format in use looks at its own option: named tuples take the pitch naming and
    // ignore strip_bar_field, objects the reverse.
    const std::string text = note_format == NoteFormat::named_tuples
                                 ? core::compact_json(midi::midi_payload_with_named_tuple_notes(
                                       midi::to_json(entry.payload), naming))
                                 : midi::payload_json_text(entry.payload, {.bar = !strip_bar_field});
    out += fmt::format("\n### Same-piece clip: {}\n{}", entry.label, text);
  }
  return out;
}

std::string format_project_context_appendix(const core::Json& project_context) {
  if (!project_context.is_object()) return {};
  const auto tracks = project_context.find("tracks");
  if (tracks == project_context.end() || !tracks->is_array()) return {};
  std::vector<std::string> names;
  std::size_t taken = 0;
  for (const core::Json& value : *tracks) {
    // Looks at the first 50 entries, blank ones included, which bounds how many names reach the
    // prompt.
    if (taken++ == 50) break;
    if (std::string name = core::trim(track_name_text(value)); !name.empty())
      names.push_back(fmt::format("\"{}\"", name));
  }
  if (names.empty()) return {};
  return fmt::format(
      "Project context: the user's project has {} track{}: {}. Use this for questions about the project's "
      "tracks.",
      names.size(), names.size() == 1 ? "" : "s", fmt::join(names, ", "));
}

void ensure_target_midi_payload_within_input_budget(const midi::MidiPayload& payload) {
  ensure_target_json_chars_within_input_budget(midi::payload_json_text(payload, {.compressed = true}).size());
}

void ensure_target_json_chars_within_input_budget(std::size_t chars) {
  if (chars <= LLM_INPUT_TARGET_MIDI_MAX_JSON_CHARS) return;
  throw llm::LlmInputLimitError(midi::input_limit_message(chars));
}

std::string truncate_for_logic_log(std::string_view text, std::size_t max_length) {
  std::string collapsed = collapse_white_space(text);
  // The limit applies after white space is collapsed; the ellipsis is added on top, so a cut line
  // has max_length + 1 characters.
  if (utf8_length(collapsed) <= max_length) return collapsed;
  return std::string(utf8_prefix(collapsed, max_length)) + "\u2026";
}

std::string logic_log_separator_line() {
  return std::string(LOGIC_LINE_PREFIX) + std::string(LOGIC_LOG_SEPARATOR);
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new intent. out_of_scope starts no agent and is shown by its own name.
std::string logic_spawn_agents_for_intent(Intent intent) {
  switch (intent) {
    case Intent::question:
      return "semantic agent";
    case Intent::edit:
      return "midi editor";
    case Intent::both:
      return "semantic agent + midi editor";
    case Intent::operation:
      return "operator agent";
    case Intent::reply:
      return "operator agent (resume)";
    case Intent::out_of_scope:
      break;
  }
  return std::string(intent_name(intent));
}

}  // namespace pipeline
