// The typed values of a process request and its result, each parsed once
// where its text enters (the route's body, the classifier's answer, the
// stored DAW selection, a recorded result) and written back as text in one
// place: the intent and the selected program. Both are also what the
// terminal client reads back from a result, so this header needs nothing but
// the standard library.
#pragma once

#include <optional>
#include <string_view>

namespace pipeline {

// What the user wants of a process request.
enum class Intent {
  question,     // analysis or explanation, no MIDI output
  edit,         // a change to, or generation of, MIDI
  both,         // an explanation and an edit
  operation,    // a change to the DAW project itself
  reply,        // an answer to the assistant's pending question
  out_of_scope  // nothing the product does (never a classifier's answer)
};

// "question", "edit", "both", "operation", "reply" or "out_of_scope".
std::string_view intent_name(Intent intent);

// The intent a text names exactly; nothing for any other text.
std::optional<Intent> parse_intent(std::string_view text);

// Whether the intent runs the semantic stage (question, both) or the editor (edit, both).
bool runs_semantic_stage(Intent intent);
bool runs_edit_stage(Intent intent);

// The DAW the user selected for save and export workflows.
enum class Program {
  none,      // no selection known (no settings store); its id is ""
  ableton,   // "ableton"
  logic_pro  // "logic_pro"
};

// The program's identifier as the settings and the result name it.
std::string_view program_id(Program program);

// The program an identifier names; `none` for any other text.
Program parse_program_id(std::string_view text);

}  // namespace pipeline
