// Measures what one demo take and one cache load cost in memory: each runs in
// a child process of its own, and the parent reports the child's peak resident
// memory (wait4's ru_maxrss) and wall time against a child that only starts.
//
// Usage: take_bench [SCRATCH_DIR]
//   take journals of 300 MB of ordinary takes and of a 300 MB journal holding
//   one 100 MB line, and a 60 MB cache file, are written under SCRATCH_DIR
//   (default: a fresh folder in /tmp, removed at the end).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "demo/demo_cache.hpp"
#include "demo/take_journal.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::Json;

constexpr std::size_t MB = 1000 * 1000;

struct Outcome {
  long peak_kib = 0;
  double wall = 0;
  int status = -1;
};

// Runs this program again with `mode` on `directory` and measures it.
Outcome run_child(const std::string& self, const std::string& mode, const fs::path& directory) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const std::string dir = directory.string();
    ::execl(self.c_str(), self.c_str(), mode.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Outcome outcome;
  outcome.wall = std::chrono::duration<double>(Clock::now() - start).count();
  outcome.peak_kib = usage.ru_maxrss;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// A take line as the service writes it: a process edit with a 2 KB clip.
std::string take_line(long long take_id) {
  const Json entry = {{"prompt_key", "make the riff brighter"},
                      {"intent", "edit"},
                      {"assistant_text", nullptr},
                      {"edit_summary", "Raised the riff an octave and brightened the velocities."},
                      {"midi_output_b64", core::base64_encode(std::string(2048, 'M'))},
                      {"input_midi_hash", "0123456789abcdef"},
                      {"created_at", "2026-12-01T12:00:00.000000+00:00"},
                      {"track_creation_request", nullptr},
                      {"track_creations", nullptr},
                      {"extra", nullptr},
                      {"trigger_substrings", nullptr}};
  const Json take = {{"take_id", take_id},
                     {"flow", "process"},
                     {"prompt", "Make the riff brighter"},
                     {"recorded_at", "2026-12-01T12:00:00.000000+00:00"},
                     {"entry", entry}};
  return core::spaced_json(take) + "\n";
}

// Writes a journal of about `bytes` of takes; with `long_line` bytes > 0 the
// middle line is that long (one broken take of filler).
void write_journal(const fs::path& path, std::size_t bytes, std::size_t long_line) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  long long lines = 0;
  std::size_t written = 0;
  bool long_written = long_line == 0;
  while (written < bytes) {
    if (!long_written && written >= (bytes - long_line) / 2) {
      const std::string filler(long_line - 1, 'x');
      out << filler << '\n';
      written += long_line;
      long_written = true;
    } else {
      const std::string line = take_line(lines + 1);
      out << line;
      written += line.size();
    }
    ++lines;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Writes a cache file of about `bytes`: entries with 3 MB of Base64 MIDI each.
void write_cache(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  Json entries = Json::object();
  const std::string midi = core::base64_encode(std::string(3 * MB * 3 / 4, 'M'));
  std::size_t count = 0;
  for (std::size_t size = 0; size < bytes; size += midi.size(), ++count) {
    const std::string key = "make variation " + std::to_string(count);
    entries[key] = {{"prompt_key", key},
                    {"intent", "edit"},
                    {"assistant_text", nullptr},
                    {"edit_summary", "summary"},
                    {"midi_output_b64", midi},
                    {"input_midi_hash", nullptr},
                    {"created_at", "2026-12-01T12:00:00.000000+00:00"}};
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << Json{{"version", 1}, {"entries", entries}}.dump(2);
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The last line's take_id, or -1.
long long last_take_id(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(-1, std::ios::end);
  std::streamoff back = 1;
  char c = 0;
  while (back < 65536 && in.seekg(-1 - back, std::ios::end) && in.get(c) && c != '\n')
    ++back;
  std::string line;
  std::getline(in, line);
  const auto take = core::parse_json(line);
  return take && take->is_object() ? take->value("take_id", -1LL) : -1;
}

void report(const char* what, const Outcome& outcome, const Outcome& idle) {
  std::printf("%-52s peak %7.1f MiB (+%6.1f over start-up)  wall %6.3f s  exit %d\n", what,
              static_cast<double>(outcome.peak_kib) / 1024,
              static_cast<double>(outcome.peak_kib - idle.peak_kib) / 1024, outcome.wall, outcome.status);
}

int child(const std::string& mode, const fs::path& directory) {
  if (mode == "--write") {
    write_journal(directory / "plain" / "src" / "demo_takes.jsonl", 300 * MB, 0);
    write_journal(directory / "long_line" / "src" / "demo_takes.jsonl", 300 * MB, 100 * MB);
    write_cache(directory / "cache" / "src" / "demo_cache.json", 60 * MB);
    return 0;
  }
  if (mode == "--idle") {
    demo::TakeJournal journal(directory);
    return 0;
  }
  if (mode == "--take") {
    demo::TakeJournal journal(directory);
    journal.record_take("Make the riff brighter",
                        collab::CollabTurnResult{.apply_draft = true, .assistant_text = "Brighter now."});
    return 0;
  }
  if (mode == "--load") {
    demo::DemoCache cache(directory);
    return cache.get("make variation 0") ? 0 : 1;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && argv[1][0] == '-') return child(argv[1], argv[2]);
  const std::string self = fs::canonical("/proc/self/exe").string();
  const bool own_scratch = argc < 2;
  const fs::path scratch =
      own_scratch ? fs::path(::mkdtemp(std::string("/tmp/take_bench_XXXXXX").data())) : fs::path(argv[1]);
  try {
    const fs::path plain = scratch / "plain" / "src";
    const fs::path long_line = scratch / "long_line" / "src";
    const fs::path cache = scratch / "cache" / "src";
    // Written by a child, so the children measured below start from a small parent.
    if (run_child(self, "--write", scratch).status != 0) throw std::runtime_error("cannot write the inputs");
    const long long plain_lines = last_take_id(plain / "demo_takes.jsonl");
    const long long long_lines = last_take_id(long_line / "demo_takes.jsonl");

    const Outcome idle = run_child(self, "--idle", plain);
    report("start-up only", idle, idle);
    const Outcome take = run_child(self, "--take", plain);
    report("one take at a 300 MB journal", take, idle);
    std::printf("  last take before: %lld; the new take: %lld\n", plain_lines,
                last_take_id(plain / "demo_takes.jsonl"));
    const Outcome take_long = run_child(self, "--take", long_line);
    report("one take at a 300 MB journal with a 100 MB line", take_long, idle);
    std::printf("  last take before: %lld; the new take: %lld\n", long_lines,
                last_take_id(long_line / "demo_takes.jsonl"));
    const Outcome load = run_child(self, "--load", cache);
    report("loading a 60 MB cache file (20 entries of 3 MB)", load, idle);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "take_bench: %s\n", failure.what());
    if (own_scratch) fs::remove_all(scratch);
    return 1;
  }
  if (own_scratch) fs::remove_all(scratch);
  return 0;
}
