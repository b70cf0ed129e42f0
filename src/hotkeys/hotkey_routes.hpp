// The hotkey endpoint groups: the save-selection trigger, the global hotkey
// status and reload, and the hotkey/DAW settings.
#pragma once

#include "http/router.hpp"

namespace prefs {
class HotkeySettingsStore;
}

namespace hotkeys {

class DAWAutomationService;
class GlobalHotkeyRuntime;

// The runtime objects these endpoints borrow; they outlive the router.
struct HotkeyRuntimeObjects {
  prefs::HotkeySettingsStore& hotkey_settings_store;
  DAWAutomationService& daw_automation_service;
  GlobalHotkeyRuntime& global_hotkey_runtime;
};

// Mounts POST /actions/trigger-save-selection.
void mount_hotkey_action_routes(http::Router& router, HotkeyRuntimeObjects objects);
// Mounts GET /hotkeys/global/status and POST /hotkeys/global/reload.
void mount_hotkey_global_routes(http::Router& router, HotkeyRuntimeObjects objects);
// Mounts GET and PUT /settings/hotkeys.
void mount_hotkey_settings_routes(http::Router& router, HotkeyRuntimeObjects objects);

}  // namespace hotkeys
