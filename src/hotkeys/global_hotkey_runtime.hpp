// `GlobalHotkeyRuntime`: starts the save-selection automation while the DAW
// has the keyboard focus, from the system-wide hotkey or from a change of the
// request file's modification time, and reports registration and the last
// trigger's outcome in its status.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/json.hpp"
#include "hotkeys/daw_automation.hpp"
#include "hotkeys/hotkey_listener.hpp"
#include "hotkeys/settings_store.hpp"

namespace hotkeys {

struct HotkeyRuntimeOptions {
  std::filesystem::path request_file = hotkey_request_file();
  double poll_seconds = 0.6;
  double retry_seconds = 1.0;
};

// Any thread may call any operation. The status lives under one re-entrant
// lock; the monitor and trigger threads are detached and share the runtime's
// state through a shared pointer, so none of them outlives what it touches
// and none keeps the process from ending.
class GlobalHotkeyRuntime {
 public:
  GlobalHotkeyRuntime(std::shared_ptr<HotkeySettingsStore> store,
                      std::shared_ptr<DAWAutomationService> automation,
                      std::shared_ptr<HotkeyListener> listener = make_hotkey_listener(),
                      HotkeyRuntimeOptions options = {});
  ~GlobalHotkeyRuntime();
  GlobalHotkeyRuntime(const GlobalHotkeyRuntime&) = delete;
  GlobalHotkeyRuntime& operator=(const GlobalHotkeyRuntime&) = delete;

  // Starts the request-file monitor and registers the global hotkey.
  void start();
  // Signals the monitor to end (not waited for) and unregisters the hotkey.
  void stop();
  // Unregisters and registers the global hotkey again; returns get_status().
  core::Json reload();
  // Returns a copy of the status with `selected_program` appended.
  core::Json get_status() const;

 private:
  struct State;
  void _start_request_monitor();
  void _register_global_hotkey();
  void _unregister_global_hotkey();

  std::shared_ptr<State> state_;
};

}  // namespace hotkeys
