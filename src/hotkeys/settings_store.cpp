#include "hotkeys/settings_store.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/env.hpp"
#include "core/paths.hpp"

namespace hotkeys {
namespace {

// Decodes UTF-8; returns nothing for malformed input.
std::optional<std::u32string> _decode_utf8(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t code = 0;
    if (byte < 0x80) {
      code = byte;
    } else if ((byte & 0xE0) == 0xC0) {
      extra = 1;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      extra = 2;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      extra = 3;
      code = byte & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + static_cast<size_t>(extra) >= text.size() && extra > 0) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    out.push_back(code);
    i += 1 + extra;
  }
  return out;
}

std::string _encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t code : text) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

// Unicode character classes come from the C.UTF-8 locale, independent of the
// process locale.
locale_t _unicode_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

std::string _unicode_lower(const std::string& text) {
  auto decoded = _decode_utf8(text);
  if (!decoded) return core::lower(text);
  const locale_t locale = _unicode_locale();
  for (char32_t& code : *decoded) {
    code = locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), locale))
                  : static_cast<char32_t>(code < 0x80 ? std::tolower(static_cast<int>(code)) : code);
  }
  return _encode_utf8(*decoded);
}

bool _is_alnum(char32_t code) {
  if (code < 0x80) return std::isalnum(static_cast<int>(code)) != 0;
  const locale_t locale = _unicode_locale();
  return locale && iswalnum_l(static_cast<wint_t>(code), locale) != 0;
}

std::vector<std::string> _split_plus(const std::string& text) {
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

bool _contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Splits text into lines at every line break Python's splitlines knows.
std::vector<std::string> _split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  bool pending = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    size_t skip = 0;
    if (c == '\r') {
      skip = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') {
      skip = 1;
    } else if (text.compare(i, 2, "\xC2\x85") == 0) {
      skip = 2;
    } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      skip = 3;
    }
    if (skip > 0) {
      lines.push_back(current);
      current.clear();
      pending = false;
      i += skip - 1;
    } else {
      current += c;
      pending = true;
    }
  }
  if (pending) lines.push_back(current);
  return lines;
}

// Python truthiness of a JSON value.
bool _truthy(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::null:
      return false;
    case core::Json::value_t::boolean:
      return value.get<bool>();
    case core::Json::value_t::number_integer:
    case core::Json::value_t::number_unsigned:
    case core::Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case core::Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case core::Json::value_t::array:
    case core::Json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

// The text form of a stored value: the string itself, else its JSON text.
std::string _as_text(const core::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

core::Json _default_preferences() {
  core::Json prefs = core::Json::object();
  prefs["watch_folder"] = "";
  prefs["watching"] = false;
  prefs["selected_program"] = "ableton";
  prefs["visible_programs"] = PROGRAM_ORDER;
  prefs["custom_hotkeys"] = core::Json::object();
  prefs["active_tab"] = "clipboard";
  return prefs;
}

std::vector<std::string> _filter_program_ids(const core::Json& list) {
  std::vector<std::string> kept;
  for (const auto& entry : list) {
    if (entry.is_string() && is_program_id(entry.get<std::string>()))
      kept.push_back(entry.get<std::string>());
  }
  return kept;
}

std::optional<std::string> _read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buffer.str();
  if (!_decode_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

const std::map<std::string, std::string> HOTKEY_MODIFIER_ALIASES = {
    {"cmd", "cmd"}, {"command", "cmd"}, {"ctrl", "ctrl"},   {"control", "ctrl"},
    {"alt", "alt"}, {"option", "alt"},  {"shift", "shift"},
};

const std::map<std::string, ProgramProfile> PROGRAM_PROFILES = {
    {"logic_pro",
     ProgramProfile{
         "Logic Pro (ALPHA)",
         {"Logic Pro Creator Studio", "Logic Pro", "Logic Pro X"},
         {"Logic Pro Creator Studio", "Logic Pro", "Logic Pro X"},
         {"logic pro", "logic"},
         {"logic", "logicpro"},
         {"logic pro", "logic"},
         {{"mac", "cmd+alt+e"}, {"windows", ""}},
     }},
    {"ableton",
     ProgramProfile{
         "Ableton Live",
         {"Ableton Live 12 Suite", "Ableton Live 12 Standard", "Ableton Live 12 Lite",
          "Ableton Live 12 Intro", "Ableton Live 11 Suite", "Ableton Live 11 Standard",
          "Ableton Live 11 Lite", "Ableton Live 11 Intro", "Ableton Live 10 Suite",
          "Ableton Live 10 Standard", "Ableton Live 10 Lite", "Ableton Live 10 Intro", "Live"},
         {"Ableton Live 12 Suite", "Ableton Live 12 Standard", "Ableton Live 12 Lite",
          "Ableton Live 12 Intro", "Ableton Live 11 Suite", "Ableton Live 11 Standard",
          "Ableton Live 11 Lite", "Ableton Live 11 Intro", "Ableton Live 10 Suite",
          "Ableton Live 10 Standard", "Ableton Live 10 Lite", "Ableton Live 10 Intro"},
         {"ableton", "live"},
         {"ableton live", "live"},
         {"ableton live"},
         {{"mac", "cmd+shift+e"}, {"windows", "ctrl+shift+e"}},
     }},
};

bool is_program_id(const std::string& program_id) {
  return PROGRAM_PROFILES.count(program_id) > 0;
}

const ProgramProfile& profile_or_default(const std::string& program_id) {
  auto found = PROGRAM_PROFILES.find(program_id);
  return found != PROGRAM_PROFILES.end() ? found->second : PROGRAM_PROFILES.at(DEFAULT_PROGRAM_ID);
}

fs::path default_config_file() {
  return core::home_dir() / ".orvane_app_prefs";
}

fs::path legacy_config_file() {
  return core::home_dir() / ".corvel_prefs";
}

fs::path hotkey_request_file() {
  // TMPDIR (then /tmp) on POSIX systems, GetTempPath on Windows.
  std::error_code error;
  fs::path temp = fs::temp_directory_path(error);
  if (error) temp = fs::path("/tmp");
  return temp / "orvane_hotkey_request.txt";
}

std::optional<std::string> packaged_beta_target_daw() {
  std::string value = core::env_trimmed("ORVANE_BETA_TARGET_DAW");
  if (is_program_id(value)) return value;
  return std::nullopt;
}

std::string current_platform_key() {
  if (core::IS_MACOS) return "mac";
  if (core::IS_WINDOWS) return "windows";
  return "other";
}

std::pair<std::string, std::optional<std::string>> normalize_hotkey_value(
    const std::optional<std::string>& raw, const std::string& platform_key) {
  const std::string text = _unicode_lower(core::trim(raw.value_or("")));
  if (text.empty()) return {"", std::nullopt};

  std::vector<std::string> pieces;
  for (const std::string& piece : _split_plus(text)) {
    std::string trimmed = core::trim(piece);
    if (!trimmed.empty()) pieces.push_back(trimmed);
  }
  if (pieces.empty()) return {"", "Hotkey is empty."};

  std::vector<std::string> modifiers;
  std::vector<std::string> keys;
  for (const std::string& piece : pieces) {
    auto alias = HOTKEY_MODIFIER_ALIASES.find(piece);
    if (alias == HOTKEY_MODIFIER_ALIASES.end()) {
      keys.push_back(piece);
    } else if (!_contains(modifiers, alias->second)) {
      modifiers.push_back(alias->second);
    }
  }
  if (keys.size() != 1) return {"", "Hotkey must contain exactly one non-modifier key."};
  const std::string& key = keys.front();
  if (key != "space") {
    auto decoded = _decode_utf8(key);
    if (!decoded || decoded->size() != 1)
      return {"", "Only single-character keys (or 'space') are supported."};
    if (!_is_alnum(decoded->front())) return {"", "Only alphanumeric keys (or 'space') are supported."};
  }
  if (platform_key == "windows" && _contains(modifiers, "cmd")) {
    return {"", "Windows hotkeys cannot use 'cmd'. Use ctrl/alt/shift."};
  }
  std::string result;
  for (const std::string& modifier : HOTKEY_MODIFIER_ORDER) {
    if (_contains(modifiers, modifier)) result += modifier + "+";
  }
  return {result + key, std::nullopt};
}

std::pair<std::vector<std::string>, std::string> split_normalized_hotkey(const std::string& hotkey) {
  std::vector<std::string> parts;
  for (const std::string& part : _split_plus(hotkey)) {
    if (!part.empty()) parts.push_back(part);
  }
  if (parts.empty()) return {{}, ""};
  std::string key = parts.back();
  parts.pop_back();
  return {parts, key};
}

std::string format_hotkey_label(const std::string& hotkey) {
  if (hotkey.empty()) return "Not configured";
  std::string label;
  bool first = true;
  for (const std::string& part : _split_plus(hotkey)) {
    if (!first) label += "+";
    first = false;
    if (part == "cmd") {
      label += "Cmd";
    } else if (part == "space") {
      label += "Space";
    } else if (auto decoded = _decode_utf8(part); decoded && !decoded->empty()) {
      const locale_t locale = _unicode_locale();
      std::u32string word = *decoded;
      for (size_t i = 0; i < word.size(); ++i) {
        const auto code = static_cast<wint_t>(word[i]);
        word[i] = static_cast<char32_t>(
            locale ? (i == 0 ? towupper_l(code, locale) : towlower_l(code, locale)) : code);
      }
      label += _encode_utf8(word);
    } else {
      label += part;
    }
  }
  return label;
}

std::string hotkey_to_windows_keys(const std::string& hotkey) {
  auto [modifiers, key] = split_normalized_hotkey(hotkey);
  std::string keys;
  if (_contains(modifiers, "ctrl")) keys += "^";
  if (_contains(modifiers, "alt")) keys += "%";
  if (_contains(modifiers, "shift")) keys += "+";
  if (key == "space") {
    keys += "{SPACE}";
  } else if (key.size() == 1 && std::string_view("+^%~(){}").find(key[0]) != std::string_view::npos) {
    keys += "{" + key + "}";
  } else {
    keys += key;
  }
  return keys;
}

std::string default_watch_folder() {
  return (core::home_dir() / "Documents").string();
}

void write_file_atomically(const fs::path& link_or_file, const std::string& content) {
  // A preferences file kept as a link (dotfile managers do this) is replaced
  // where it really lives, so the link survives the rename.
  std::error_code link_error;
  const fs::path path =
      fs::is_symlink(link_or_file, link_error) ? fs::weakly_canonical(link_or_file) : link_or_file;
  const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string pattern = (directory / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    throw fs::filesystem_error("cannot create temporary file", fs::path(pattern),
                               std::error_code(errno, std::generic_category()));
  }
  auto fail = [&](const char* what) {
    const int code = errno;
    ::close(fd);
    ::unlink(pattern.c_str());
    throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
  };
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write preferences");
    }
    written += static_cast<size_t>(n);
  }
  // mkstemp creates 0600: keep the old file's mode, or the usual 0644 for a new one.
  struct stat old_info {};
  ::fchmod(fd, ::stat(path.c_str(), &old_info) == 0 ? (old_info.st_mode & 07777) : 0644);
  if (::fsync(fd) != 0) fail("cannot flush preferences");
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(pattern.c_str());
    throw fs::filesystem_error("cannot close preferences", path,
                               std::error_code(code, std::generic_category()));
  }
  if (::rename(pattern.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(pattern.c_str());
    throw fs::filesystem_error("cannot replace preferences", path,
                               std::error_code(code, std::generic_category()));
  }
  // Make the rename itself durable.
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

HotkeySettingsStore::HotkeySettingsStore(StoreOptions options) : options_(std::move(options)) {
  _load_preferences();
}

void HotkeySettingsStore::_load_preferences() {
  preferences_ = _default_preferences();
  std::error_code error;
  fs::path path = options_.config_file;
  if (!fs::exists(path, error) && path == default_config_file() &&
      fs::exists(options_.legacy_config_file, error)) {
    path = options_.legacy_config_file;
  }
  if (!fs::exists(path, error)) return;
  std::optional<std::string> text = _read_utf8_file(path);
  if (!text) return;

  std::optional<core::Json> parsed = core::parse_json(*text);
  if (!parsed) {
    // The earlier line format: the folder, then "true" when watching.
    std::vector<std::string> lines = _split_lines(*text);
    preferences_["watch_folder"] = lines.empty() ? "" : lines[0];
    preferences_["watching"] = lines.size() > 1 && core::normalized(lines[1]) == "true";
    return;
  }
  if (!parsed->is_object()) return;

  core::Json prefs = std::move(*parsed);
  const core::Json defaults = _default_preferences();
  for (const auto& [key, value] : defaults.items()) {
    if (!prefs.contains(key)) prefs[key] = value;
  }

  std::vector<std::string> visible =
      prefs["visible_programs"].is_array() ? _filter_program_ids(prefs["visible_programs"]) : PROGRAM_ORDER;
  if (visible.empty()) visible = PROGRAM_ORDER;
  prefs["visible_programs"] = visible;

  const core::Json& selected_value = prefs["selected_program"];
  std::string selected = selected_value.is_string() ? selected_value.get<std::string>() : "";
  if (!is_program_id(selected)) selected = DEFAULT_PROGRAM_ID;
  if (!_contains(visible, selected)) selected = visible.front();
  prefs["selected_program"] = selected;

  core::Json custom = core::Json::object();
  if (prefs["custom_hotkeys"].is_object()) {
    for (const auto& [program_id, value] : prefs["custom_hotkeys"].items()) {
      if (!is_program_id(program_id)) continue;
      auto [hotkey, problem] = normalize_hotkey_value(_as_text(value), options_.platform_key);
      if (problem) continue;
      custom[program_id] = hotkey;
    }
  }
  prefs["custom_hotkeys"] = custom;
  preferences_ = std::move(prefs);
}

void HotkeySettingsStore::_persist() const {
  std::lock_guard lock(mutex_);
  const fs::path& path = options_.config_file;
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  write_file_atomically(path, preferences_.dump(2, ' ', true));
}

std::string HotkeySettingsStore::_get_program_default_hotkey(const std::string& program_id) const {
  const ProgramProfile& profile = profile_or_default(program_id);
  auto found = profile.default_hotkeys.find(options_.platform_key);
  return found == profile.default_hotkeys.end() ? "" : found->second;
}

std::string HotkeySettingsStore::get_watch_folder() const {
  std::lock_guard lock(mutex_);
  const core::Json* value = preferences_.contains("watch_folder") ? &preferences_["watch_folder"] : nullptr;
  if (value == nullptr || value->is_null()) return "";
  return core::trim(_as_text(*value));
}

std::string HotkeySettingsStore::get_effective_watch_folder() const {
  std::lock_guard lock(mutex_);
  std::string folder = get_watch_folder();
  std::error_code error;
  if (!folder.empty() && fs::exists(core::expand_user(folder), error)) return folder;
  return default_watch_folder();
}

bool HotkeySettingsStore::get_watching_requested() const {
  std::lock_guard lock(mutex_);
  return preferences_.contains("watching") && _truthy(preferences_["watching"]);
}

WatchPreferences HotkeySettingsStore::update_watch_preferences(const std::optional<std::string>& watch_folder,
                                                               std::optional<bool> watching) {
  std::lock_guard lock(mutex_);
  if (watch_folder) {
    std::string folder = core::trim(*watch_folder);
    std::error_code error;
    if (!folder.empty() && !fs::is_directory(core::expand_user(folder), error)) {
      throw SettingsValidationError("Watch folder does not exist: " + folder);
    }
    preferences_["watch_folder"] = folder;
  }
  if (watching) preferences_["watching"] = *watching;
  _persist();
  return {get_effective_watch_folder(), get_watching_requested()};
}

std::pair<std::optional<std::string>, std::optional<std::string>>
HotkeySettingsStore::resolve_effective_hotkey(const std::optional<std::string>& program_id) const {
  std::lock_guard lock(mutex_);
  const std::string target = get_effective_program_id(program_id);
  std::string candidate;
  const core::Json& custom = preferences_["custom_hotkeys"];
  if (custom.is_object() && custom.contains(target))
    candidate = _unicode_lower(core::trim(_as_text(custom[target])));
  if (candidate.empty()) candidate = _get_program_default_hotkey(target);
  if (candidate.empty()) {
    return {std::nullopt,
            get_program_label(target) + " has no default shortcut on this platform. Set one in Settings."};
  }
  auto [hotkey, problem] = normalize_hotkey_value(candidate, options_.platform_key);
  if (problem) return {std::nullopt, problem};
  return {hotkey, std::nullopt};
}

std::string HotkeySettingsStore::get_effective_program_id(
    const std::optional<std::string>& program_id) const {
  std::lock_guard lock(mutex_);
  if (auto beta = packaged_beta_target_daw()) return *beta;
  if (program_id && !program_id->empty()) return *program_id;
  return get_selected_program_id();
}

std::string HotkeySettingsStore::get_selected_program_id() const {
  std::lock_guard lock(mutex_);
  if (auto beta = packaged_beta_target_daw()) return *beta;
  const core::Json& stored = preferences_["selected_program"];
  std::string selected = stored.is_null() ? "" : _as_text(stored);
  std::vector<std::string> visible = get_visible_programs();
  if (_contains(visible, selected)) return selected;
  preferences_["selected_program"] = visible.front();
  return visible.front();
}

std::vector<std::string> HotkeySettingsStore::get_visible_programs() const {
  std::lock_guard lock(mutex_);
  if (auto beta = packaged_beta_target_daw()) return {*beta};
  const core::Json& stored = preferences_["visible_programs"];
  std::vector<std::string> visible = stored.is_array() ? _filter_program_ids(stored) : PROGRAM_ORDER;
  return visible.empty() ? PROGRAM_ORDER : visible;
}

std::string HotkeySettingsStore::get_program_label(const std::string& program_id) {
  return profile_or_default(program_id).label;
}

core::Json HotkeySettingsStore::get_snapshot() const {
  std::lock_guard lock(mutex_);
  const std::vector<std::string> order = packaged_beta_target_daw() ? get_visible_programs() : PROGRAM_ORDER;
  const std::string selected = get_selected_program_id();
  core::Json snapshot = core::Json::object();
  snapshot["selected_program"] = selected;
  snapshot["visible_programs"] = get_visible_programs();
  snapshot["custom_hotkeys"] =
      preferences_["custom_hotkeys"].is_object() ? preferences_["custom_hotkeys"] : core::Json::object();
  core::Json defaults = core::Json::object();
  for (const std::string& program_id : order) {
    const std::string normalized = _get_program_default_hotkey(program_id);
    defaults[program_id] = {{"normalized", normalized},
                            {"label", normalized.empty() ? "No default" : format_hotkey_label(normalized)}};
  }
  snapshot["default_hotkeys_by_program"] = defaults;
  auto [hotkey, problem] = resolve_effective_hotkey(selected);
  snapshot["effective_hotkey"] = hotkey ? core::Json(*hotkey) : core::Json(nullptr);
  snapshot["effective_hotkey_label"] = hotkey ? format_hotkey_label(*hotkey) : "Not configured";
  snapshot["effective_hotkey_error"] = problem ? core::Json(*problem) : core::Json(nullptr);
  snapshot["global_hotkey"] = core::default_hotkey();
  snapshot["program_order"] = order;
  core::Json labels = core::Json::object();
  for (const std::string& program_id : order)
    labels[program_id] = get_program_label(program_id);
  snapshot["program_labels"] = labels;
  return snapshot;
}

core::Json HotkeySettingsStore::update_settings(const SettingsUpdate& update) {
  std::lock_guard lock(mutex_);
  if (packaged_beta_target_daw()) return get_snapshot();

  std::vector<std::string> next_visible = get_visible_programs();
  if (update.visible_programs) {
    std::vector<std::string> filtered;
    for (const std::string& entry : *update.visible_programs) {
      if (is_program_id(entry)) filtered.push_back(entry);
    }
    if (filtered.empty()) throw SettingsValidationError("At least one program must remain visible.");
    next_visible = filtered;
  }

  core::Json next_custom =
      preferences_["custom_hotkeys"].is_object() ? preferences_["custom_hotkeys"] : core::Json::object();
  if (update.custom_hotkeys) {
    const core::Json& given = *update.custom_hotkeys;
    next_custom = core::Json::object();
    for (const std::string& program_id : PROGRAM_ORDER) {
      std::string value;
      if (given.is_object() && given.contains(program_id) && !given[program_id].is_null()) {
        value = core::trim(_as_text(given[program_id]));
      }
      if (value.empty()) {
        next_custom[program_id] = "";
        continue;
      }
      auto [hotkey, problem] = normalize_hotkey_value(value, options_.platform_key);
      if (problem)
        throw SettingsValidationError(get_program_label(program_id) + " hotkey is invalid: " + *problem);
      next_custom[program_id] = hotkey;
    }
  }

  std::string next_selected = (update.selected_program && !update.selected_program->empty())
                                  ? *update.selected_program
                                  : get_selected_program_id();
  if (!is_program_id(next_selected)) throw SettingsValidationError("Unknown program: " + next_selected);
  if (!_contains(next_visible, next_selected)) next_selected = next_visible.front();

  preferences_["visible_programs"] = next_visible;
  preferences_["custom_hotkeys"] = next_custom;
  preferences_["selected_program"] = next_selected;
  _persist();
  return get_snapshot();
}

core::Json HotkeySettingsStore::set_selected_program(const std::string& program_id) {
  SettingsUpdate update;
  update.selected_program = program_id;
  return update_settings(update);
}

}  // namespace hotkeys
