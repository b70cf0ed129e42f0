// Prompt context: the small pieces every model call of the edit pipeline is
// built from. Extra clips "from the same piece" loaded under their budgets,
// the capped chat history and its renderings (classifier prefix, Responses
// chat messages), the pending question, the clip's edit history, the notes
// and appendices that carry extra clips, the project's track list, the size
// limit of the target clip and the "[logic]" progress-line helpers.
//
// Every JSON block these put into a prompt is compact JSON text, and every
// character budget counts that text, so the limits match what is sent.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure_kind.hpp"
#include "core/json.hpp"
#include "llm/model_call.hpp"
#include "midi/payload.hpp"
#include "midi/payload_model.hpp"
#include "pipeline/values.hpp"

namespace pipeline {

inline constexpr std::size_t CONTEXT_MIDI_MAX_FILES = 8;
inline constexpr long CONTEXT_MIDI_MAX_NOTES_PER_FILE = 512;
inline constexpr long CONTEXT_MIDI_MAX_TOTAL_NOTES = 2048;
inline constexpr std::size_t CONTEXT_MIDI_MAX_JSON_CHARS = 10000;
inline constexpr std::size_t LLM_INPUT_TARGET_MIDI_MAX_JSON_CHARS = midi::TARGET_MIDI_MAX_JSON_CHARS;
inline constexpr std::size_t CONVERSATION_CONTEXT_MAX_TURNS = 6;
inline constexpr std::size_t CONVERSATION_CONTEXT_MAX_CHARS = 6000;
inline constexpr std::size_t LOGIC_LOG_MAX_CHARS = 120;
// The start of every line that traces a Logic Pro session.
inline constexpr std::string_view LOGIC_LINE_PREFIX = "[logic] ";
inline constexpr std::string_view LOGIC_LOG_SEPARATOR =
    "========================================================================";

// How notes travel to and from the editor model: short named arrays in beats
// (the default) or tick-based objects.
enum class NoteFormat { named_tuples, objects };

// "named_tuples" or "objects".
std::string_view note_format_name(NoteFormat format);

// The format a setting's text names, trimmed and lower-cased; nothing for any other text.
std::optional<NoteFormat> parse_note_format(std::string_view text);

// An extra clip: its file name and its payload, trimmed to budget.
struct ContextEntry {
  std::string label;
  midi::MidiPayload payload;
};

// One chat turn as the front end sends it, oldest first.
using ConversationTurn = llm::ChatTurn;  // role "user" or "assistant"; anything else is skipped
using Conversation = std::vector<ConversationTurn>;

// A question the assistant asked that the user may now be answering.
struct PendingQuestion {
  std::string question;
  std::vector<std::string> option_labels;
};

// A missing extra clip ("Context MIDI not found: {p}").
class ContextMidiNotFoundError : public std::runtime_error, public core::HasFailureKind {
 public:
  using std::runtime_error::runtime_error;
  core::FailureKind failure_kind() const noexcept override { return core::FailureKind::bad_clip; }
};

// Loads the extra clips in request order under the file, note and character
// budgets; the target clip and repeats are never used. A missing, non-MIDI or
// unreadable clip fails the whole request.
std::vector<ContextEntry> load_context_midi_entries(const std::vector<std::string>& raw_paths,
                                                    const std::filesystem::path& target_path,
                                                    midi::PitchNaming naming = midi::PitchNaming::ableton);

// The payload keeping its first `max_notes` notes over all tracks in order
// (no tracks at all when `max_notes` is 0 or below).
midi::MidiPayload trim_context_payload_notes(midi::MidiPayload payload, long max_notes);

// The last turns that fit the turn and character limits, oldest first, with
// trimmed text. An over-long newest turn empties the history.
Conversation cap_conversation_context(const Conversation& turns);

// The two latest capped turns as "[Prior user]: ..." lines ending with
// "[Current user]: ", or "" with fewer than two.
std::string format_context_for_classifier(const Conversation& turns);

// The "The assistant is awaiting the user's reply ..." block, or "".
std::string format_pending_question_block(const std::optional<PendingQuestion>& pending);

// The last five edits as "[k] ..." lines under "Edit history for this clip:", or "".
std::string format_edit_log_block(const std::vector<std::string>& edit_log);

// The classifier's lines on the attached clips (counts and length), or "".
std::string format_context_classifier_notes(const std::vector<ContextEntry>& entries);

// The extra clips as "### Same-piece clip: " blocks for the semantic stage, or "".
std::string format_semantic_reference_appendix(const std::vector<ContextEntry>& entries);

// The extra clips with their explanation for the editor stages, or "".
std::string format_context_reference_json_appendix(const std::vector<ContextEntry>& entries,
                                                   bool strip_bar_field = false,
                                                   NoteFormat note_format = NoteFormat::objects,
                                                   midi::PitchNaming naming = midi::PitchNaming::ableton);

// "Project context: the user's project has N tracks: ..." for an object with
// a `tracks` list holding at least one non-blank name; "" otherwise.
std::string format_project_context_appendix(const core::Json& project_context);

// Throws llm::LlmInputLimitError when the loop-compressed payload's compact
// JSON text (note objects with `bar`) exceeds
// LLM_INPUT_TARGET_MIDI_MAX_JSON_CHARS.
void ensure_target_midi_payload_within_input_budget(const midi::MidiPayload& payload);

// The same check for a clip already compressed and serialised by the caller:
// `chars` is the length of its compact JSON text.
void ensure_target_json_chars_within_input_budget(std::size_t chars);

// White space collapsed, trimmed, and cut to `max_length` characters plus "…".
std::string truncate_for_logic_log(std::string_view text, std::size_t max_length = LOGIC_LOG_MAX_CHARS);

// "[logic] " and LOGIC_LOG_SEPARATOR.
std::string logic_log_separator_line();

// The agents an intent starts ("semantic agent", "midi editor", ...).
std::string logic_spawn_agents_for_intent(Intent intent);

}  // namespace pipeline
