#include "demo/take_journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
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

// How far back from the end a readable take is looked for before the lines
// are counted through instead, and the piece read at a time.
constexpr std::uintmax_t TAIL_SCAN_BYTES = 4 * std::uintmax_t{MAX_TAKE_LINE_BYTES};
constexpr std::size_t CHUNK_BYTES = 64 * 1024;
// A larger id is not taken for one this journal wrote (a hand-edited line).
constexpr long long MAX_TAKE_ID = 1'000'000'000'000'000;

// What the next take needs to know of the journal.
struct JournalTail {
  long long next_id = 1;
  bool open_last_line = false;  // the last line has no line feed (cut short)
};

// Reads `size` bytes at `offset` into `into`; throws when it cannot.
void read_exactly(int fd, char* into, std::size_t size, std::uintmax_t offset, const fs::path& path) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, into, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    if (got == 0) throw std::runtime_error(path.string() + " shrank while it was read");
    into += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uintmax_t>(got);
  }
}

// Returns the take_id of a take's line, or nothing when the line is no take.
std::optional<long long> take_id_of(std::string_view line) {
  const auto take = core::parse_json(line);
  if (!take || !take->is_object()) return std::nullopt;
  const auto id = take->find("take_id");
  if (id == take->end() || !id->is_number_integer()) return std::nullopt;
  const long long value = id->is_number_unsigned() ? static_cast<long long>(std::min<unsigned long long>(
                                                         id->get<unsigned long long>(), MAX_TAKE_ID + 1))
                                                   : id->get<long long>();
  if (value < 1 || value > MAX_TAKE_ID) return std::nullopt;
  return value;
}

// Counts every line of the journal, a chunk at a time.
long long count_lines(int fd, std::uintmax_t size, const fs::path& path, std::string& chunk) {
  long long lines = 0;
  for (std::uintmax_t at = 0; at < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uintmax_t>(chunk.size(), size - at));
    read_exactly(fd, chunk.data(), n, at, path);
    lines += std::count(chunk.data(), chunk.data() + n, '\n');
    at += n;
  }
  return lines;
}

// Reads the journal from its end back to the last line that is a take: the
// next id is that take's id plus the number of lines after it, plus one,
// which is the number of lines plus one for any journal numbered this way.
// Blank, broken and over-long lines are stepped over; with no take in the
// last TAIL_SCAN_BYTES the lines are counted through, in constant memory.
JournalTail read_tail(int fd, std::uintmax_t size, const fs::path& path) {
  JournalTail tail;
  if (size == 0) return tail;
  char last = 0;
  read_exactly(fd, &last, 1, size - 1, path);
  tail.open_last_line = last != '\n';
  std::string chunk(CHUNK_BYTES, '\0');
  std::string line;
  std::uintmax_t scanned = 0;
  long long lines_after = 0;
  // The end of the current line's text (its line feed, or the file's end).
  std::uintmax_t line_end = tail.open_last_line ? size : size - 1;
  for (;;) {
    std::uintmax_t line_start = 0;
    for (std::uintmax_t at = line_end; at > 0;) {
      if (scanned > TAIL_SCAN_BYTES) {
        tail.next_id = count_lines(fd, size, path, chunk) + (tail.open_last_line ? 1 : 0) + 1;
        return tail;
      }
      const auto n = static_cast<std::size_t>(std::min<std::uintmax_t>(CHUNK_BYTES, at));
      read_exactly(fd, chunk.data(), n, at - n, path);
      scanned += n;
      if (const void* feed = ::memrchr(chunk.data(), '\n', n)) {
        line_start = at - n + static_cast<std::uintmax_t>(static_cast<const char*>(feed) - chunk.data()) + 1;
        break;
      }
      at -= n;
    }
    if (line_end - line_start <= MAX_TAKE_LINE_BYTES) {
      line.resize(static_cast<std::size_t>(line_end - line_start));
      read_exactly(fd, line.data(), line.size(), line_start, path);
      if (const auto id = take_id_of(line)) {
        tail.next_id = *id + lines_after + 1;
        return tail;
      }
    }
    ++lines_after;
    if (line_start == 0) {
      tail.next_id = lines_after + 1;
      return tail;
    }
    line_end = line_start - 1;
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

void TakeJournal::record_take(std::string_view instructions, const pipeline::ProcessResult& result,
                              const std::optional<fs::path>& input_path) {
  record(DemoFlow::process, instructions,
         [&] { return build_process_entry(instructions, result, input_path); });
}

void TakeJournal::record_take(std::string_view lookup_text, const collab::CollabTurnResult& result) {
  record(DemoFlow::collab, lookup_text, [&] { return build_collab_entry(lookup_text, result); });
}

void TakeJournal::record_take(const audio::TranscriptionResult& result) {
  record(DemoFlow::transcribe, "", [&] { return build_transcribe_entry(result); });
}

void TakeJournal::record(DemoFlow flow, std::string_view prompt,
                         const std::function<std::optional<CacheEntry>()>& build) {
  try {
    const std::optional<CacheEntry> entry = build();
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
  // Non-blocking, so a FIFO in the journal's place is refused below instead
  // of waited on.
  core::UniqueFd fd(
      ::open(journal_path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
  if (!fd.valid())
    throw std::system_error(errno, std::generic_category(), "cannot open " + journal_path_.string());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read " + journal_path_.string());
  if (!S_ISREG(info.st_mode)) throw std::runtime_error(journal_path_.string() + " is not a regular file");
  // Another journal on the same file, in this process or another, waits here.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // A file system without locks still has this object's lock.
    if (errno == ENOLCK || errno == EOPNOTSUPP) break;
    throw std::system_error(errno, std::generic_category(), "cannot lock " + journal_path_.string());
  }
  if (::fstat(fd.get(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read " + journal_path_.string());
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  const JournalTail tail = read_tail(fd.get(), size, journal_path_);
  const Json take = {{"take_id", tail.next_id},
                     {"flow", flow_name(flow)},
                     {"prompt", prompt},
                     {"recorded_at", core::utc_now_iso()},
                     {"entry", entry}};
  const std::string text = core::spaced_json(take);
  if (text.size() > MAX_TAKE_LINE_BYTES)
    throw std::runtime_error(
        fmt::format("a take of {} bytes is longer than the {} bytes a line of {} may hold", text.size(),
                    MAX_TAKE_LINE_BYTES, journal_path_.string()));
  // A last line cut short by an earlier crash is closed first, so the new
  // take stands on a line of its own.
  const std::string line = (tail.open_last_line ? "\n" : "") + text + "\n";
  for (std::size_t written = 0; written < line.size();) {
    const ssize_t wrote = ::write(fd.get(), line.data() + written, line.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      const int error = wrote < 0 ? errno : ENOSPC;
      // Never leave half a line behind.
      const int truncated = ::ftruncate(fd.get(), static_cast<off_t>(size));
      static_cast<void>(truncated);
      throw std::system_error(error, std::generic_category(), "cannot append to " + journal_path_.string());
    }
    written += static_cast<std::size_t>(wrote);
  }
  return tail.next_id;
}

}  // namespace demo
