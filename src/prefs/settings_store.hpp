// The hotkey and DAW settings: where the preferences live, and
// `HotkeySettingsStore`, the thread-safe holder of the user's preferences
// file. The DAW table and the hotkey text rules it applies come with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "prefs/hotkey_format.hpp"
#include "prefs/program_profiles.hpp"

namespace prefs {

namespace fs = std::filesystem;

// Returns the user's preferences file (home / ".orvane_app_prefs").
fs::path default_config_file();
// Returns the earlier tool's preferences file, read only as a migration source.
fs::path legacy_config_file();
// Returns the request file whose modification asks for a save-selection trigger.
fs::path hotkey_request_file();

// Returns home / "Documents".
std::string default_watch_folder();

// A settings change refused with a message for the user; nothing was changed.
class SettingsValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A save refused because the user took the owner's write permission away
// from the preferences file: they want it to stay as it is. Nothing was
// changed. Answered as a conflict with the code "preferences_read_only".
class PreferencesReadOnlyError : public core::DomainError {
 public:
  explicit PreferencesReadOnlyError(const fs::path& file);
};

// Where a store reads and writes, and the platform whose rules it applies.
struct StoreOptions {
  fs::path config_file = default_config_file();
  fs::path legacy_config_file = prefs::legacy_config_file();
  std::string platform_key = current_platform_key();
};

// Fields of a settings update; an absent member leaves that setting alone.
struct SettingsUpdate {
  std::optional<std::string> selected_program;
  std::optional<std::vector<std::string>> visible_programs;
  // Program id to hotkey text (null counts as empty); replaces the whole map.
  std::optional<core::Json> custom_hotkeys;
};

// Result of a watch-preference update.
struct WatchPreferences {
  std::string watch_folder;  // the effective folder
  bool watching_requested = false;
};

// Owns the preferences object read once from disk. Any thread may call any
// operation. One lock guards the object and is held only briefly;
// saves are serialised by a lock of their own and render and write the file
// outside the first, so readers never wait for a large file to be written.
// A save writes the latest state; a change made while another save is being
// written is written by the save that follows it.
// Creating a store removes the private files an interrupted save left beside
// the preferences file. A file that could not be parsed is kept as a dated
// copy beside it by the first save, which would otherwise replace it.
class HotkeySettingsStore {
 public:
  // `before_write` runs in every save once its content is fixed and before it
  // is written, with no lock but the save lock held (tests hold a save there).
  explicit HotkeySettingsStore(StoreOptions options = {}, std::function<void()> before_write = {});

  std::string get_watch_folder() const;
  std::string get_effective_watch_folder() const;
  bool get_watching_requested() const;
  // Saves always, except that on a read-only preferences file a change of
  // the watching wish alone is kept in memory only (with a WARNING). Throws
  // SettingsValidationError for a folder that is not a directory,
  // PreferencesReadOnlyError for a new folder on a read-only file (nothing
  // changed), or a filesystem error from saving (the change stays).
  WatchPreferences update_watch_preferences(const std::optional<std::string>& watch_folder,
                                            std::optional<bool> watching);

  // Returns the hotkey to send for the program, or nothing and the reason.
  std::pair<std::optional<std::string>, std::optional<std::string>> resolve_effective_hotkey(
      const std::optional<std::string>& program_id = std::nullopt) const;
  std::string get_effective_program_id(const std::optional<std::string>& program_id = std::nullopt) const;
  std::string get_selected_program_id() const;
  std::vector<std::string> get_visible_programs() const;
  static std::string get_program_label(const std::string& program_id);

  core::Json get_snapshot() const;
  // Throws SettingsValidationError or PreferencesReadOnlyError (nothing
  // changed) or a filesystem error from saving (the in-memory change stays).
  core::Json update_settings(const SettingsUpdate& update);
  core::Json set_selected_program(const std::string& program_id);

  const fs::path& config_file() const { return options_.config_file; }
  const std::string& platform_key() const { return options_.platform_key; }

 private:
  // The preferences as read from disk, and why the file could not be taken
  // in whole (nothing when it could, or when there is nothing to lose).
  struct Loaded {
    core::Json preferences;
    std::optional<std::string> problem;
  };

  // Reads the preferences file (or the legacy one), normalised; defaults when unreadable.
  Loaded read_preferences() const;
  // Returns the current value of a member of the preferences object.
  const core::Json& member(const std::string& key) const;
  // Whether the user took the owner's write bit away from the file.
  bool read_only() const;
  // Throws PreferencesReadOnlyError when the file may not be rewritten.
  void refuse_read_only() const;
  // Writes the latest state unless a save since the last change has. Call it
  // without holding mutex_.
  void save();
  // Copies the file that could not be parsed to a new dated name beside it.
  void keep_unparsed_copy(const std::string& problem) const;
  std::string get_program_default_hotkey(const std::string& program_id) const;

  // The public readers of the same names, for callers that hold mutex_.
  std::string watch_folder_locked() const;
  std::string effective_watch_folder_locked() const;
  bool watching_requested_locked() const;
  std::pair<std::optional<std::string>, std::optional<std::string>> resolve_effective_hotkey_locked(
      const std::optional<std::string>& program_id) const;
  std::string effective_program_id_locked(const std::optional<std::string>& program_id) const;
  std::string selected_program_id_locked() const;
  std::vector<std::string> visible_programs_locked() const;
  core::Json snapshot_locked() const;

  StoreOptions options_;
  std::function<void()> before_write_;
  mutable std::mutex mutex_;  // guards loaded_, changed_ and generation_
  // The object as loaded, in file order with every default member present;
  // never changed after loading, so a save can render it outside the lock.
  std::shared_ptr<const core::Json> loaded_;
  // The members set since loading (only the store's own, small members).
  mutable core::Json changed_ = core::Json::object();  // get_selected_program_id may repair the selection
  std::uint64_t generation_ = 0;                       // counts changes

  std::mutex save_mutex_;  // serialises saves; taken before mutex_, never while holding it
  std::uint64_t saved_generation_ = 0;
  std::optional<std::string> unparsed_problem_;  // until the first save has kept a copy
};

}  // namespace prefs
