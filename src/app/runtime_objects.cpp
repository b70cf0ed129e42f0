#include "app/runtime_objects.hpp"

#include "core/env.hpp"
#include "core/logging.hpp"
#include "hotkeys/daw_automation.hpp"
#include "hotkeys/global_hotkey_runtime.hpp"
#include "hotkeys/settings_store.hpp"
#include "watch/watch_runtime.hpp"

namespace app {

void startup_event(http::AppContext& context) {
  core::log_info("starting backend runtime");
  // Creating starts nothing; all four share the one settings store.
  auto store = std::make_shared<hotkeys::HotkeySettingsStore>();
  auto automation = std::make_shared<hotkeys::DAWAutomationService>(store);
  auto hotkey_runtime = std::make_shared<hotkeys::GlobalHotkeyRuntime>(store, automation);
  auto watch_runtime = std::make_shared<watch::WatchFolderRuntime>(store);
  context.set("hotkey_settings_store", store);
  context.set("daw_automation_service", automation);
  context.set("global_hotkey_runtime", hotkey_runtime);
  context.set("watch_runtime", watch_runtime);

  if (core::env_trimmed("QUAVIX_DISABLE_HOTKEY_RUNTIME") == "1") {
    core::log_info("hotkey runtime disabled via QUAVIX_DISABLE_HOTKEY_RUNTIME");
    watch_runtime->startup();
    return;
  }
  hotkey_runtime->start();
  watch_runtime->startup();
  core::log_info("backend runtime ready");
}

void shutdown_event(http::AppContext& context) {
  core::log_info("shutting down backend runtime");
  if (auto hotkey_runtime = context.get<hotkeys::GlobalHotkeyRuntime>("global_hotkey_runtime")) {
    hotkey_runtime->stop();
  }
  if (auto watch_runtime = context.get<watch::WatchFolderRuntime>("watch_runtime")) watch_runtime->shutdown();
}

}  // namespace app
