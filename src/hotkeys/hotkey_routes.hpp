// The hotkey endpoint groups: the save-selection trigger, the global hotkey
// status and reload, and the hotkey/DAW settings. Handlers borrow the
// `hotkey_settings_store`, `daw_automation_service` and
// `global_hotkey_runtime` objects of the application context.
#pragma once

#include "http/router.hpp"

namespace hotkeys {

// Mounts POST /actions/trigger-save-selection.
void mount_hotkey_action_routes(http::Router& router);
// Mounts GET /hotkeys/global/status and POST /hotkeys/global/reload.
void mount_hotkey_global_routes(http::Router& router);
// Mounts GET and PUT /settings/hotkeys.
void mount_hotkey_settings_routes(http::Router& router);

}  // namespace hotkeys
