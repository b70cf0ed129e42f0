// The hotkey and DAW settings: where the preferences live, and
// `HotkeySettingsStore`, the thread-safe holder of the user's preferences
// file. The DAW table and the hotkey text rules it applies come with it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "hotkeys/hotkey_format.hpp"
#include "hotkeys/program_profiles.hpp"

namespace hotkeys {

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

// Where a store reads and writes, and the platform whose rules it applies.
struct StoreOptions {
  fs::path config_file = default_config_file();
  fs::path legacy_config_file = hotkeys::legacy_config_file();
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
// operation: one re-entrant lock guards the object and serialises saves.
// Creating a store removes the private files an interrupted save left beside
// the preferences file.
class HotkeySettingsStore {
 public:
  explicit HotkeySettingsStore(StoreOptions options = {});

  std::string get_watch_folder() const;
  std::string get_effective_watch_folder() const;
  bool get_watching_requested() const;
  // Saves always; throws SettingsValidationError for a folder that is not a directory.
  WatchPreferences update_watch_preferences(const std::optional<std::string>& watch_folder,
                                            std::optional<bool> watching);

  // Returns the hotkey to send for the program, or nothing and the reason.
  std::pair<std::optional<std::string>, std::optional<std::string>> resolve_effective_hotkey(
      const std::optional<std::string>& program_id = std::nullopt) const;
  std::string get_effective_program_id(const std::optional<std::string>& program_id = std::nullopt) const;
  std::string get_selected_program_id() const;
  // Returns the selected program as the preferences file holds it now (the
  // beta DAW override wins), leaving this store's own state untouched.
  std::string read_selected_program_id() const;
  std::vector<std::string> get_visible_programs() const;
  static std::string get_program_label(const std::string& program_id);

  core::Json get_snapshot() const;
  // Throws SettingsValidationError (nothing changed) or a filesystem error
  // from saving (the in-memory change stays).
  core::Json update_settings(const SettingsUpdate& update);
  core::Json set_selected_program(const std::string& program_id);

  const fs::path& config_file() const { return options_.config_file; }
  const std::string& platform_key() const { return options_.platform_key; }

 private:
  void load_preferences();
  // Reads the preferences file (or the legacy one), normalised; defaults when unreadable.
  core::Json read_preferences() const;
  void persist() const;
  std::string get_program_default_hotkey(const std::string& program_id) const;

  StoreOptions options_;
  mutable std::recursive_mutex mutex_;
  mutable core::Json preferences_;  // get_selected_program_id may repair the selection
};

}  // namespace hotkeys
