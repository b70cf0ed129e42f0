// The result of a process request (`process_midi_request`): what the front
// end acts on, built by the orchestrator as typed members and written as JSON
// in one place, its members in their fixed order. The terminal client reads
// a finished job's result back through from_json.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "pipeline/values.hpp"

namespace pipeline {

// A layer written by the multi-track chain: its normalised track creation
// request and the file it was written to.
struct CreatedTrack {
  core::Json request{};  // the normalised track creation request (an object)
  std::string output_path{};

  // The request's `role` and `track_name` ("" when absent).
  std::string role() const;
  std::string track_name() const;
  // The request with `output_path` added last.
  core::Json to_json() const;
};

// What the model calls of one request used, summed over every call: the
// tokens as the answers report them (answers without counts add nothing)
// and the time spent waiting on the calls.
struct ModelUsage {
  long calls = 0;
  long input_tokens = 0;
  long cached_input_tokens = 0;  // the part of input_tokens read from a prompt cache
  long output_tokens = 0;
  double seconds = 0;

  // {calls, input_tokens, cached_input_tokens, output_tokens, seconds}, the
  // seconds to a tenth as the line shows them.
  core::Json to_json() const;
  // Reads to_json's object back; nothing when `value` is no object or a
  // count is missing or not a whole number.
  static std::optional<ModelUsage> from_json(const core::Json& value);
  // "Model usage: 3 calls, 9,120 input tokens (6,400 cached), 1,380 output
  // tokens, 18.2 s"
  std::string line() const;
};

// Returns `count` with a comma between each group of three digits.
std::string grouped_count(long count);

struct ProcessResult {
  std::string input_path{};
  Intent intent = Intent::edit;
  Program selected_app = Program::none;
  std::string provider{};
  std::string reasoning_level{};
  std::optional<std::string> feedback_interaction_id{};  // proxy mode
  // The in-scope question, edit or both the user's feedback is about
  // (question is written as "analysis").
  std::optional<Intent> feedback_outcome{};
  std::optional<std::string> assistant_text{};
  std::optional<std::vector<CreatedTrack>> track_creation_requests{};  // multi-track chain
  std::optional<std::string> output_path{};                            // single-clip edit
  std::optional<std::string> model{};
  std::optional<core::Json> structure{};  // the editor's loop segments
  std::optional<std::string> edit_summary{};
  std::optional<core::Json> track_creation_request{};
  // How many notes the edit moved, resized, transposed, re-velocitied,
  // added and removed (change_counts_json); written after every other member.
  std::optional<core::Json> changes{};
  std::optional<ModelUsage> usage{};  // the request's model calls

  // Writes `input_path`, `intent`, `selected_app`, `provider` and
  // `reasoning_level`, then each member that is set, in declaration order.
  core::Json to_json() const;

  // Reads a finished job's result, as the service wrote it or a demo replay
  // built it: members that are absent or of another type stay unset (a
  // track without an object request is left out). Nothing when `value` is no
  // object or its `intent` names no intent.
  static std::optional<ProcessResult> from_json(const core::Json& value);
};

}  // namespace pipeline
