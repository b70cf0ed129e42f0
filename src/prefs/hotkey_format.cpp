/*
 * Converts hotkeys between typed text, a normal form, a display label and a Windows key string.
 * normalize_hotkey_value() comes first: it lower-cases the text, maps modifier aliases and fixes
 * their order, and the later functions count on that form, with the key last. Splitting at "+" is
 * shared, and means that "+" itself cannot be a key.
 */
#include "prefs/hotkey_format.hpp"

#include <algorithm>
#include <string_view>

#include "core/env.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "prefs/lists.hpp"
#include "prefs/utf8_text.hpp"

namespace prefs {
namespace {

// Empty parts are kept, so "a++b" gives "a", "" and "b"; callers that want none drop them.
std::vector<std::string> split_plus(const std::string& text) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == '+') {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(current);
  return parts;
}

using detail::contains;

}  // namespace

const std::map<std::string, std::string> HOTKEY_MODIFIER_ALIASES = {
    {"cmd", "cmd"}, {"command", "cmd"}, {"ctrl", "ctrl"},   {"control", "ctrl"},
    {"alt", "alt"}, {"option", "alt"},  {"shift", "shift"},
};

std::string current_platform_key() {
  if (core::IS_MACOS) return "mac";
  if (core::IS_WINDOWS) return "windows";
  return "other";
}

std::string default_hotkey() {
  return core::IS_MACOS ? "ctrl+cmd+s" : "ctrl+alt+s";
}

std::string save_selection_shortcut_label() {
  return core::IS_MACOS ? "Cmd+Shift+S" : "Ctrl+Shift+S";
}

std::pair<std::string, std::optional<std::string>> normalize_hotkey_value(
    const std::optional<std::string>& raw, const std::string& platform_key) {
  const std::string text = unicode_lower(core::trim(raw.value_or("")));
  if (text.empty()) return {"", std::nullopt};

  std::vector<std::string> pieces;
  for (const std::string& piece : split_plus(text)) {
    std::string trimmed = core::trim(piece);
    if (!trimmed.empty()) pieces.push_back(trimmed);
  }
  // A text of plus signs alone ends here as an error, unlike the empty text above, which means no
  // hotkey.
  if (pieces.empty()) return {"", "Hotkey is empty."};

  std::vector<std::string> modifiers;
  std::vector<std::string> keys;
  for (const std::string& piece : pieces) {
    // The aliases are lower case, so the lookup relies on the text having been lowered.
    // "Cmd+Command+E" yields one modifier.
    auto alias = HOTKEY_MODIFIER_ALIASES.find(piece);
    if (alias == HOTKEY_MODIFIER_ALIASES.end()) {
      keys.push_back(piece);
    } else if (!contains(modifiers, alias->second)) {
      modifiers.push_back(alias->second);
    }
  }
  if (keys.size() != 1) return {"", "Hotkey must contain exactly one non-modifier key."};
  const std::string& key = keys.front();
  if (key != "space") {
    // Length is counted in code points, not bytes, so a letter that takes two bytes in UTF-8 still
    // passes.
    auto decoded = core::decode_utf8(key);
    if (!decoded || decoded->size() != 1)
      return {"", "Only single-character keys (or 'space') are supported."};
    if (!core::is_unicode_alnum(decoded->front()))
      return {"", "Only alphanumeric keys (or 'space') are supported."};
  }
  if (platform_key == "windows" && contains(modifiers, "cmd")) {
    return {"", "Windows hotkeys cannot use 'cmd'. Use ctrl/alt/shift."};
  }
  std::string result;
  // The fixed order gives equal shortcuts one spelling: "Shift + Command + E" becomes
  // "cmd+shift+e".
  for (const std::string& modifier : HOTKEY_MODIFIER_ORDER) {
    if (contains(modifiers, modifier)) result += modifier + "+";
  }
  return {result + key, std::nullopt};
}

std::pair<std::vector<std::string>, std::string> split_normalized_hotkey(const std::string& hotkey) {
  std::vector<std::string> parts;
  for (const std::string& part : split_plus(hotkey)) {
    if (!part.empty()) parts.push_back(part);
  }
  if (parts.empty()) return {{}, ""};
  // The last part is taken as the key, which holds for the order normalize_hotkey_value() writes.
  std::string key = parts.back();
  parts.pop_back();
  return {parts, key};
}

std::string format_hotkey_label(const std::string& hotkey) {
  if (hotkey.empty()) return "Not configured";
  std::string label;
  bool first = true;
  for (const std::string& part : split_plus(hotkey)) {
    if (!first) label += "+";
    first = false;
    if (part == "cmd") {
      label += "Cmd";
    } else if (part == "space") {
      label += "Space";
    } else if (auto word = unicode_capitalize(part)) {
      label += *word;
    } else {
      label += part;
    }
  }
  return label;
}

std::string hotkey_to_windows_keys(const std::string& hotkey) {
  auto [modifiers, key] = split_normalized_hotkey(hotkey);
  std::string keys;
  // Modifiers are prefixes in SendKeys notation: "ctrl+alt+s" becomes "^%s". "cmd" has no sign
  // here and adds nothing.
  if (contains(modifiers, "ctrl")) keys += "^";
  if (contains(modifiers, "alt")) keys += "%";
  if (contains(modifiers, "shift")) keys += "+";
  if (key == "space") {
    keys += "{SPACE}";
  } else if (key.size() == 1 && std::string_view("+^%~(){}").find(key[0]) != std::string_view::npos) {
    // Braces make SendKeys take a character as itself instead of as a modifier or grouping sign.
    keys += "{" + key + "}";
  } else {
    keys += key;
  }
  return keys;
}

}  // namespace prefs
