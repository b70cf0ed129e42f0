/*
 * Replays recorded demo results in place of real runs, with log lines and randomized waits that
 * imitate a live job. make_demo_hooks builds a replay and a record_take hook for each of three
 * flows: process, collab and transcribe. A replay hook checks that the job input asks for a
 * replay, looks up an entry in the shared DemoCache and returns nothing on a miss; on a hit it
 * waits and lets the cache build the result. The record_take hooks apply the same eligibility
 * checks before they journal a finished run.
 */
#include "collab/demo_replay.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "llm/settings.hpp"
#include "pipeline/text.hpp"

namespace collab {

namespace {

using core::Json;

// Waits a random time drawn uniformly from [low, high] seconds (scaled); a
// canceled job stops waiting when `stop_on_cancel`.
void replay_wait(const jobs::JobContext& context, double low, double high, bool stop_on_cancel = true) {
  // One generator per thread, so jobs replaying at the same time need no lock around it.
  thread_local std::mt19937_64 random{std::random_device{}()};
  const double seconds = std::uniform_real_distribution<double>(low, high)(random) * demo_replay_time_scale();
  const auto until =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  // Sleeping in slices of at most 50 ms lets a cancellation end the wait early: a 120 ms wait
  // sleeps about 50, 50 and 20 ms and checks before each slice.
  while (!(stop_on_cancel && context.canceled())) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    const std::chrono::steady_clock::duration slice = std::chrono::milliseconds(50);
    std::this_thread::sleep_for(std::min(until - now, slice));
  }
}

bool asks_for_replay(const Json& input) {
  return input.value("demo_cache_replay", false) == true;
}

// An absent member and one that is not a string both read as empty text.
std::string text_member(const Json& input, const char* name) {
  const auto found = input.find(name);
  return found != input.end() && found->is_string() ? found->get<std::string>() : "";
}

// A forced intent rules out both replay and recording, since the cache lookup is given no intent
// to match; an explicit null counts as not forced.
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
  // Trimming serves only this blank check; the text is returned with its white space intact.
  if (core::trim(text).empty()) return std::nullopt;
  return text;
}

std::size_t text_length(const std::optional<std::string>& text) {
  return text ? pipeline::detail::utf8_length(*text) : 0;
}

// At scale 1 a "question" or an "edit" takes 3.5 to 5.4 seconds in all, and "both" 4.4 to 6.6.
// After a cancellation the remaining waits return at once, though the log lines are still
// appended.
Json replay_process(DemoCache& cache, const CacheEntry& entry, jobs::JobContext& context) {
  const bool proxy = llm::detail::is_proxy_mode();
  context.append_log(proxy ? "Classifying intent..." : "Classifying intent with gpt-5.4-mini...");
  replay_wait(context, 0.8, 1.4);
  context.append_log("Intent: " + entry.intent);
  if (entry.intent == "question" || entry.intent == "both") {
    context.append_log(proxy ? "Running semantic analysis..." : "Running semantic analysis with gpt-5.4...");
    replay_wait(context, 1.2, 2.0);
    context.append_log(
        fmt::format("Semantic response received ({} chars).", text_length(entry.assistant_text)));
  }
  if (entry.intent == "edit" || entry.intent == "both") {
    context.append_log(proxy ? "Running MIDI edit..." : "Running MIDI edit with gpt-5.4...");
    replay_wait(context, 1.4, 2.2);
    context.append_log(proxy ? "MIDI edit complete." : "MIDI edit complete. provider=openai model=gpt-5.4");
  }
  if (entry.intent == "question") replay_wait(context, 0.5, 1.0);
  if (entry.intent == "edit") replay_wait(context, 0.3, 0.8);
  replay_wait(context, 1.0, 1.0);
  // A canceled job is never marked; the frame drops whatever comes back.
  if (context.canceled()) return Json::object();
  return cache.prepare_result(entry, text_member(context.input(), "file_path"));
}

// An entry with MIDI takes 4.5 to 6.0 seconds at scale 1, one without 3.7 to 5.2.
Json replay_collab(DemoCache& cache, const CacheEntry& entry, jobs::JobContext& context) {
  context.append_log("Collab: thinking...");
  replay_wait(context, 1.5, 2.2);
  if (entry.midi_output_b64) {
    context.append_log("Collab: sketching a revision...");
    replay_wait(context, 2.0, 2.8);
  } else {
    replay_wait(context, 1.2, 2.0);
  }
  context.append_log(fmt::format("Collab: reply ready ({} chars).", text_length(entry.assistant_text)));
  replay_wait(context, 1.0, 1.0);
  // Leaving here keeps a canceled job from writing a MIDI file; the empty object still counts as a
  // replay, not as a miss.
  if (context.canceled()) return Json::object();
  return cache.prepare_collab_result(entry, text_member(context.input(), "file_path"));
}

}  // namespace

// Each hook holds its own shared_ptr copy, which keeps the cache alive as long as the hooks. When
// disabled or without a cache, the set is returned with no hook assigned.
DemoHookSet make_demo_hooks(std::shared_ptr<DemoCache> cache, bool enabled) {
  DemoHookSet hooks;
  if (!enabled || !cache) return hooks;

  hooks.process.replay = [cache](jobs::JobContext& context) -> std::optional<Json> {
    const Json& input = context.input();
    if (!process_eligible(input)) return std::nullopt;
    const std::string file_path = text_member(input, "file_path");
    auto entry = cache->get(text_member(input, "instructions"), std::filesystem::path(file_path));
    if (!entry) return std::nullopt;
    core::log_info("demo cache hit job_id={}", context.job_id());
    return replay_process(*cache, *entry, context);
  };
  hooks.process.record_take = [cache](jobs::JobContext& context, const Json& result) {
    const Json& input = context.input();
    if (!process_eligible(input)) return;
    cache->record_take("process", text_member(input, "instructions"), result,
                       std::filesystem::path(text_member(input, "file_path")));
  };

  hooks.collab.replay = [cache](jobs::JobContext& context) -> std::optional<Json> {
    const auto lookup = collab_lookup_text(context.input());
    if (!lookup) return std::nullopt;
    // No input path is passed, so the lookup has no clip to compare hashes with.
    auto entry = cache->get(*lookup, std::nullopt, COLLAB_NAMESPACE);
    if (!entry) return std::nullopt;
    core::log_info("demo cache: collab hit job_id={}", context.job_id());
    return replay_collab(*cache, *entry, context);
  };
  hooks.collab.record_take = [cache](jobs::JobContext& context, const Json& result) {
    // Journals the same text that replay looks up, so an entry curated from this take can match
    // the same turn later.
    if (const auto lookup = collab_lookup_text(context.input()))
      cache->record_take("collab", *lookup, result);
  };

  hooks.transcribe.replay = [cache](jobs::JobContext& context) -> std::optional<Json> {
    if (!asks_for_replay(context.input())) return std::nullopt;
    auto entry = cache->get_transcribe();
    if (!entry) return std::nullopt;
    core::log_info("demo cache: transcribe hit job_id={}", context.job_id());
    // The upload it stands for ignores cancellation, and so does its replay.
    replay_wait(context, 3.5, 4.5, false);
    // The builder throws when the MIDI cannot be decoded or written. Rethrowing after the log
    // keeps that failure distinct from a miss, which returns nothing.
    try {
      return cache->prepare_transcribe_result(*entry);
    } catch (...) {
      core::log_exception("demo cache: transcribe replay failed job_id={}", context.job_id());
      throw;
    }
  };
  hooks.transcribe.record_take = [cache](jobs::JobContext& context, const Json& result) {
    // The prompt is empty because transcription has a single entry under a fixed key.
    if (asks_for_replay(context.input())) cache->record_take("transcribe", "", result);
  };
  return hooks;
}

}  // namespace collab
