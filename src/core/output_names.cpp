#include "core/output_names.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace core {
namespace {

// A folder's path text as every job spells it, whatever the caller passed.
std::string folder_key(const fs::path& directory) {
  std::error_code error;
  const fs::path absolute = fs::absolute(directory, error);
  std::string key = (error ? directory : absolute).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/')
    key.pop_back();
  return key;
}

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

std::string stem_key(const fs::path& directory, const std::string& stem) {
  return folder_key(directory) + '/' + ascii_lower(stem);
}

struct Claim {
  std::string key;
  std::uint64_t job = 0;
  std::optional<std::uint64_t> finished;  // tick at which its job ended
};

struct PathLock {
  std::mutex mutex;
  int users = 0;
};

// The process-wide register of jobs and their stems. Ticks order job starts
// and ends; a claim stays until no running job started before it ended.
struct Register {
  std::mutex mutex;
  std::uint64_t clock = 0;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::uint64_t> started;  // running job -> tick of its start
  std::vector<Claim> claims;
  std::map<std::string, PathLock> path_locks;  // nodes stay put while in use

  // Whether a job other than `job` that overlaps it holds `key`.
  bool held_by_other(const std::string& key, std::uint64_t job) const {
    const std::uint64_t start = started.at(job);
    return std::any_of(claims.begin(), claims.end(), [&](const Claim& claim) {
      return claim.key == key && claim.job != job && (!claim.finished || *claim.finished > start);
    });
  }

  void hold(const std::string& key, std::uint64_t job) {
    const bool held = std::any_of(claims.begin(), claims.end(),
                                  [&](const Claim& claim) { return claim.key == key && claim.job == job; });
    if (!held) claims.push_back({key, job, std::nullopt});
  }

  void finish(std::uint64_t job) {
    const std::uint64_t tick = ++clock;
    for (Claim& claim : claims)
      if (claim.job == job) claim.finished = tick;
    started.erase(job);
    std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [id, start] : started)
      earliest = std::min(earliest, start);
    std::erase_if(claims, [&](const Claim& claim) { return claim.finished && *claim.finished < earliest; });
  }
};

Register& the_register() {
  static Register* instance = new Register;  // outlives every job thread at exit
  return *instance;
}

// What is known of one numbered series in one folder.
struct SeriesMemory {
  long next = 2;           // the counter to try after counter 1
  bool scanned = false;    // whether the folder was read since the series began
  std::set<long> taken{};  // counters the read found, not yet passed
};

// Most series remembered at once; past it the memory starts afresh, which
// costs one folder read per series, never a wrong name.
constexpr std::size_t MAX_REMEMBERED_SERIES = 1024;

// Names found taken, after the folder was read, before it is read again:
// someone else is writing the series, and walking past their files one
// link at a time would cost as much as reading the folder.
constexpr int MISSES_BEFORE_READING_AGAIN = 8;

struct Counters {
  std::mutex mutex;
  std::map<std::string, SeriesMemory> series;

  SeriesMemory& of(const std::string& key) {
    if (series.size() >= MAX_REMEMBERED_SERIES && !series.contains(key)) series.clear();
    return series[key];
  }
};

Counters& the_counters() {
  static Counters* instance = new Counters;
  return *instance;
}

std::set<long> counters_in(const fs::path& directory, const NameSeries& series) {
  std::set<long> found;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::optional<long> counter = series.counter_of(it->path().filename().string());
    if (counter && *counter >= 2) found.insert(*counter);
  }
  return found;
}

}  // namespace

OutputJob::OutputJob() {
  Register& reg = the_register();
  std::lock_guard lock(reg.mutex);
  id_ = reg.next_id++;
  reg.started[id_] = ++reg.clock;
}

OutputJob::~OutputJob() {
  Register& reg = the_register();
  std::lock_guard lock(reg.mutex);
  reg.finish(id_);
}

std::string OutputJob::claim_stem(const fs::path& directory, const std::string& first,
                                  const std::function<std::string(const std::string&)>& next) {
  Register& reg = the_register();
  std::lock_guard lock(reg.mutex);
  // Every stem passed over is held by some claim, so with stems that differ
  // one of the first claims.size() + 1 is free.
  std::string stem = first;
  for (std::size_t tried = 0; tried <= reg.claims.size(); ++tried) {
    if (!reg.held_by_other(stem_key(directory, stem), id_)) break;
    std::string following = next(stem);
    if (following == stem) break;
    stem = std::move(following);
  }
  reg.hold(stem_key(directory, stem), id_);
  return stem;
}

void OutputJob::share_stem(const fs::path& directory, const std::string& stem) {
  Register& reg = the_register();
  std::lock_guard lock(reg.mutex);
  reg.hold(stem_key(directory, stem), id_);
}

void OutputJob::write_serialised(const fs::path& path, const std::function<void()>& write) {
  Register& reg = the_register();
  const std::string key = ascii_lower(folder_key(path));
  PathLock* path_lock = nullptr;
  {
    std::lock_guard lock(reg.mutex);
    path_lock = &reg.path_locks[key];
    ++path_lock->users;
  }
  struct Release {
    Register& reg;
    const std::string& key;
    PathLock* path_lock;
    ~Release() {
      std::lock_guard lock(reg.mutex);
      if (--path_lock->users == 0) reg.path_locks.erase(key);
    }
  } release{reg, key, path_lock};
  std::lock_guard writing(path_lock->mutex);
  write();
}

fs::path link_to_free_name(StagedFile& staged, const fs::path& directory, const NameSeries& series) {
  Counters& counters = the_counters();
  const std::string key = folder_key(directory) + '\n' + series.key;
  const fs::path first = directory / series.name(1);
  if (staged.link_exclusive(first)) {
    // A new series, or one whose folder was emptied: what was read is stale.
    std::lock_guard lock(counters.mutex);
    counters.series.erase(key);
    return first;
  }
  int misses = 0;  // names found taken that the memory thought free
  for (;;) {
    long candidate = 0;
    {
      std::lock_guard lock(counters.mutex);
      SeriesMemory& memory = counters.of(key);
      candidate = memory.next;
      while (memory.taken.erase(candidate) != 0)
        ++candidate;
      memory.next = candidate + 1;
    }
    const fs::path path = directory / series.name(candidate);
    if (staged.link_exclusive(path)) return path;
    std::lock_guard lock(counters.mutex);
    SeriesMemory& memory = counters.of(key);
    if (!memory.scanned || ++misses == MISSES_BEFORE_READING_AGAIN) {
      // Files this process did not write: read the folder, then search from
      // the first free counter again.
      memory.taken = counters_in(directory, series);
      memory.scanned = true;
      memory.next = 2;
      misses = 0;
    }
  }
}

}  // namespace core
