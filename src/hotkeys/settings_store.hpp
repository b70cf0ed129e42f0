// The hotkey and DAW settings: the table of DAWs the service drives
// (`PROGRAM_PROFILES`), the rules that turn a typed shortcut into a normalised
// hotkey with its label and Windows key string, and `HotkeySettingsStore`, the
// thread-safe holder of the user's preferences file.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace hotkeys {

namespace fs = std::filesystem;

// One DAW the automation can find, activate and drive.
struct ProgramProfile {
  std::string label;
  std::vector<std::string> mac_process_names;
  std::vector<std::string> mac_app_names;
  std::vector<std::string> mac_contains;
  std::vector<std::string> windows_process_keywords;
  std::vector<std::string> windows_title_keywords;
  std::map<std::string, std::string> default_hotkeys;  // "mac" / "windows" -> normalised hotkey
};

inline const std::string DEFAULT_PROGRAM_ID = "logic_pro";
inline const std::vector<std::string> PROGRAM_ORDER = {"ableton", "logic_pro"};
inline const std::vector<std::string> HOTKEY_MODIFIER_ORDER = {"cmd", "ctrl", "alt", "shift"};
extern const std::map<std::string, std::string> HOTKEY_MODIFIER_ALIASES;
extern const std::map<std::string, ProgramProfile> PROGRAM_PROFILES;

// Returns true when `program_id` names a profile.
bool is_program_id(const std::string& program_id);

// Returns the profile of `program_id`, or of DEFAULT_PROGRAM_ID for any other text.
const ProgramProfile& profile_or_default(const std::string& program_id);

// Returns the user's preferences file (home / ".orvane_app_prefs").
fs::path default_config_file();
// Returns the earlier tool's preferences file, read only as a migration source.
fs::path legacy_config_file();
// Returns the request file whose modification asks for a save-selection trigger.
fs::path hotkey_request_file();

// Returns ORVANE_BETA_TARGET_DAW trimmed when it names a program, else nothing.
std::optional<std::string> packaged_beta_target_daw();

// Returns "mac", "windows" or "other".
std::string current_platform_key();

// Normalises a typed shortcut for `platform_key`: the hotkey, or "" and the
// reason it was refused. An empty text is "no hotkey" and not an error.
std::pair<std::string, std::optional<std::string>> normalize_hotkey_value(
    const std::optional<std::string>& raw, const std::string& platform_key);

// Splits a normalised hotkey into its modifiers and its key.
std::pair<std::vector<std::string>, std::string> split_normalized_hotkey(const std::string& hotkey);

// Returns the display label ("Cmd+Shift+E"), or "Not configured" for "".
std::string format_hotkey_label(const std::string& hotkey);

// Returns the hotkey in SendKeys notation ("^+e").
std::string hotkey_to_windows_keys(const std::string& hotkey);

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
  void _load_preferences();
  void _persist() const;
  std::string _get_program_default_hotkey(const std::string& program_id) const;

  StoreOptions options_;
  mutable std::recursive_mutex mutex_;
  mutable core::Json preferences_;  // get_selected_program_id may repair the selection
};

// Replaces `path` with `content` through a temporary file in the same
// directory that is flushed to disk and renamed over it, so a failure leaves
// either the old file or the new one, never a truncated one. Throws
// std::filesystem::filesystem_error on failure.
void write_file_atomically(const fs::path& path, const std::string& content);

}  // namespace hotkeys
