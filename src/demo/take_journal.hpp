// The take journal `demo_takes.jsonl`: one line per finished real run of an
// eligible request, appended by the service and read by curation, which may
// bless a take into the cache.
//
// A take is appended without reading the journal through: its id follows from
// the last readable take near the end (that take's id plus the lines after
// it), so the cost of a take does not grow with the journal.
//
// Threads: record_take may be called from any thread; one lock (and a file
// lock, for a second journal object or process on the same file) makes the
// numbering and the append of a take one step, so two takes never share an
// id and lines never interleave.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "audio/transcribe.hpp"
#include "collab/turn_result.hpp"
#include "core/json.hpp"
#include "demo/entry.hpp"
#include "pipeline/process_result.hpp"

namespace demo {

// The kinds of request the demo cache records and replays.
enum class DemoFlow { process, collab, transcribe };

// The longest journal line written or read back: far beyond any take a demo
// set holds (a few kilobytes of Base64 MIDI), so a take over it is refused
// with a warning and an earlier line over it is never read into memory.
inline constexpr std::size_t MAX_TAKE_LINE_BYTES = 16u * 1024 * 1024;

// "process", "collab" or "transcribe": the flow's name in the journal.
std::string_view flow_name(DemoFlow flow);

class TakeJournal {
 public:
  // Uses the journal file in `directory`.
  explicit TakeJournal(const std::filesystem::path& directory);
  TakeJournal(const TakeJournal&) = delete;
  TakeJournal& operator=(const TakeJournal&) = delete;

  // Append a finished real run as a take of its flow (process, collab,
  // transcribe); failures are logged, never thrown.
  void record_take(std::string_view instructions, const pipeline::ProcessResult& result,
                   const std::optional<std::filesystem::path>& input_path = std::nullopt);
  void record_take(std::string_view lookup_text, const collab::CollabTurnResult& result);
  void record_take(const audio::TranscriptionResult& result);

  const std::filesystem::path& path() const { return journal_path_; }

 private:
  // Appends the entry `build` returns, if any, as a take of `flow`.
  void record(DemoFlow flow, std::string_view prompt,
              const std::function<std::optional<CacheEntry>()>& build);
  // Appends one take line; throws std::system_error when it cannot.
  long long append_locked(DemoFlow flow, std::string_view prompt, const core::Json& entry);

  std::filesystem::path journal_path_;
  std::mutex mutex_;
};

}  // namespace demo
