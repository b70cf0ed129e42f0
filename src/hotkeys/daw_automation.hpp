// `DAWAutomationService`: makes the user's DAW open its dialog for saving or
// exporting the selected region by finding it, bringing it to the front and
// sending its export shortcut, with a run log of every step tried. Failures
// are `SaveSelectionError`s carrying a code and that run log.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "hotkeys/desktop_facilities.hpp"
#include "prefs/settings_store.hpp"

namespace hotkeys {

// An expected failure of a save-selection run.
// A conflict for the HTTP answer (409); its detail is {ok: false, code, message, logs}.
class SaveSelectionError : public core::DomainError {
 public:
  SaveSelectionError(std::string code, const std::string& message, std::vector<std::string> logs = {});
  const std::string& code() const { return code_; }
  const std::vector<std::string>& logs() const { return logs_; }
  // Returns {ok: false, code, message, logs}: the failed run's result object.
  const core::Json& to_json() const { return detail(); }

 private:
  std::string code_;
  std::vector<std::string> logs_;
};

// Drives the DAW. Stateless between runs: each run builds its own run log, so
// overlapping runs on different threads do not interfere. Blocking: call it
// off the event loop.
class DAWAutomationService {
 public:
  explicit DAWAutomationService(std::shared_ptr<prefs::HotkeySettingsStore> store,
                                AutomationFacilities facilities = make_automation_facilities());

  // Returns the save-selection result object or throws SaveSelectionError.
  core::Json trigger_save_selection(const std::optional<std::string>& program_id = std::nullopt) const;

  const std::shared_ptr<prefs::HotkeySettingsStore>& store() const { return store_; }

 private:
  class Run;
  core::Json trigger_save_selection_macos(const std::string& program_id, const std::string& label,
                                          const std::string& hotkey) const;
  core::Json trigger_save_selection_windows(const std::string& program_id, const std::string& label,
                                            const std::string& hotkey) const;

  std::shared_ptr<prefs::HotkeySettingsStore> store_;
  AutomationFacilities facilities_;
};

// Builds the AppleScript texts the macOS sequence sends.
std::string find_process_script(const std::string& process_name);
std::string activate_app_script(const std::string& app_name);
std::string frontmost_script(const std::string& process_name);
std::string keystroke_script(const std::string& hotkey);

}  // namespace hotkeys
