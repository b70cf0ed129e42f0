/*
 * Carries out an edit instruction by parsing it into transform steps and applying them to the
 * clip's notes, with no model involved. An empty optional means this path declines the request,
 * and each such return comes before an output is claimed. Past that point the result is written
 * and reported under the local provider's name, which is what is_local_edit compares against.
 */
#include "pipeline/local_edit.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "core/env.hpp"
#include "core/output_names.hpp"
#include "core/paths.hpp"
#include "llm/providers.hpp"
#include "midi/loading.hpp"
#include "pipeline/classify.hpp"
#include "pipeline/request_frame.hpp"
#include "transform/clip_file.hpp"
#include "transform/grammar.hpp"

namespace pipeline {

namespace fs = std::filesystem;

// Only the value "0", after trimming, turns local edits off; "false" or an unset variable leaves
// them on.
bool local_edits_enabled() {
  return core::env_trimmed("QUAVIX_LOCAL_EDITS") != "0";
}

bool is_local_edit(const ProcessResult& result) {
  return result.provider == LOCAL_PROVIDER;
}

std::optional<ProcessResult> run_local_edit(const ProcessRequest& request) {
  if (!local_edits_enabled() || request.pending_question) return std::nullopt;
  if (request.forced_intent && *request.forced_intent != Intent::edit) return std::nullopt;
  if (looks_like_analysis_only_question(request.instructions)) return std::nullopt;
  const std::optional<std::vector<transform::ParsedStep>> parsed =
      transform::parse_instruction(request.instructions, request.pitch_naming);
  if (!parsed) return std::nullopt;

  // A missing or unsupported file fails on the usual path, with its message.
  const fs::path input_path = resolve_input_path(request.file_path);
  // With the error_code overload a failed file query yields false and declines, instead of
  // throwing.
  std::error_code missing;
  if (!fs::is_regular_file(input_path, missing)) return std::nullopt;
  try {
    midi::ensure_midi_input(input_path);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  // This read sits outside the try block, so an exception from it reaches the caller rather than
  // becoming a decline.
  const transform::SourceClip clip = transform::read_source_clip(input_path, request.pitch_naming);
  // Targets are resolved against the notes of this clip, so an instruction that parsed can still
  // be declined here.
  const std::optional<std::vector<transform::Step>> steps = transform::resolve_targets(*parsed, clip.payload);
  if (!steps) return std::nullopt;

  const transform::Applied applied = transform::apply(clip.payload, *steps, clip.frame);
  // Cancellation is checked before the output path is claimed and written.
  RequestFrame::check_cancel();

  core::OutputJob outputs;
  const fs::path output_path = transform::claim_edit_output(
      outputs, core::output_dirs().second,
      request.output_stem ? std::optional<std::string_view>(*request.output_stem) : std::nullopt, input_path);
  outputs.write_serialised(output_path,
                           [&] { transform::write_over_source(clip.file, applied.payload, output_path); });
  RequestFrame(request.on_progress)
      .progress(fmt::format("Applied locally: {} (no model call)", applied.what));

  ProcessResult result{.input_path = input_path.string(),
                       .intent = Intent::edit,
                       .selected_app = request.selected_app.program,
                       .provider = std::string(LOCAL_PROVIDER),
                       // No provider maps the level: the result reports it as asked.
                       .reasoning_level = std::string(llm::reasoning_level_name(request.reasoning_level))};
  result.feedback_outcome = Intent::edit;
  result.output_path = output_path.string();
  result.model = std::string(LOCAL_PROVIDER);
  result.edit_summary = applied.summary;
  return result;
}

}  // namespace pipeline
