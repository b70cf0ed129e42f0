// Exact edits without a model. A process or edit request whose instruction
// names exact operations ("transpose up a fifth", "quantize to 1/16 at 50 %")
// is done here, before the classifier: one progress line "Applied locally:
// {what} (no model call)", the output written under the request's usual
// name, and the usual result with `provider` "local". No model call, no call
// budget, no telemetry row. Requests with a pending question, an intent
// forced to anything but "edit", or an instruction the grammar does not
// take whole go the usual way, as does every request when
// QUAVIX_LOCAL_EDITS is "0".
#pragma once

#include <optional>
#include <string_view>

#include "pipeline/orchestrator.hpp"
#include "pipeline/process_result.hpp"

namespace pipeline {

// The `provider` (and `model`) of a local edit's result.
inline constexpr std::string_view LOCAL_PROVIDER = "local";

// False when QUAVIX_LOCAL_EDITS is "0" (read at every request).
bool local_edits_enabled();

// Runs `request` as a local edit when it is one; nothing when it must go the
// usual way. Throws the failures of reading the clip, transform::TransformError
// for an operation the clip cannot take (a pitch beyond the MIDI range) and
// core::CancelledError when the job was cancelled before the write.
std::optional<ProcessResult> run_local_edit(const ProcessRequest& request);

// Returns true when `result` came from a local edit.
bool is_local_edit(const ProcessResult& result);

}  // namespace pipeline
