// `GlobalHotkeyRuntime`: starts the save-selection automation while the DAW
// has the keyboard focus, from the system-wide hotkey or from a change of the
// request file's modification time, and reports registration and the last
// trigger's outcome in its status.
#pragma once

#include <filesystem>
#include <memory>

#include "core/json.hpp"
#include "hotkeys/daw_automation.hpp"
#include "hotkeys/hotkey_listener.hpp"
#include "prefs/settings_store.hpp"

namespace hotkeys {

struct HotkeyRuntimeOptions {
  std::filesystem::path request_file = prefs::hotkey_request_file();
  double poll_seconds = 0.6;
  double retry_seconds = 1.0;
};

// Any thread may call any operation; start, stop and reload run one at a
// time, so one registration at most is in place. The status lives under a
// lock of its own. The runtime owns every thread it starts, the request-file
// monitor and one thread per trigger, and stop() and the destructor join them
// all: the monitor's pause ends as soon as stop is requested, while a trigger
// still running is waited for rather than interrupted, since a save-selection
// run stopped between a key press and its release would leave modifier keys
// held down in the DAW. Each run is bounded by the automation's script
// time-outs.
//
// The request file lies in a temporary directory other users can write to,
// so it is looked at without following a symbolic link and only when it is
// a regular file owned by this user; anything else is logged and ignored.
class GlobalHotkeyRuntime {
 public:
  GlobalHotkeyRuntime(std::shared_ptr<prefs::HotkeySettingsStore> store,
                      std::shared_ptr<DAWAutomationService> automation,
                      std::shared_ptr<HotkeyListener> listener = make_hotkey_listener(),
                      HotkeyRuntimeOptions options = {});
  ~GlobalHotkeyRuntime();
  GlobalHotkeyRuntime(const GlobalHotkeyRuntime&) = delete;
  GlobalHotkeyRuntime& operator=(const GlobalHotkeyRuntime&) = delete;

  // Starts the request-file monitor and registers the global hotkey.
  void start();
  // Unregisters the hotkey, ends the monitor, and waits for the monitor and
  // for every trigger still running.
  void stop();
  // Unregisters and registers the global hotkey again; returns get_status().
  core::Json reload();
  // Returns a copy of the status with `selected_program` appended.
  core::Json get_status() const;

 private:
  struct State;
  // Each runs with the control lock held.
  void start_request_monitor();
  void register_global_hotkey();
  void unregister_global_hotkey();
  void remove_registration();  // the registration this runtime holds (there is one)

  // Shared with the listener's callbacks, which hold it weakly: a press that
  // arrives while the runtime is being destroyed finds nothing to trigger.
  std::shared_ptr<State> state_;
};

}  // namespace hotkeys
