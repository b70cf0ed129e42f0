// The one place that chooses the platform layers of the hotkey subsystem.
#include "hotkeys/desktop_facilities.hpp"
#include "hotkeys/hotkey_listener.hpp"
#include "prefs/settings_store.hpp"

namespace hotkeys {

AutomationFacilities make_automation_facilities() {
  AutomationFacilities facilities;
  facilities.platform_key = prefs::current_platform_key();
  facilities.sleep = sleep_seconds;
#if defined(__APPLE__)
  facilities.applescript = std::make_shared<OsascriptRunner>();
#endif
  // No Windows desktop layer is built into this binary yet; with the null one a
  // Windows build answers `dependency_missing` instead of misbehaving.
  facilities.windows = make_null_windows_desktop();
  return facilities;
}

std::shared_ptr<HotkeyListener> make_hotkey_listener() {
#if defined(__APPLE__)
  return make_null_hotkey_listener("the macOS hotkey listener is not built into this service.");
#elif defined(_WIN32)
  return make_null_hotkey_listener("the Windows keyboard hook is not built into this service.");
#else
  return make_null_hotkey_listener(
      "no system-wide keyboard hook is available on this platform; use the request file or the "
      "save-selection endpoint instead.");
#endif
}

}  // namespace hotkeys
