#include "app/runtime_objects.hpp"

#include "core/env.hpp"
#include "core/logging.hpp"
#include "hotkeys/daw_automation.hpp"
#include "hotkeys/global_hotkey_runtime.hpp"
#include "prefs/settings_store.hpp"
#include "watch/watch_runtime.hpp"

namespace app {

void startup_event(RuntimeObjects& objects) {
  core::log_info("starting backend runtime");
  // Creating starts nothing; all four share the one settings store.
  auto store = std::make_shared<prefs::HotkeySettingsStore>();
  auto automation = std::make_shared<hotkeys::DAWAutomationService>(store);
  auto hotkey_runtime = std::make_shared<hotkeys::GlobalHotkeyRuntime>(store, automation);
  auto watch_runtime = std::make_shared<watch::WatchFolderRuntime>(store);
  objects.hotkeys = {store, automation, hotkey_runtime};
  objects.watch_runtime = watch_runtime;

  if (core::env_trimmed("QUAVIX_DISABLE_HOTKEY_RUNTIME") == "1") {
    core::log_info("hotkey runtime disabled via QUAVIX_DISABLE_HOTKEY_RUNTIME");
    watch_runtime->startup();
    return;
  }
  hotkey_runtime->start();
  watch_runtime->startup();
  core::log_info("backend runtime ready");
}

void shutdown_event(RuntimeObjects& objects) {
  core::log_info("shutting down backend runtime");
  if (objects.hotkeys.global_hotkey_runtime) objects.hotkeys.global_hotkey_runtime->stop();
  if (objects.watch_runtime) objects.watch_runtime->shutdown();
}

}  // namespace app
