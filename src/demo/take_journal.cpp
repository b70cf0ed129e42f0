/*
 * Turns a finished run's result into a cache entry and appends it to the journal as one JSON line
 * with an id, the prompt and a time. The id comes from counting the lines already in the file, not
 * from a counter in memory, so numbering carries on after a restart. That makes reading, counting
 * and writing one unit, which has to run under the lock.
 */
#include "demo/take_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/logging.hpp"
#include "core/time.hpp"
#include "core/unique_fd.hpp"
#include "demo/entry.hpp"
#include "demo/entry_builders.hpp"

namespace demo {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Builds the entry of a flow's result; nothing when there is nothing to store.
std::optional<CacheEntry> entry_for_flow(DemoFlow flow, std::string_view prompt, const Json& result,
                                         const std::optional<fs::path>& input_path) {
  // With no default label, a compiler can warn when a new flow has no case here. Process leaves
  // the switch for the return below and is the only flow that uses the clip path.
  switch (flow) {
    case DemoFlow::collab:
      return build_collab_entry(prompt, result);
    case DemoFlow::transcribe:
      return build_transcribe_entry(result);
    case DemoFlow::process:
      break;
  }
  return build_process_entry(prompt, result, input_path);
}

// Reads the whole open file from its start.
std::string read_all(int fd, const fs::path& path) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    // The offset is the number of bytes read so far, so reading starts at 0 wherever the
    // descriptor stands. After an interrupted call nothing was appended, and the retry asks for
    // the same offset.
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::string_view flow_name(DemoFlow flow) {
  switch (flow) {
    case DemoFlow::collab:
      return "collab";
    case DemoFlow::transcribe:
      return "transcribe";
    case DemoFlow::process:
      break;
  }
  return "process";
}

TakeJournal::TakeJournal(const fs::path& directory) : journal_path_(directory / DEMO_TAKES_FILE_NAME) {}

void TakeJournal::record_take(DemoFlow flow, std::string_view prompt, const Json& result,
                              const std::optional<fs::path>& input_path) {
  try {
    // Built before the lock is taken, so this work does not hold up appends from other threads.
    const std::optional<CacheEntry> entry = entry_for_flow(flow, prompt, result, input_path);
    if (!entry) return;
    std::lock_guard lock(mutex_);
    const long long take_id = append_locked(flow, prompt, entry->to_json());
    core::log_info("demo takes: recorded take {} (flow={})", take_id, flow_name(flow));
  } catch (const std::exception& failure) {
    core::log_warning("demo takes: failed to record take: {}", failure.what());
  }
}

long long TakeJournal::append_locked(DemoFlow flow, std::string_view prompt, const Json& entry) {
  fs::create_directories(journal_path_.parent_path());
  // Opened for reading as well, because the same descriptor supplies the lines to count; O_APPEND
  // puts the write at the end of the file.
  core::UniqueFd fd(::open(journal_path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid())
    throw std::system_error(errno, std::generic_category(), "cannot open " + journal_path_.string());
  const std::string existing = read_all(fd.get(), journal_path_);
  long long lines = std::count(existing.begin(), existing.end(), '\n');
  const bool open_last_line = !existing.empty() && existing.back() != '\n';
  // An unfinished last line uses up a number too: three complete lines give id 4, three and an
  // open fourth give id 5, and an empty file gives id 1.
  if (open_last_line) ++lines;
  const long long take_id = lines + 1;
  const Json take = {{"take_id", take_id},
                     {"flow", flow_name(flow)},
                     {"prompt", prompt},
                     {"recorded_at", core::utc_now_iso()},
                     {"entry", entry}};
  // A last line cut short by an earlier crash is closed first, so the new
  // take stands on a line of its own.
  const std::string line = (open_last_line ? "\n" : "") + core::spaced_json(take) + "\n";
  const ssize_t wrote = ::write(fd.get(), line.data(), line.size());
  if (wrote != static_cast<ssize_t>(line.size())) {
    // A short write sets no errno, so a full disk is reported in its place. The value is saved now
    // because ftruncate may change errno.
    const int error = wrote < 0 ? errno : ENOSPC;
    // Never leave half a line behind.
    const int truncated = ::ftruncate(fd.get(), static_cast<off_t>(existing.size()));
    // A failed truncation is ignored: the half line it leaves is what the next append closes with
    // a newline.
    static_cast<void>(truncated);
    throw std::system_error(error, std::generic_category(), "cannot append to " + journal_path_.string());
  }
  return take_id;
}

}  // namespace demo
