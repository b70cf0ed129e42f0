// POST /ai/openai/process and POST /ai/openai/edit-midi: validate an edit and
// process request, start an "openai_process" or "openai_edit_midi" job and
// answer with its id; the pipeline runs on a worker and its progress lines
// become the job's "log" events.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "http/router.hpp"
#include "jobs/job_route.hpp"
#include "llm/client.hpp"
#include "midi/quantize_policy.hpp"
#include "pipeline/orchestrator.hpp"

namespace prefs {
class HotkeySettingsStore;
}

namespace pipeline {

// Bounds of the AI request bodies beyond the declared ones, so that one
// request cannot hold the service's memory: paths as long as a file system
// allows, texts far beyond any prompt.
inline constexpr std::size_t REQUEST_MAX_PATH_CHARS = 4096;
inline constexpr std::size_t REQUEST_MAX_TEXT_CHARS = 100000;
inline constexpr std::size_t REQUEST_MAX_CONTEXT_PATHS = 64;

// Mounts both endpoints. Process jobs pass the demo cache's replay and take
// points in `demo_hooks`; every model call goes through `client`; the stages
// read the catalogs of `skills`; each job takes the selected DAW from the
// shared settings store `settings_store`. All of them outlive the router.
void mount_ai_routes(http::Router& router, jobs::JobRunner& runner,
                     const jobs::DemoHooks<ProcessResult>& demo_hooks, llm::LlmClient& client,
                     SkillCatalogs skills, const prefs::HotkeySettingsStore& settings_store);

// The DAW a request is for, with its label: `override_id` (a process body's
// `selected_app_override`; edits take none) when given, else the program
// `settings` has selected now (as loaded or changed since, never a new read
// of the file); none without either.
SelectedApp selected_app_for(const std::optional<std::string>& override_id,
                             const prefs::HotkeySettingsStore* settings);

// The model of one conversation turn ({role: "user"|"assistant", text}),
// shared by every endpoint that takes a conversation.
http::ModelPtr conversation_turn_model();

// The turns of a validated `conversation_context` list.
Conversation conversation_from_json(const core::Json& turns);

// The pipeline request a validated body (the job's input) describes; the
// selected DAW (selected_app_for), the log sink and cancel test are the
// caller's.
ProcessRequest process_request_from_body(const core::Json& body);

// `requested_reasoning_level` when given, else `reasoning_level`.
llm::ReasoningLevel effective_reasoning_level(const core::Json& body);

// The body's `quantize_policy`; `snap_to_grid` when it gives none.
midi::QuantizePolicy quantize_policy_from_body(const core::Json& body);

// The text items of a validated list (anything else: empty).
std::vector<std::string> text_list(const core::Json& value);

}  // namespace pipeline
