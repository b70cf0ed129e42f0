// `WatchFolderRuntime`: watches one folder with a polling thread, reports MIDI
// files that newly appear there once they are whole and have settled, and in
// the "midi" output format moves each new `.mid` file into the service's MIDI
// output directory (which then holds only that file and what other writers
// keep out of sight there: hidden names and sub-folders). Every change of state and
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
#include <string_view>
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

// What the runtime does with a new MIDI file besides reporting it.
enum class OutputFormat {
  text,  // "text": nothing is moved
  midi   // "midi": each new `.mid` file is moved into the MIDI output directory
};

// "text" or "midi".
std::string_view output_format_name(OutputFormat format);

// Returns the format `text` names, trimmed and in any case; throws
// WatchArgumentError "Unsupported output format: {text}" (the text as given)
// for any other text.
OutputFormat parse_output_format(std::string_view text);

// Where the runtime stands: not watching, watching, or watching after a pass
// failed (also after a start-up that could not resume).
enum class WatchStatus { stopped, watching, error };

// "stopped", "watching" or "error".
std::string_view watch_status_name(WatchStatus status);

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
  // One wait per pass, shared by every file not yet taken.
  double settle_wait = 0.5;
  double settle_age = 1.0;
  double accept_spacing = 5.0;
  double stop_wait = 2.0;

  // Returns the defaults, each overridden by its variable when that is set
  // (QUAVIX_WATCH_SCAN_INTERVAL, QUAVIX_WATCH_ERROR_BACKOFF,
  // QUAVIX_WATCH_SETTLE_WAIT, QUAVIX_WATCH_SETTLE_AGE,
  // QUAVIX_WATCH_ACCEPT_SPACING, QUAVIX_WATCH_STOP_WAIT: seconds, a
  // non-negative number; anything else is warned about and ignored).
  static WatchTiming from_environment();
};

struct WatchOptions {
  // Returns the MIDI output directory (read at each move).
  std::function<fs::path()> midi_output_dir;
  WatchTiming timing = WatchTiming::from_environment();
};

// Returns whether the file reads as a whole Standard MIDI File: an "MThd"
// header, then chunks each as long as its header says up to the announced
// number of "MTrk" chunks, each of those ending with an end-of-track event.
// A file still being written fails this wherever the writer stands.
bool is_whole_midi_file(const fs::path& path) noexcept;

// Returns `name` as valid UTF-8: each byte that is not part of a well-formed
// sequence becomes U+FFFD.
std::string valid_file_name(const std::string& name);

// Moves `source` into `output_dir` under its own name (made valid UTF-8),
// replacing a file of that name, and deletes every other finished file
// directly in `output_dir`: regular files whose names do not start with ".",
// never links, sub-folders or anything inside them. A link or a file on
// another file system is copied (the copy goes in only when the source did
// not change while it was read, and the source goes only once the copy is in
// place), so the capture is always a regular file inside `output_dir`.
// Returns the destination path (the output directory resolved, joined with
// the name), or nothing when the move failed.
std::optional<fs::path> clear_and_move(const fs::path& source, const fs::path& output_dir);

// Returns whether both paths name the same directory (device and inode), so
// that a link or a bind mount of a folder counts as that folder. A path that
// cannot be looked at is compared by its resolved text.
bool same_folder(const fs::path& first, const fs::path& second);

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

  // Changes the format; a change while watching restarts the run.
  void set_output_format(OutputFormat format);
  core::Json update_settings(const std::optional<std::string>& watch_folder,
                             std::optional<bool> watching_requested,
                             std::optional<OutputFormat> output_format);
  core::Json start_watching(std::optional<OutputFormat> output_format = std::nullopt,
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
