#include "watch/watch_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "core/unique_fd.hpp"

namespace watch {

namespace detail {
// What a look at a file sees; two equal looks mean nothing was written in between.
struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long mtime_ns = 0;

  bool operator==(const FileState&) const = default;
};

}  // namespace detail

namespace {

using detail::FileState;

using Clock = std::chrono::steady_clock;

// Compares the lower-cased extension, dot included, so `Take.MID` matches ".mid". The suffixes
// passed in must therefore be lower case and start with the dot.
bool has_suffix(const fs::path& path, std::initializer_list<const char*> suffixes) {
  const std::string suffix = core::lower(path.extension().string());
  return std::any_of(suffixes.begin(), suffixes.end(), [&](const char* s) { return suffix == s; });
}

// Returns the regular files directly in `folder`, by name. Throws when the
// folder cannot be listed.
std::vector<fs::path> regular_files(const fs::path& folder) {
  // A listing error throws and, during a pass, ends up in the catch of `watch_loop`, whereas an
  // entry whose type cannot be read is just left out. Sorting matters because directory order is
  // unspecified and the scans handle files in the order returned.
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    std::error_code error;
    if (entry.is_regular_file(error)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

FileState state_of(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size,
          static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

// Looks at the file a path names (through a link); nothing when it is gone.
std::optional<FileState> look_at(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return state_of(info);
}

// Returns the seconds since the file was last modified (negative when its
// time stamp lies in the future).
double age_seconds(const FileState& state) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now - static_cast<double>(state.mtime_ns) / 1e9;
}

// Makes paths comparable: symbolic links are followed for the part that exists and the rest is
// normalised, so a directory that has not been created yet still gets a usable path. If resolving
// fails, the purely lexical form is returned instead of throwing.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) return path.lexically_normal();
  fs::path canonical = fs::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : canonical;
}

// Reads exactly `size` bytes at `offset`.
bool read_at(int fd, off_t offset, unsigned char* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, buffer, size, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

std::uint32_t big_endian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i)
    value = (value << 8) | bytes[i];
  return value;
}

// Reads the whole file behind `fd`; nothing when a read fails.
std::optional<std::string> read_all(int fd) {
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

// Copies `source` (a link's target, or a file on another file system) to a
// private name in `output_dir`, gives the copy the name `destination` only
// when the source did not change while it was read, and only then removes the
// source (a link itself, never its target). Returns whether it did.
bool copy_in_then_remove(const fs::path& source, const fs::path& output_dir, const fs::path& destination) {
  core::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
  const std::optional<std::string> content = read_all(fd.get());
  struct stat after {};
  if (!content || ::fstat(fd.get(), &after) != 0 || state_of(after) != state_of(before) ||
      static_cast<off_t>(content->size()) != before.st_size) {
    return false;
  }
  try {
    core::StagedFile staged = core::StagedFile::write(output_dir, destination.filename().string(),
                                                      ".partial-", *content, std::nullopt, "captured MIDI");
    // The name must still lead to the bytes that were copied.
    if (look_at(source) != state_of(before)) return false;
    staged.replace(destination);
  } catch (const fs::filesystem_error&) {
    return false;
  }
  std::error_code ignored;
  fs::remove(source, ignored);
  return true;
}

// Deletes the finished files directly in `output_dir` but `keep`: regular
// files (not links) whose names do not start with "." (writers keep their
// temporaries under such names, or in a hidden sub-folder). Each failure is
// ignored.
void clear_finished_files(const fs::path& output_dir, const fs::path& keep) {
  std::error_code list_error;
  for (fs::directory_iterator it(output_dir, list_error), end; !list_error && it != end;
       it.increment(list_error)) {
    const fs::path name = it->path().filename();
    std::error_code ignored;
    if (name == keep || name.string().starts_with('.') || it->is_symlink(ignored) ||
        !it->is_regular_file(ignored)) {
      continue;
    }
    fs::remove(it->path(), ignored);
  }
}

}  // namespace

WatchTiming WatchTiming::from_environment() {
  WatchTiming timing;
  const std::pair<const char*, double*> settings[] = {
      {"QUAVIX_WATCH_SCAN_INTERVAL", &timing.scan_interval},
      {"QUAVIX_WATCH_ERROR_BACKOFF", &timing.error_backoff},
      {"QUAVIX_WATCH_SETTLE_WAIT", &timing.settle_wait},
      {"QUAVIX_WATCH_SETTLE_AGE", &timing.settle_age},
      {"QUAVIX_WATCH_ACCEPT_SPACING", &timing.accept_spacing},
      {"QUAVIX_WATCH_STOP_WAIT", &timing.stop_wait},
  };
  for (const auto& [name, field] : settings) {
    const std::string text = core::env_trimmed(name);
    if (text.empty()) continue;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(value) || value < 0) {
      core::log_warning("{} must be a non-negative number of seconds, got {}; using {}", name,
                        core::text_literal(text), *field);
      continue;
    }
    *field = value;
  }
  return timing;
}

bool is_whole_midi_file(const fs::path& path) noexcept {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  unsigned char header[14];
  if (size < sizeof header || !read_at(fd.get(), 0, header, sizeof header)) return false;
  if (std::memcmp(header, "MThd", 4) != 0) return false;
  const std::uint32_t header_length = big_endian(header + 4, 4);
  const std::uint32_t tracks = big_endian(header + 10, 2);
  // A file announcing no track has nothing to wait for, so it cannot be told
  // apart from one whose writer fills the count in last.
  if (header_length < 6 || tracks == 0) return false;
  std::uint64_t offset = 8 + std::uint64_t{header_length};
  for (std::uint32_t found = 0; found < tracks;) {
    unsigned char chunk[8];
    if (offset + sizeof chunk > size || !read_at(fd.get(), static_cast<off_t>(offset), chunk, sizeof chunk)) {
      return false;
    }
    const std::uint64_t length = big_endian(chunk + 4, 4);
    const std::uint64_t end = offset + sizeof chunk + length;
    if (end > size) return false;
    if (std::memcmp(chunk, "MTrk", 4) == 0) {
      // A track whose length is written last reads as too short until then.
      unsigned char last[3];
      if (length < sizeof last ||
          !read_at(fd.get(), static_cast<off_t>(end - sizeof last), last, sizeof last) || last[0] != 0xFF ||
          last[1] != 0x2F || last[2] != 0x00) {
        return false;
      }
      ++found;
    }
    offset = end;
  }
  return true;
}

std::string valid_file_name(const std::string& name) {
  if (core::decode_utf8(name)) return name;
  std::string valid;
  for (std::size_t pos = 0; pos < name.size();) {
    const core::CodePoint point = core::decode_utf8_at(name, pos);
    core::append_utf8(valid, point.value);
    pos += point.length;
  }
  return valid;
}

bool same_folder(const fs::path& first, const fs::path& second) {
  struct stat a {
  }, b{};
  if (::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
  return resolved(first) == resolved(second);
}

std::optional<fs::path> clear_and_move(const fs::path& source, const fs::path& output_dir) {
  std::error_code error;
  fs::create_directories(output_dir, error);
  if (error) return std::nullopt;
  // Already in the output directory (under this name or another, such as a
  // link or a bind mount of it): nothing is moved or deleted.
  if (same_folder(source.parent_path(), output_dir)) return resolved(output_dir) / source.filename();
  const fs::path name = valid_file_name(source.filename().string());
  const fs::path destination = output_dir / name;

  if (fs::is_symlink(fs::symlink_status(source, error))) {
    // The link's target is copied in; nothing outside the output directory
    // is moved, named or deleted.
    if (!copy_in_then_remove(source, output_dir, destination)) return std::nullopt;
  } else {
    // rename(2) replaces a file at the destination in one step.
    fs::rename(source, destination, error);
    if (error == std::errc::cross_device_link) {
      if (!copy_in_then_remove(source, output_dir, destination)) return std::nullopt;
    } else if (error) {
      return std::nullopt;
    }
  }
  clear_finished_files(output_dir, name);
  return resolved(output_dir) / name;
}

namespace {

constexpr std::array<std::pair<OutputFormat, std::string_view>, 2> OUTPUT_FORMAT_NAMES{{
    {OutputFormat::text, "text"},
    {OutputFormat::midi, "midi"},
}};

constexpr std::array<std::pair<WatchStatus, std::string_view>, 3> WATCH_STATUS_NAMES{{
    {WatchStatus::stopped, "stopped"},
    {WatchStatus::watching, "watching"},
    {WatchStatus::error, "error"},
}};

}  // namespace

std::string_view output_format_name(OutputFormat format) {
  for (const auto& [value, name] : OUTPUT_FORMAT_NAMES)
    if (value == format) return name;
  return {};
}

OutputFormat parse_output_format(std::string_view text) {
  const std::string wanted = core::normalized(text);
  for (const auto& [value, name] : OUTPUT_FORMAT_NAMES)
    if (name == wanted) return value;
  throw WatchArgumentError("Unsupported output format: " + std::string(text));
}

std::string_view watch_status_name(WatchStatus status) {
  for (const auto& [value, name] : WATCH_STATUS_NAMES)
    if (value == status) return name;
  return {};
}

// State shared by the runtime and its watch threads (guarded by `mutex`).
struct detail::WatchShared {
  mutable std::recursive_mutex mutex;
  std::optional<std::string> current_folder;
  bool watching_active = false;
  OutputFormat output_format = OutputFormat::midi;
  std::optional<std::string> last_error;
  WatchStatus status = WatchStatus::stopped;
  long long seq = 0;
  std::deque<core::Json> events;
  std::optional<Clock::time_point> last_accepted;
  std::shared_ptr<detail::WatchRun> run;
  core::EventHub appended;  // woken after each event, outside the lock

  // The number is given and the event stored under one lock, so the list stays in `seq` order
  // whichever threads emit. At the limit of 1000, event 1001 pushes out event 1, and a reader
  // asking for events after 0 then starts at 2. Call it without holding `mutex`, or the
  // notification would run under the lock.
  void emit(const std::string& type, const std::optional<std::string>& message,
            const core::Json& extra = {}) {
    core::Json event = core::Json::object();
    event["seq"] = 0;
    event["type"] = type;
    event["timestamp"] = core::utc_now_iso();
    if (message) event["message"] = *message;
    if (extra.is_object()) {
      for (const auto& [key, value] : extra.items())
        event[key] = value;
    }
    {
      std::lock_guard lock(mutex);
      event["seq"] = ++seq;
      events.push_back(std::move(event));
      while (events.size() > EVENT_LIMIT)
        events.pop_front();
    }
    appended.notify();
  }
};

// One watch run: its folder and file sets, and whether its thread has ended.
// The stop signal is the stop token of the run's thread. The sets are touched
// only by the run's thread once it has started.
struct detail::WatchRun {
  fs::path folder;
  std::string folder_text;
  std::mutex mutex;
  std::condition_variable_any changed;
  bool finished = false;  // under mutex
  std::set<fs::path> processed;
  std::set<fs::path> seen;
  // Files not yet taken, with the last look at each (from the previous pass).
  std::map<fs::path, FileState> pending;
  // Files taken whole but not yet moved, with the look that found them whole.
  std::map<fs::path, FileState> taken;

  // Waits up to `seconds`; returns true when the run was told to stop.
  bool pause(std::stop_token token, double seconds) {
    // The predicate stays false, so just the timeout or a stop request ends the wait; a
    // notification on `changed` does not. The token overload wakes at once on a stop request,
    // which lets long pauses end early.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, token, std::chrono::duration<double>(seconds), [] { return false; });
    return token.stop_requested();
  }
  void mark_finished() {
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    changed.notify_all();
  }
  // Waits up to `seconds` for the thread to end; returns whether it has.
  bool wait_finished(double seconds) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return finished; });
  }
  bool has_finished() {
    std::lock_guard lock(mutex);
    return finished;
  }
};

namespace {

// What a pass needs from the options, copied into the thread so that it does not read the runtime
// object itself.
struct PassContext {
  std::function<fs::path()> output_dir;
  WatchTiming timing;
};

// Emits the `status` event of a run that starts or stops.
void emit_status(detail::WatchShared& shared, WatchStatus status, const std::string& folder) {
  const std::string name(watch_status_name(status));
  shared.emit("status", name, {{"status", name}, {"watch_folder", folder}});
}

// The body of a watch thread.
void watch_loop(std::stop_token token, detail::WatchShared& shared, std::shared_ptr<detail::WatchRun> run,
                PassContext context);

}  // namespace

WatchFolderRuntime::WatchFolderRuntime(std::shared_ptr<prefs::HotkeySettingsStore> store,
                                       WatchOptions options)
    : store_(std::move(store)),
      options_(std::move(options)),
      shared_(std::make_unique<detail::WatchShared>()) {
  if (!options_.midi_output_dir) options_.midi_output_dir = [] { return core::output_dirs().second; };
}

WatchFolderRuntime::~WatchFolderRuntime() {
  // Threads hold a plain reference to `*shared_`, so both the current and the set-aside ones must
  // be joined here, before the members are destroyed.
  std::lock_guard control(control_mutex_);
  active_.reset();  // the jthread asks its run to stop and joins it
  join_retired_runs(false);
}

// Erasing an entry destroys its `jthread`, which requests a stop and joins. With `finished_only`
// the join is short, as the loop has already ended; with false this call blocks until the slowest
// pass is over.
void WatchFolderRuntime::join_retired_runs(bool finished_only) {
  std::erase_if(retired_, [&](const detail::RunThread& retired) {
    return !finished_only || retired.run->has_finished();
  });
}

void WatchFolderRuntime::check_not_protected(const std::string& folder) const {
  const fs::path candidate = core::expand_user(folder);
  std::vector<fs::path> protected_dirs{options_.midi_output_dir()};
  if (std::string export_dir = core::env_trimmed("QUAVIX_ABLETON_OUTPUT_DIR"); !export_dir.empty()) {
    protected_dirs.push_back(core::expand_user(export_dir));
  }
  // By identity: a link or a bind mount of a protected folder is that folder.
  for (const fs::path& dir : protected_dirs) {
    if (same_folder(candidate, dir)) {
      throw WatchArgumentError(
          "Watch folder cannot use the Ableton/MIDI export directory. Choose a separate input folder.");
    }
  }
}

core::Json WatchFolderRuntime::get_status() const {
  std::lock_guard lock(shared_->mutex);
  core::Json status = core::Json::object();
  status["watch_folder"] =
      shared_->current_folder ? *shared_->current_folder : store_->get_effective_watch_folder();
  status["watching_requested"] = store_->get_watching_requested();
  status["watching_active"] = shared_->watching_active;
  status["output_format"] = output_format_name(shared_->output_format);
  status["status"] = watch_status_name(shared_->status);
  status["last_error"] = shared_->last_error ? core::Json(*shared_->last_error) : core::Json(nullptr);
  return status;
}

core::EventHub& WatchFolderRuntime::event_hub() {
  return shared_->appended;
}

long long WatchFolderRuntime::latest_seq() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->seq;
}

core::Json WatchFolderRuntime::get_events_after(long long seq) const {
  std::lock_guard lock(shared_->mutex);
  core::Json events = core::Json::array();
  for (const core::Json& event : shared_->events) {
    if (event["seq"].get<long long>() > seq) events.push_back(event);
  }
  return events;
}

void WatchFolderRuntime::set_output_format(OutputFormat format) {
  std::lock_guard control(control_mutex_);
  bool restart = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (format == shared_->output_format) return;
    shared_->output_format = format;
    restart = shared_->watching_active;
  }
  if (restart) start_watching(std::nullopt, true);
}

core::Json WatchFolderRuntime::start_watching(std::optional<OutputFormat> output_format, bool force_restart) {
  std::lock_guard control(control_mutex_);
  if (output_format) set_output_format(*output_format);

  const std::string folder = store_->get_effective_watch_folder();
  const fs::path folder_path = core::expand_user(folder);
  std::error_code error;
  if (!fs::is_directory(folder_path, error)) throw WatchArgumentError("Watch folder is not valid: " + folder);
  check_not_protected(folder);
  // Files present now are never reported or moved. A folder that cannot be
  // listed is refused before anything changes.
  std::vector<fs::path> present;
  try {
    present = regular_files(folder_path);
  } catch (const fs::filesystem_error&) {
    throw WatchArgumentError("Watch folder is not valid: " + folder);
  }

  bool active = false;
  {
    std::lock_guard lock(shared_->mutex);
    active = shared_->watching_active;
    if (active && shared_->run && shared_->current_folder == folder && !force_restart) {
      std::lock_guard run_lock(shared_->run->mutex);
      if (!shared_->run->finished) return get_status();
    }
  }
  if (active) stop_watching(false);

  store_->update_watch_preferences(std::nullopt, true);

  {
    std::lock_guard lock(shared_->mutex);
    auto run = std::make_shared<detail::WatchRun>();
    run->folder = folder_path;
    run->folder_text = folder;
    for (const fs::path& file : present) {
      if (has_suffix(file, {".mid", ".midi"})) run->processed.insert(file);
      if (has_suffix(file, {".mid"})) run->seen.insert(file);
    }
    shared_->current_folder = folder;
    shared_->watching_active = true;
    shared_->status = WatchStatus::watching;
    shared_->last_error.reset();
    shared_->last_accepted.reset();
    shared_->run = run;
    active_.emplace(
        detail::RunThread{run, std::jthread(watch_loop, std::ref(*shared_), run,
                                            PassContext{options_.midi_output_dir, options_.timing})});
  }
  emit_status(*shared_, WatchStatus::watching, folder);
  shared_->emit("log", "Started watching folder: " + folder);
  return get_status();
}

core::Json WatchFolderRuntime::stop_watching(bool persist_requested) {
  std::lock_guard control(control_mutex_);
  if (active_) {
    active_->thread.request_stop();
    if (active_->run->wait_finished(options_.timing.stop_wait)) {
      active_->thread.join();
    } else {
      // Still in a pass: it ends on its own, working only on its own run.
      retired_.push_back(std::move(*active_));
    }
    active_.reset();
  }
  join_retired_runs(true);
  std::string folder;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->run.reset();
    shared_->watching_active = false;
    shared_->status = WatchStatus::stopped;
    shared_->current_folder = store_->get_effective_watch_folder();
    folder = *shared_->current_folder;
  }
  if (persist_requested) store_->update_watch_preferences(std::nullopt, false);
  emit_status(*shared_, WatchStatus::stopped, folder);
  shared_->emit("log", "Stopped watching folder.");
  return get_status();
}

core::Json WatchFolderRuntime::update_settings(const std::optional<std::string>& watch_folder,
                                               std::optional<bool> watching_requested,
                                               std::optional<OutputFormat> output_format) {
  std::lock_guard control(control_mutex_);
  if (watch_folder && !core::trim(*watch_folder).empty()) check_not_protected(core::trim(*watch_folder));

  const std::string before = store_->get_effective_watch_folder();
  const prefs::WatchPreferences saved = store_->update_watch_preferences(watch_folder, watching_requested);
  const std::string after = store_->get_effective_watch_folder();
  const bool folder_changed = before != after;

  if (output_format) set_output_format(*output_format);
  if (folder_changed) {
    shared_->emit("watch_folder_updated", "Watch folder set to " + after, {{"watch_folder", after}});
  }
  if (watching_requested.has_value()) {
    if (*watching_requested) {
      start_watching(std::nullopt, folder_changed);
    } else {
      stop_watching(true);
    }
  } else if (folder_changed) {
    bool active = false;
    {
      std::lock_guard lock(shared_->mutex);
      active = shared_->watching_active;
    }
    if (active) start_watching(std::nullopt, true);
  }
  core::Json status = get_status();
  status["watching_requested"] = saved.watching_requested;
  status["watch_folder"] = saved.watch_folder;
  return status;
}

void WatchFolderRuntime::startup() {
  std::lock_guard control(control_mutex_);
  if (!store_->get_watching_requested()) return;
  // A saved setting never stops the service from starting: whatever fails
  // is reported in the status, where the front end can mend it.
  try {
    start_watching();
  } catch (const std::exception& error) {
    try {
      store_->update_watch_preferences(std::nullopt, false);
    } catch (const std::exception& save_error) {
      core::log_warning("cannot clear the watching request: {}", save_error.what());
    }
    {
      std::lock_guard lock(shared_->mutex);
      shared_->status = WatchStatus::error;
      shared_->watching_active = false;
      shared_->last_error = error.what();
    }
    shared_->emit("error", std::string(error.what()));
  }
}

void WatchFolderRuntime::shutdown() {
  std::lock_guard control(control_mutex_);
  stop_watching(false);
  join_retired_runs(false);
}

void WatchFolderRuntime::resolve_conflict(const std::string& conflict_id, bool /*proceed*/) {
  throw ConflictNotFoundError("Unknown conflict: " + conflict_id);
}

namespace {

// Returns `text` fit for an event (a file name need not be valid UTF-8).
std::string shown(const fs::path& path) {
  return valid_file_name(path.string());
}

// Takes the new MIDI files that are whole and settled, and reports them (at
// most one per accept spacing). One settle wait per pass serves every file
// not taken yet, so files that never settle (a writer that stalls, a time
// stamp in the future, a bulk copy) cost a busy folder one wait, not one each.
void scan_new_files(std::stop_token token, detail::WatchShared& shared, detail::WatchRun& run,
                    const WatchTiming& timing) {
  std::set<fs::path> present;
  std::vector<fs::path> candidates;
  for (const fs::path& file : regular_files(run.folder)) {
    if (!has_suffix(file, {".mid", ".midi"})) continue;
    present.insert(file);
    if (!run.processed.count(file)) candidates.push_back(file);
  }
  // The first look: the previous pass's for files seen before, a look now
  // (followed by the settle wait) for new ones.
  std::map<fs::path, FileState> first;
  bool any_new = false;
  for (const fs::path& file : candidates) {
    if (auto known = run.pending.find(file); known != run.pending.end()) {
      first.emplace(file, known->second);
    } else if (std::optional<FileState> state = look_at(file)) {
      first.emplace(file, *state);
      any_new = true;
    }
  }
  if (any_new && run.pause(token, timing.settle_wait)) return;  // stopping: leave the rest for no one

  std::map<fs::path, FileState> still_pending;
  for (const fs::path& file : candidates) {
    const std::optional<FileState> state = look_at(file);
    if (!state) continue;  // gone
    still_pending.emplace(file, *state);
    // Taken only when two looks agree, the last write is older than the
    // settle age and the content reads as a whole file that did not change
    // while it was read.
    const auto before = first.find(file);
    if (before == first.end() || before->second != *state || age_seconds(*state) <= timing.settle_age ||
        !is_whole_midi_file(file) || look_at(file) != state) {
      continue;
    }
    still_pending.erase(file);
    run.processed.insert(file);
    run.taken[file] = *state;
    bool accepted = false;
    {
      std::lock_guard lock(shared.mutex);
      const auto now = Clock::now();
      if (!shared.last_accepted ||
          std::chrono::duration<double>(now - *shared.last_accepted).count() >= timing.accept_spacing) {
        shared.last_accepted = now;
        accepted = true;
      }
    }
    std::error_code error;
    if (accepted && fs::exists(file, error)) {
      const std::string name = shown(file.filename());
      shared.emit("log", "Detected new file: " + name);
      shared.emit("midi_file_detected", "New MIDI file detected: " + name, {{"source_path", shown(file)}});
    }
  }
  run.pending = std::move(still_pending);
  std::erase_if(run.processed, [&](const fs::path& path) { return !present.count(path); });
  std::erase_if(run.taken, [&](const auto& entry) { return !present.count(entry.first); });
}

// Moves the new `.mid` files taken whole into the MIDI output directory
// ("midi" format).
void scan_artifacts(detail::WatchShared& shared, detail::WatchRun& run, const PassContext& context) {
  OutputFormat format = OutputFormat::midi;
  {
    std::lock_guard lock(shared.mutex);
    format = shared.output_format;
  }
  if (format != OutputFormat::midi) return;
  std::set<fs::path> present;
  for (const fs::path& file : regular_files(run.folder)) {
    if (!has_suffix(file, {".mid"})) continue;
    present.insert(file);
    if (run.seen.count(file)) continue;
    // Only files the new-file scan took whole are moved: one that arrived
    // after this pass's new-file scan waits for the next pass.
    const auto taken = run.taken.find(file);
    if (taken == run.taken.end()) continue;
    if (look_at(file) != taken->second) {
      // Written again since it was taken: looked at afresh by the next pass.
      run.processed.erase(file);
      run.taken.erase(taken);
      continue;
    }
    const std::string name = shown(file.filename());
    const std::optional<fs::path> destination = clear_and_move(file, context.output_dir());
    if (!destination) {
      shared.emit("log", "Skipped or failed moving " + name + " to output folder");
      continue;
    }
    run.seen.insert(file);
    run.taken.erase(file);
    shared.emit("log", "Moved " + name + " to: " + destination->string());
    shared.emit("artifact_processed", "Processed output artifact: " + destination->filename().string(),
                {{"source_path", shown(file)},
                 {"destination_path", destination->string()},
                 {"output_format", output_format_name(format)}});
  }
  std::erase_if(run.seen, [&](const fs::path& path) { return !present.count(path); });
}

void watch_loop(std::stop_token token, detail::WatchShared& shared, std::shared_ptr<detail::WatchRun> run,
                PassContext context) {
  while (!token.stop_requested()) {
    double pause = context.timing.scan_interval;
    try {
      scan_new_files(token, shared, *run, context.timing);
      if (!token.stop_requested()) scan_artifacts(shared, *run, context);
    } catch (const std::exception& error) {
      const std::string message = error.what();
      {
        std::lock_guard lock(shared.mutex);
        // A stale thread of a replaced run must not touch the new run's status.
        if (shared.run == run) {
          shared.status = WatchStatus::error;
          shared.last_error = message;
        }
      }
      shared.emit("error", "Error watching folder: " + message);
      pause = context.timing.error_backoff;
    }
    if (run->pause(token, pause)) break;
  }
  run->mark_finished();
}

}  // namespace
}  // namespace watch
