// Hotkeys as text: the rules that turn a typed shortcut into a normalised
// hotkey ("cmd+shift+e"), its display label and its Windows key string, and
// the platform defaults of the global hotkey and the DAW's export shortcut.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace prefs {

inline const std::vector<std::string> HOTKEY_MODIFIER_ORDER = {"cmd", "ctrl", "alt", "shift"};
extern const std::map<std::string, std::string> HOTKEY_MODIFIER_ALIASES;

// Returns "mac", "windows" or "other".
std::string current_platform_key();

// Returns the default global hotkey in normalised form.
std::string default_hotkey();

// Returns the label of the DAW's export-selection shortcut.
std::string save_selection_shortcut_label();

// Normalises a typed shortcut for `platform_key`: the hotkey, or "" and the
// reason it was refused. An empty text is "no hotkey" and not an error.
std::pair<std::string, std::optional<std::string>> normalize_hotkey_value(
    const std::optional<std::string>& raw, const std::string& platform_key);

// Splits a normalised hotkey into its modifiers and its key.
std::pair<std::vector<std::string>, std::string> split_normalized_hotkey(const std::string& hotkey);

// Returns the display label ("Cmd+Shift+E"), or "Not configured" for "".
std::string format_hotkey_label(const std::string& hotkey);

// Returns the hotkey in SendKeys notation ("^+e").
std::string hotkey_to_windows_keys(const std::string& hotkey);

}  // namespace prefs
