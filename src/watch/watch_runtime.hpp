// `WatchFolderRuntime`: watches one folder with a polling thread, reports MIDI
// files that newly appear there once they have settled, and in the "midi"
// output format moves each new `.mid` file into the service's MIDI output
// directory (which then holds only that file). Every change of state and
// every file handled becomes a numbered event; the newest 1000 are kept for
// the event stream, and each one wakes the subscribers of event_hub().
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/event_hub.hpp"
#include "core/json.hpp"
#include "prefs/settings_store.hpp"

namespace watch {

namespace fs = std::filesystem;

namespace detail {
struct WatchShared;
struct WatchRun;

// A watch run's thread with the run it works on.
struct RunThread {
  std::shared_ptr<WatchRun> run;
  std::jthread thread;
};
}  // namespace detail

inline constexpr std::size_t EVENT_LIMIT = 1000;

// Invalid input to the runtime (bad folder or format); the endpoints answer 400.
class WatchArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A conflict id the runtime does not know (it never creates conflicts).
class ConflictNotFoundError : public core::DomainError {
 public:
  explicit ConflictNotFoundError(const std::string& message)
      : core::DomainError(core::ErrorKind::not_found, message,
                          core::Json{{"code", "conflict_not_found"}, {"message", message}}) {}
};

// Pauses of the watch thread, in seconds.
struct WatchTiming {
  double scan_interval = 1.0;
  double error_backoff = 2.0;
  double settle_wait = 0.5;
  double settle_age = 1.0;
  double accept_spacing = 5.0;
  double stop_wait = 2.0;
};

struct WatchOptions {
  // Returns the MIDI output directory (read at each move).
  std::function<fs::path()> midi_output_dir;
  WatchTiming timing;
};

// Moves `source` into `output_dir` under its own name, replacing a file of
// that name, and deletes every other regular file directly in `output_dir`.
// Returns the destination's resolved path, or nothing when the move failed.
std::optional<fs::path> clear_and_move(const fs::path& source, const fs::path& output_dir);

// Any thread may call any operation while the watch thread runs. One
// re-entrant lock guards the status fields, the format and the event list;
// each watch run owns its stop signal and file sets, so a restarted run never
// shares state with a thread that is still finishing.
//
// The runtime owns its watch threads. Stopping a run wakes its pauses at
// once and waits for the thread up to the stop wait; a thread still inside a
// pass after that (a slow file system) is kept aside, works on its own run
// only, and is joined once it has finished, at the latest by shutdown() or
// the destructor.
class WatchFolderRuntime {
 public:
  explicit WatchFolderRuntime(std::shared_ptr<prefs::HotkeySettingsStore> store, WatchOptions options = {});
  ~WatchFolderRuntime();
  WatchFolderRuntime(const WatchFolderRuntime&) = delete;
  WatchFolderRuntime& operator=(const WatchFolderRuntime&) = delete;

  // Resumes watching when the store says it was requested.
  void startup();
  // Stops watching and keeps the persisted wish, so the next start resumes.
  void shutdown();

  core::Json get_status() const;
  long long latest_seq() const;
  // Wakes subscribers after each new event (from whichever thread emitted it).
  core::EventHub& event_hub();
  // Returns copies of the stored events with a `seq` above `seq`, in order.
  core::Json get_events_after(long long seq) const;

  void set_output_format(const std::string& value);
  core::Json update_settings(const std::optional<std::string>& watch_folder,
                             std::optional<bool> watching_requested,
                             const std::optional<std::string>& output_format);
  core::Json start_watching(const std::optional<std::string>& output_format = std::nullopt,
                            bool force_restart = false);
  core::Json stop_watching(bool persist_requested = true);
  // Always throws ConflictNotFoundError("Unknown conflict: <id>").
  [[noreturn]] void resolve_conflict(const std::string& conflict_id, bool proceed);

 private:
  void check_not_protected(const std::string& folder) const;
  void join_retired_runs(bool finished_only);

  std::shared_ptr<prefs::HotkeySettingsStore> store_;
  WatchOptions options_;
  std::unique_ptr<detail::WatchShared> shared_;
  // Serialises the operations that start and stop runs; the watch thread never takes it.
  mutable std::recursive_mutex control_mutex_;
  // Under control_mutex_: the current run's thread, and replaced runs' threads
  // that were still in a pass when their stop wait ran out.
  std::optional<detail::RunThread> active_;
  std::vector<detail::RunThread> retired_;
};

}  // namespace watch
