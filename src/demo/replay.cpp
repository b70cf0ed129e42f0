/*
 * Answers a job from the demo cache in the guise of a live run, and journals real results for
 * later. For each job kind it builds a pair of callbacks that put the same eligibility test to the
 * job's input. The replay callback looks up an entry, drops one whose MIDI does not read back,
 * logs progress lines between waits and returns the JSON built by the prepare functions; a nothing
 * from it means there is no replay. The recording callback hands the real result to the journal.
 * The callbacks hold shared pointers, so cache and journal live as long as the hooks.
 */
#include "demo/replay.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "demo/replay_results.hpp"
#include "demo/settings.hpp"
#include "llm/providers.hpp"
#include "llm/settings.hpp"
#include "pipeline/local_edit.hpp"
#include "pipeline/progress_lines.hpp"
#include "pipeline/values.hpp"

namespace demo {

namespace {

using core::Json;

// The collab turn's own lines that its replay shows.
constexpr std::string_view COLLAB_THINKING_LINE = "Collab: thinking...";
constexpr std::string_view COLLAB_SKETCHING_LINE = "Collab: sketching a revision...";

// Waits a random time drawn uniformly from [low, high] seconds (scaled); a
// canceled job stops waiting when `stop_on_cancel`.
void replay_wait(const jobs::JobContext& context, double low, double high, bool stop_on_cancel = true) {
  // One generator per thread, seeded on its first use, lets jobs on different workers draw without
  // a lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  // The scale stretches the drawn time: 0.8 to 1.4 seconds at scale 0.5 become 0.4 to 0.7. At
  // scale 0 the loop below ends at its first look at the clock.
  const double seconds = std::uniform_real_distribution<double>(low, high)(random) * demo_replay_time_scale();
  // A fixed deadline keeps slices that oversleep from adding up, and the steady clock ignores
  // changes of the system time.
  const auto until =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  // Cancellation is looked at before each slice, so a canceled job leaves within about 50 ms
  // instead of sitting out the whole wait.
  while (!(stop_on_cancel && context.canceled())) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    const std::chrono::steady_clock::duration slice = std::chrono::milliseconds(50);
    // The last slice shrinks to what is left: with 30 ms to go it sleeps 30, not 50.
    std::this_thread::sleep_for(std::min(until - now, slice));
  }
}

bool asks_for_replay(const Json& input) {
  return input.value("demo_cache_replay", false) == true;
}

// A missing member and one that is not a string both read as empty text, so callers have one case
// to handle.
std::string text_member(const Json& input, const char* name) {
  const auto found = input.find(name);
  return found != input.end() && found->is_string() ? found->get<std::string>() : "";
}

// An absent and a null `forced_intent` count alike as not forced. Any other value rules the
// request out, both for lookup and for recording: the cache is given just the text and the clip,
// which would not tell a forced run from a free one.
bool process_eligible(const Json& input) {
  const auto forced = input.find("forced_intent");
  return asks_for_replay(input) && (forced == input.end() || forced->is_null());
}

// The collab lookup text, or nothing when the turn is not eligible.
std::optional<std::string> collab_lookup_text(const Json& input) {
  if (!asks_for_replay(input)) return std::nullopt;
  const std::string kind = text_member(input, "turn_kind");
  if (kind != "chat" && kind != "manual_edit") return std::nullopt;
  std::string text = text_member(input, kind == "manual_edit" ? "manual_edit_note" : "instructions");
  // Trimming serves the blank test alone; the text goes on as it was sent, and lookup and
  // recording both use that same form.
  if (core::trim(text).empty()) return std::nullopt;
  return text;
}

std::size_t text_length(const std::optional<std::string>& text) {
  return text ? core::utf8_length(*text) : 0;
}

// Passes the entry on when its MIDI can be replayed; otherwise logs why not,
// so that the request runs for real, and returns nothing.
std::optional<CacheEntry> replayable(std::optional<CacheEntry> entry, const jobs::JobContext& context) {
  if (!entry) return std::nullopt;
  // This runs before the first progress line, so a request that falls back to a real run has shown
  // nothing of a replay.
  if (const auto fault = unreadable_midi(*entry)) {
    core::log_warning(
        "demo cache: entry {} holds MIDI that does not read back ({}) \u2014 running for real job_id={}",
        core::text_literal(entry->prompt_key), *fault, context.job_id());
    return std::nullopt;
  }
  return entry;
}

// Shows the real run's lines: the models of an OpenAI run, or none in proxy mode.
void show_process_run(const CacheEntry& entry, jobs::JobContext& context) {
  const bool proxy = llm::is_proxy_mode();
  context.append_log(pipeline::classifying_line(proxy, "intent"));
  replay_wait(context, 0.8, 1.4);
  // The stored text is shown even when it does not parse as an intent. Such an entry then waits
  // only for the first and the last pause, 1.8 to 2.4 seconds at scale 1.
  context.append_log(pipeline::intent_line(entry.intent));
  // The stored text, parsed once: a text that names no intent runs no stage.
  const std::optional<pipeline::Intent> intent = pipeline::parse_intent(entry.intent);
  if (intent && pipeline::runs_semantic_stage(*intent)) {
    context.append_log(pipeline::stage_line(pipeline::SEMANTIC_STAGE_LINE, proxy,
                                            llm::DEV_OPENAI_MODEL_SEMANTIC, std::nullopt));
    replay_wait(context, 1.2, 2.0);
    context.append_log(pipeline::semantic_received_line(text_length(entry.assistant_text)));
  }
  if (intent && pipeline::runs_edit_stage(*intent)) {
    context.append_log(
        pipeline::stage_line(pipeline::EDIT_STAGE_LINE, proxy, llm::DEV_OPENAI_MODEL_MIDI, std::nullopt));
    replay_wait(context, 1.4, 2.2);
    context.append_log(pipeline::edit_complete_line(proxy, llm::provider_name(llm::LlmProvider::openai),
                                                    llm::DEV_OPENAI_MODEL_MIDI));
  }
  // An empty `intent` equals neither value, so an unknown text gets no extra pause here.
  if (intent == pipeline::Intent::question) replay_wait(context, 0.5, 1.0);
  if (intent == pipeline::Intent::edit) replay_wait(context, 0.3, 0.8);
  replay_wait(context, 1.0, 1.0);
}

// The cancel check stands between the lines and prepare_result, so a job canceled while its lines
// run writes no MIDI files.
Json replay_process(const CacheEntry& entry, jobs::JobContext& context) {
  show_process_run(entry, context);
  // A canceled job is never marked; the frame drops whatever comes back.
  if (context.canceled()) return Json::object();
  return prepare_result(entry, text_member(context.input(), "file_path"));
}

Json replay_collab(const CacheEntry& entry, jobs::JobContext& context) {
  context.append_log(std::string(COLLAB_THINKING_LINE));
  replay_wait(context, 1.5, 2.2);
  // A stored draft decides which run is shown. At scale 1 the waits add up to 4.5 to 6.0 seconds
  // with a draft and 3.7 to 5.2 without.
  if (entry.midi_output_b64) {
    context.append_log(std::string(COLLAB_SKETCHING_LINE));
    replay_wait(context, 2.0, 2.8);
  } else {
    replay_wait(context, 1.2, 2.0);
  }
  context.append_log(fmt::format("Collab: reply ready ({} chars).", text_length(entry.assistant_text)));
  replay_wait(context, 1.0, 1.0);
  if (context.canceled()) return Json::object();
  return prepare_collab_result(entry, text_member(context.input(), "file_path"));
}

Json replay_transcribe(const CacheEntry& entry, jobs::JobContext& context) {
  // The upload it stands for ignores cancellation, and so does its replay.
  replay_wait(context, 3.5, 4.5, false);
  // prepare_transcribe_result lets a failed write out, unlike the other two builders. It is caught
  // here just to log it with the job id; the same exception then goes on to the caller.
  try {
    return prepare_transcribe_result(entry);
  } catch (...) {
    core::log_exception("demo cache: transcribe replay failed job_id={}", context.job_id());
    throw;
  }
}

jobs::DemoHooks<pipeline::ProcessResult> process_hooks(std::shared_ptr<DemoCache> cache,
                                                       std::shared_ptr<TakeJournal> journal) {
  jobs::DemoHooks<pipeline::ProcessResult> hooks;
  hooks.replay = [cache](jobs::JobContext& context) -> std::optional<Json> {
    const Json& input = context.input();
    if (!process_eligible(input)) return std::nullopt;
    const std::string file_path = text_member(input, "file_path");
    const auto entry =
        replayable(cache->get(text_member(input, "instructions"), std::filesystem::path(file_path)), context);
    if (!entry) return std::nullopt;
    // Logged after the MIDI check, so an entry that was found but refused does not show up as a
    // hit.
    core::log_info("demo cache hit job_id={}", context.job_id());
    return replay_process(*entry, context);
  };
  hooks.record_take = [journal](jobs::JobContext& context, const pipeline::ProcessResult& result) {
    const Json& input = context.input();
    // A local edit is no model's answer: the journal keeps model runs.
    if (!process_eligible(input) || pipeline::is_local_edit(result)) return;
    // Text and path come from the same input members as in the lookup above, so a take describes
    // the request the way a later replay will search for it.
    journal->record_take(text_member(input, "instructions"), result,
                         std::filesystem::path(text_member(input, "file_path")));
  };
  return hooks;
}

jobs::DemoHooks<collab::CollabTurnResult> collab_hooks(std::shared_ptr<DemoCache> cache,
                                                       std::shared_ptr<TakeJournal> journal) {
  jobs::DemoHooks<collab::CollabTurnResult> hooks;
  hooks.replay = [cache](jobs::JobContext& context) -> std::optional<Json> {
    const auto lookup = collab_lookup_text(context.input());
    if (!lookup) return std::nullopt;
    // No clip is passed here: a collab turn is looked up by its text within its own namespace.
    const auto entry = replayable(cache->get(*lookup, std::nullopt, COLLAB_NAMESPACE), context);
    if (!entry) return std::nullopt;
    core::log_info("demo cache: collab hit job_id={}", context.job_id());
    return replay_collab(*entry, context);
  };
  hooks.record_take = [journal](jobs::JobContext& context, const collab::CollabTurnResult& result) {
    if (const auto lookup = collab_lookup_text(context.input())) journal->record_take(*lookup, result);
  };
  return hooks;
}

jobs::DemoHooks<audio::TranscriptionResult> transcribe_hooks(std::shared_ptr<DemoCache> cache,
                                                             std::shared_ptr<TakeJournal> journal) {
  jobs::DemoHooks<audio::TranscriptionResult> hooks;
  hooks.replay = [cache](jobs::JobContext& context) -> std::optional<Json> {
    if (!asks_for_replay(context.input())) return std::nullopt;
    // The lookup takes nothing from the request, so the uploaded audio has no say in which entry
    // is replayed.
    const auto entry = replayable(cache->get_transcribe(), context);
    if (!entry) return std::nullopt;
    core::log_info("demo cache: transcribe hit job_id={}", context.job_id());
    return replay_transcribe(*entry, context);
  };
  hooks.record_take = [journal](jobs::JobContext& context, const audio::TranscriptionResult& result) {
    if (asks_for_replay(context.input())) journal->record_take(result);
  };
  return hooks;
}

}  // namespace

DemoHookSet make_demo_hooks(std::shared_ptr<DemoCache> cache, std::shared_ptr<TakeJournal> journal,
                            bool enabled) {
  // One missing pointer empties all three pairs, because the callbacks use the cache and the
  // journal without checking them.
  if (!enabled || !cache || !journal) return {};
  return {.process = process_hooks(cache, journal),
          .collab = collab_hooks(cache, journal),
          .transcribe = transcribe_hooks(cache, journal)};
}

}  // namespace demo
