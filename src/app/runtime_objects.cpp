/*
 * Builds the long-lived runtime objects around one shared settings store, then starts and stops
 * the two that run in the background: the global hotkeys and the folder watch.
 */
#include "app/runtime_objects.hpp"

#include "core/env.hpp"
#include "core/logging.hpp"
#include "hotkeys/daw_automation.hpp"
#include "hotkeys/global_hotkey_runtime.hpp"
#include "prefs/settings_store.hpp"
#include "watch/watch_runtime.hpp"

namespace app {

// C++ initializes members in the order the class declares them, whatever the order here. The store
// must be declared first and the automation service before the hotkey runtime, because each is
// passed to those built after it.
RuntimeObjects::RuntimeObjects()
    : hotkey_settings_store(std::make_shared<prefs::HotkeySettingsStore>()),
      daw_automation_service(std::make_shared<hotkeys::DAWAutomationService>(hotkey_settings_store)),
      global_hotkey_runtime(
          std::make_shared<hotkeys::GlobalHotkeyRuntime>(hotkey_settings_store, daw_automation_service)),
      watch_runtime(std::make_shared<watch::WatchFolderRuntime>(hotkey_settings_store)) {}

void startup_event(RuntimeObjects& objects) {
  core::log_info("starting backend runtime");
  // Only the value "1" turns the hotkeys off; the folder watch starts either way.
  if (core::env_trimmed("QUAVIX_DISABLE_HOTKEY_RUNTIME") == "1") {
    core::log_info("hotkey runtime disabled via QUAVIX_DISABLE_HOTKEY_RUNTIME");
    objects.watch_runtime->startup();
    return;
  }
  objects.global_hotkey_runtime->start();
  objects.watch_runtime->startup();
  core::log_info("backend runtime ready");
}

void shutdown_event(RuntimeObjects& objects) {
  core::log_info("shutting down backend runtime");
  // Runs even when start-up skipped start(), so stop() must cope with a runtime that never
  // started.
  objects.global_hotkey_runtime->stop();
  objects.watch_runtime->shutdown();
}

}  // namespace app
