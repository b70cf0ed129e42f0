#include "watch/watch_runtime.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>
#include <stop_token>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/time.hpp"

namespace watch {
namespace {

using Clock = std::chrono::steady_clock;

bool has_suffix(const fs::path& path, std::initializer_list<const char*> suffixes) {
  const std::string suffix = core::lower(path.extension().string());
  return std::any_of(suffixes.begin(), suffixes.end(), [&](const char* s) { return suffix == s; });
}

// Returns the regular files directly in `folder`, by name. Throws when the
// folder cannot be listed.
std::vector<fs::path> regular_files(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    std::error_code error;
    if (entry.is_regular_file(error)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Returns the seconds since the file was last modified, or nothing when it
// cannot be read.
std::optional<double> age_seconds(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  const double mtime =
      static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now - mtime;
}

fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) return path.lexically_normal();
  fs::path canonical = fs::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : canonical;
}

}  // namespace

std::optional<fs::path> clear_and_move(const fs::path& source, const fs::path& output_dir) {
  std::error_code error;
  fs::create_directories(output_dir, error);
  if (error) return std::nullopt;
  const fs::path destination = output_dir / source.filename();
  if (resolved(source) == resolved(destination)) return resolved(destination);
  if (fs::exists(destination, error)) fs::remove(destination, error);

  fs::rename(source, destination, error);
  if (error == std::errc::cross_device_link) {
    // Another file system: write a flushed copy beside the destination, then
    // rename it in, so a failed copy never leaves a partial file under the
    // final name and the source goes only once the copy is on disk.
    error.clear();
    std::ifstream in(source, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::nullopt;
    try {
      core::StagedFile::write(output_dir, source.filename().string(), ".partial-", content, std::nullopt,
                              "captured MIDI")
          .replace(destination);
    } catch (const fs::filesystem_error&) {
      return std::nullopt;
    }
    fs::remove(source, error);
    error.clear();
  }
  if (error) return std::nullopt;

  std::error_code list_error;
  for (fs::directory_iterator it(output_dir, list_error), end; !list_error && it != end;
       it.increment(list_error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored) && it->path().filename() != destination.filename()) {
      fs::remove(it->path(), ignored);
    }
  }
  return resolved(destination);
}

// State shared by the runtime and its watch threads (guarded by `mutex`).
struct detail::WatchShared {
  mutable std::recursive_mutex mutex;
  std::optional<std::string> current_folder;
  bool watching_active = false;
  std::string output_format = "midi";
  std::optional<std::string> last_error;
  std::string status = "stopped";
  long long seq = 0;
  std::deque<core::Json> events;
  std::optional<Clock::time_point> last_accepted;
  std::shared_ptr<detail::WatchRun> run;
  core::EventHub appended;  // woken after each event, outside the lock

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

  // Waits up to `seconds`; returns true when the run was told to stop.
  bool pause(std::stop_token token, double seconds) {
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

struct PassContext {
  std::function<fs::path()> output_dir;
  WatchTiming timing;
};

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
  std::lock_guard control(control_mutex_);
  active_.reset();  // the jthread asks its run to stop and joins it
  join_retired_runs(false);
}

void WatchFolderRuntime::join_retired_runs(bool finished_only) {
  std::erase_if(retired_, [&](const detail::RunThread& retired) {
    return !finished_only || retired.run->has_finished();
  });
}

void WatchFolderRuntime::check_not_protected(const std::string& folder) const {
  const fs::path candidate = resolved(core::expand_user(folder));
  std::vector<fs::path> protected_dirs{resolved(options_.midi_output_dir())};
  if (std::string export_dir = core::env_trimmed("QUAVIX_ABLETON_OUTPUT_DIR"); !export_dir.empty()) {
    protected_dirs.push_back(resolved(core::expand_user(export_dir)));
  }
  for (const fs::path& dir : protected_dirs) {
    if (candidate == dir) {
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
  status["output_format"] = shared_->output_format;
  status["status"] = shared_->status;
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

void WatchFolderRuntime::set_output_format(const std::string& value) {
  std::lock_guard control(control_mutex_);
  const std::string format = core::normalized(value);
  if (format != "text" && format != "midi") throw WatchArgumentError("Unsupported output format: " + value);
  bool restart = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (format == shared_->output_format) return;
    shared_->output_format = format;
    restart = shared_->watching_active;
  }
  if (restart) start_watching(std::nullopt, true);
}

core::Json WatchFolderRuntime::start_watching(const std::optional<std::string>& output_format,
                                              bool force_restart) {
  std::lock_guard control(control_mutex_);
  if (output_format) set_output_format(*output_format);

  const std::string folder = store_->get_effective_watch_folder();
  const fs::path folder_path = core::expand_user(folder);
  std::error_code error;
  if (!fs::is_directory(folder_path, error)) throw WatchArgumentError("Watch folder is not valid: " + folder);
  check_not_protected(folder);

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
    // Files present now are never reported or moved.
    for (const fs::path& file : regular_files(folder_path)) {
      if (has_suffix(file, {".mid", ".midi"})) run->processed.insert(file);
      if (has_suffix(file, {".mid"})) run->seen.insert(file);
    }
    shared_->current_folder = folder;
    shared_->watching_active = true;
    shared_->status = "watching";
    shared_->last_error.reset();
    shared_->last_accepted.reset();
    shared_->run = run;
    active_.emplace(
        detail::RunThread{run, std::jthread(watch_loop, std::ref(*shared_), run,
                                            PassContext{options_.midi_output_dir, options_.timing})});
  }
  shared_->emit("status", "watching", {{"status", "watching"}, {"watch_folder", folder}});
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
    shared_->status = "stopped";
    shared_->current_folder = store_->get_effective_watch_folder();
    folder = *shared_->current_folder;
  }
  if (persist_requested) store_->update_watch_preferences(std::nullopt, false);
  shared_->emit("status", "stopped", {{"status", "stopped"}, {"watch_folder", folder}});
  shared_->emit("log", "Stopped watching folder.");
  return get_status();
}

core::Json WatchFolderRuntime::update_settings(const std::optional<std::string>& watch_folder,
                                               std::optional<bool> watching_requested,
                                               const std::optional<std::string>& output_format) {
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
  try {
    start_watching();
  } catch (const std::invalid_argument& error) {
    store_->update_watch_preferences(std::nullopt, false);
    {
      std::lock_guard lock(shared_->mutex);
      shared_->status = "error";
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

// Reports settled new MIDI files (at most one per accept spacing).
void scan_new_files(std::stop_token token, detail::WatchShared& shared, detail::WatchRun& run,
                    const WatchTiming& timing) {
  std::set<fs::path> present;
  for (const fs::path& file : regular_files(run.folder)) {
    if (!has_suffix(file, {".mid", ".midi"})) continue;
    present.insert(file);
    if (run.processed.count(file)) continue;
    if (run.pause(token, timing.settle_wait)) return;  // stopping: leave the rest for no one
    std::error_code error;
    if (!fs::exists(file, error)) continue;
    const std::optional<double> age = age_seconds(file);
    if (!age || *age <= timing.settle_age) continue;  // still being written: next pass
    run.processed.insert(file);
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
    if (accepted && fs::exists(file, error)) {
      const std::string name = file.filename().string();
      shared.emit("log", "Detected new file: " + name);
      shared.emit("midi_file_detected", "New MIDI file detected: " + name, {{"source_path", file.string()}});
    }
  }
  std::erase_if(run.processed, [&](const fs::path& path) { return !present.count(path); });
}

// Moves settled new `.mid` files into the MIDI output directory ("midi" format).
void scan_artifacts(detail::WatchShared& shared, detail::WatchRun& run, const PassContext& context) {
  std::string format;
  {
    std::lock_guard lock(shared.mutex);
    format = shared.output_format;
  }
  if (format != "midi") return;
  std::set<fs::path> present;
  for (const fs::path& file : regular_files(run.folder)) {
    if (!has_suffix(file, {".mid"})) continue;
    present.insert(file);
    if (run.seen.count(file)) continue;
    // A file that arrived after this pass's new-file scan is reported first,
    // on the next pass, and only then moved.
    if (!run.processed.count(file)) continue;
    // A file the DAW is still writing is left for a later pass: moving it now
    // would hand the front end (or, across file systems, the output directory)
    // a truncated file.
    const std::optional<double> age = age_seconds(file);
    if (!age || *age <= context.timing.settle_age) continue;
    const std::string name = file.filename().string();
    const std::optional<fs::path> destination = clear_and_move(file, context.output_dir());
    if (!destination) {
      shared.emit("log", "Skipped or failed moving " + name + " to output folder");
      continue;
    }
    run.seen.insert(file);
    shared.emit("log", "Moved " + name + " to: " + destination->string());
    shared.emit("artifact_processed", "Processed output artifact: " + destination->filename().string(),
                {{"source_path", file.string()},
                 {"destination_path", destination->string()},
                 {"output_format", format}});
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
          shared.status = "error";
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
