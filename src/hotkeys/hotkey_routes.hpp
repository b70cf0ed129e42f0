// The hotkey endpoint groups: the save-selection trigger, the global hotkey
// status and reload, and the hotkey/DAW settings.
#pragma once

#include <memory>

#include "http/router.hpp"

namespace prefs {
class HotkeySettingsStore;
}

namespace hotkeys {

class DAWAutomationService;
class GlobalHotkeyRuntime;

// The runtime objects these endpoints borrow. The service's start-up step
// fills them before the first request; they are never replaced while serving.
struct HotkeyRuntimeObjects {
  std::shared_ptr<prefs::HotkeySettingsStore> hotkey_settings_store;
  std::shared_ptr<DAWAutomationService> daw_automation_service;
  std::shared_ptr<GlobalHotkeyRuntime> global_hotkey_runtime;
};

// Mounts POST /actions/trigger-save-selection.
void mount_hotkey_action_routes(http::Router& router, const HotkeyRuntimeObjects& objects);
// Mounts GET /hotkeys/global/status and POST /hotkeys/global/reload.
void mount_hotkey_global_routes(http::Router& router, const HotkeyRuntimeObjects& objects);
// Mounts GET and PUT /settings/hotkeys.
void mount_hotkey_settings_routes(http::Router& router, const HotkeyRuntimeObjects& objects);

}  // namespace hotkeys
