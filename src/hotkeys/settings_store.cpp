/*
 * Keeps the preferences as one JSON object in memory, repaired when loaded and written out whole
 * after each accepted change. Updates check the given values first, then assign them and save,
 * under one lock that must be re-entrant because the methods call each other while holding it. A
 * program pinned by the environment takes precedence over the stored selection and visible list.
 * The effective shortcut is the custom one if set, else the profile's default for the platform.
 */
#include "hotkeys/settings_store.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/env.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "hotkeys/utf8_text.hpp"

namespace hotkeys {
namespace {

// Must exceed the time a save can take, or a second process starting up could delete a file still
// being written.
constexpr std::chrono::seconds STALE_TEMPORARY_AGE{60};

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Python truthiness of a JSON value.
bool truthy(const core::Json& value) {
  // A stored "watching" of 1 or "yes" therefore counts as true, and 0, "" or [] as false. The
  // string "false" is true, since only emptiness counts for strings.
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
std::string as_text(const core::Json& value) {
  // Strings are returned directly because dump() would put quotes around them. Null becomes the
  // text "null", so callers that want it to mean "nothing" must test for it first.
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Also the list of keys the loader guarantees: whichever of these a stored file lacks is filled in
// from here.
core::Json default_preferences() {
  core::Json prefs = core::Json::object();
  prefs["watch_folder"] = "";
  prefs["watching"] = false;
  prefs["selected_program"] = "ableton";
  prefs["visible_programs"] = PROGRAM_ORDER;
  prefs["custom_hotkeys"] = core::Json::object();
  prefs["active_tab"] = "clipboard";
  return prefs;
}

// Order and duplicates are kept, and the result may be empty, so callers supply their own
// fallback.
std::vector<std::string> filter_program_ids(const core::Json& list) {
  std::vector<std::string> kept;
  for (const auto& entry : list) {
    if (entry.is_string() && is_program_id(entry.get<std::string>()))
      kept.push_back(entry.get<std::string>());
  }
  return kept;
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  // For an empty file this sets the fail bit on the buffer and not on the input, so the file
  // yields an empty text rather than a read error.
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buffer.str();
  // Text that is not valid UTF-8 is treated like an unreadable file, and the loader falls back to
  // the defaults.
  if (!core::decode_utf8(text)) return std::nullopt;
  return text;
}

std::vector<std::string> visible_programs_in(const core::Json& prefs) {
  // The key must exist, since a const lookup does not create it; the loader's filling-in of
  // defaults ensures that.
  const core::Json& stored = prefs["visible_programs"];
  std::vector<std::string> visible = stored.is_array() ? filter_program_ids(stored) : PROGRAM_ORDER;
  // Never returns an empty list, which lets selected_program_in take the first entry without a
  // check.
  return visible.empty() ? PROGRAM_ORDER : visible;
}

// The stored selection when it is one of the visible programs, else the first of them.
std::string selected_program_in(const core::Json& prefs) {
  const core::Json& stored = prefs["selected_program"];
  std::string selected = stored.is_null() ? "" : as_text(stored);
  std::vector<std::string> visible = visible_programs_in(prefs);
  return contains(visible, selected) ? selected : visible.front();
}

}  // namespace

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
  // The lookup fails, for instance, when the directory the environment names does not exist.
  if (error) temp = fs::path("/tmp");
  return temp / "orvane_hotkey_request.txt";
}

std::string default_watch_folder() {
  return (core::home_dir() / "Documents").string();
}

HotkeySettingsStore::HotkeySettingsStore(StoreOptions options) : options_(std::move(options)) {
  // A save killed between writing and renaming leaves its private file
  // behind; one untouched for this long belongs to no save in progress.
  core::remove_stale_temporaries(options_.config_file, STALE_TEMPORARY_AGE);
  load_preferences();
}

void HotkeySettingsStore::load_preferences() {
  preferences_ = read_preferences();
}

core::Json HotkeySettingsStore::read_preferences() const {
  core::Json defaults = default_preferences();
  std::error_code error;
  fs::path path = options_.config_file;
  // The legacy file is consulted only when the store uses the default path and nothing exists
  // there, so a store given another path never picks up the user's old preferences. Saves go to
  // config_file, after which the legacy file is no longer read.
  if (!fs::exists(path, error) && path == default_config_file() &&
      fs::exists(options_.legacy_config_file, error)) {
    path = options_.legacy_config_file;
  }
  if (!fs::exists(path, error)) return defaults;
  std::optional<std::string> text = read_utf8_file(path);
  if (!text) return defaults;

  std::optional<core::Json> parsed = core::parse_json(*text);
  if (!parsed) {
    // The earlier line format: the folder, then "true" when watching.
    std::vector<std::string> lines = split_lines(*text);
    // For example "/music" on the first line and "true" on the second give that folder with
    // watching on. The other settings keep their defaults.
    defaults["watch_folder"] = lines.empty() ? "" : lines[0];
    defaults["watching"] = lines.size() > 1 && core::normalized(lines[1]) == "true";
    return defaults;
  }
  // Valid JSON of another kind, such as a list or a bare number, holds no settings to keep.
  if (!parsed->is_object()) return defaults;

  core::Json prefs = std::move(*parsed);
  // Only missing keys are added. Keys unknown to this code stay in the object and are written back
  // by the next save.
  for (const auto& [key, value] : defaults.items()) {
    if (!prefs.contains(key)) prefs[key] = value;
  }

  std::vector<std::string> visible =
      prefs["visible_programs"].is_array() ? filter_program_ids(prefs["visible_programs"]) : PROGRAM_ORDER;
  if (visible.empty()) visible = PROGRAM_ORDER;
  prefs["visible_programs"] = visible;

  const core::Json& selected_value = prefs["selected_program"];
  // Copied out before the entry is overwritten below, because selected_value refers into prefs.
  std::string selected = selected_value.is_string() ? selected_value.get<std::string>() : "";
  // Two fallbacks follow each other: with only "ableton" visible, an unknown id first becomes
  // "logic_pro" and then, as that is hidden, "ableton".
  if (!is_program_id(selected)) selected = DEFAULT_PROGRAM_ID;
  if (!contains(visible, selected)) selected = visible.front();
  prefs["selected_program"] = selected;

  core::Json custom = core::Json::object();
  if (prefs["custom_hotkeys"].is_object()) {
    for (const auto& [program_id, value] : prefs["custom_hotkeys"].items()) {
      if (!is_program_id(program_id)) continue;
      // Shortcuts are normalised again for this platform. One refused here, such as "cmd+e" on
      // "windows" or a stored null read as the text "null", is dropped, so the profile's default
      // applies. A blank one is no problem and is kept as "".
      auto [hotkey, problem] = normalize_hotkey_value(as_text(value), options_.platform_key);
      if (problem) continue;
      custom[program_id] = hotkey;
    }
  }
  prefs["custom_hotkeys"] = custom;
  return prefs;
}

void HotkeySettingsStore::persist() const {
  std::lock_guard lock(mutex_);
  const fs::path& path = options_.config_file;
  // Without an error code argument this throws when the directory cannot be made, and the save
  // then fails before any writing.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // The last argument of dump escapes non-ASCII characters, so the file is plain ASCII. The mode
  // given applies to a new file; an existing one keeps its own.
  core::write_file_atomically(path, preferences_.dump(2, ' ', true),
                              {.new_file_mode = 0644, .keep_existing_mode = true, .subject = "preferences"});
}

// An empty result covers both a platform the profile does not list, such as "other", and one
// listed with an empty shortcut.
std::string HotkeySettingsStore::get_program_default_hotkey(const std::string& program_id) const {
  const ProgramProfile& profile = profile_or_default(program_id);
  auto found = profile.default_hotkeys.find(options_.platform_key);
  return found == profile.default_hotkeys.end() ? "" : found->second;
}

std::string HotkeySettingsStore::get_watch_folder() const {
  std::lock_guard lock(mutex_);
  const core::Json* value = preferences_.contains("watch_folder") ? &preferences_["watch_folder"] : nullptr;
  if (value == nullptr || value->is_null()) return "";
  return core::trim(as_text(*value));
}

std::string HotkeySettingsStore::get_effective_watch_folder() const {
  std::lock_guard lock(mutex_);
  std::string folder = get_watch_folder();
  std::error_code error;
  // The "~" is expanded only for the test, and the folder is returned as stored. The test runs on
  // each call, so a folder that is absent for a while gives the default without the setting being
  // lost.
  if (!folder.empty() && fs::exists(core::expand_user(folder), error)) return folder;
  return default_watch_folder();
}

bool HotkeySettingsStore::get_watching_requested() const {
  std::lock_guard lock(mutex_);
  return preferences_.contains("watching") && truthy(preferences_["watching"]);
}

// An argument left out keeps its setting, and a blank folder clears the stored one so that the
// default applies again.
WatchPreferences HotkeySettingsStore::update_watch_preferences(const std::optional<std::string>& watch_folder,
                                                               std::optional<bool> watching) {
  std::lock_guard lock(mutex_);
  if (watch_folder) {
    std::string folder = core::trim(*watch_folder);
    std::error_code error;
    if (!folder.empty() && !fs::is_directory(core::expand_user(folder), error)) {
      // Thrown before either setting is assigned, so a refused folder leaves both memory and file
      // as they were.
      throw SettingsValidationError("Watch folder does not exist: " + folder);
    }
    preferences_["watch_folder"] = folder;
  }
  if (watching) preferences_["watching"] = *watching;
  persist();
  return {get_effective_watch_folder(), get_watching_requested()};
}

// Exactly one half of the pair is set: the hotkey, or the reason there is none.
std::pair<std::optional<std::string>, std::optional<std::string>>
HotkeySettingsStore::resolve_effective_hotkey(const std::optional<std::string>& program_id) const {
  std::lock_guard lock(mutex_);
  const std::string target = get_effective_program_id(program_id);
  std::string candidate;
  const core::Json& custom = preferences_["custom_hotkeys"];
  if (custom.is_object() && custom.contains(target))
    candidate = unicode_lower(core::trim(as_text(custom[target])));
  // A blank custom shortcut means "use the default", so "" in the map behaves like a missing
  // entry.
  if (candidate.empty()) candidate = get_program_default_hotkey(target);
  // Reached for logic_pro on "windows", whose default is empty, and for either program on "other".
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
  // The id is passed on unchecked; for an unknown one, the label and default shortcut lookups use
  // the default program's profile.
  if (program_id && !program_id->empty()) return *program_id;
  return get_selected_program_id();
}

std::string HotkeySettingsStore::get_selected_program_id() const {
  std::lock_guard lock(mutex_);
  if (auto beta = packaged_beta_target_daw()) return *beta;
  std::string selected = selected_program_in(preferences_);
  // Changes memory only, even though the method is const; the file receives the repaired value
  // with the next save.
  preferences_["selected_program"] = selected;  // a selection no longer visible is repaired
  return selected;
}

// Reads the file afresh and takes no lock, so it sees what another process has saved and never
// waits for a save in this one. Nothing in memory is changed.
std::string HotkeySettingsStore::read_selected_program_id() const {
  if (auto beta = packaged_beta_target_daw()) return *beta;
  return selected_program_in(read_preferences());
}

std::vector<std::string> HotkeySettingsStore::get_visible_programs() const {
  std::lock_guard lock(mutex_);
  if (auto beta = packaged_beta_target_daw()) return {*beta};
  return visible_programs_in(preferences_);
}

std::string HotkeySettingsStore::get_program_label(const std::string& program_id) {
  return profile_or_default(program_id).label;
}

core::Json HotkeySettingsStore::get_snapshot() const {
  std::lock_guard lock(mutex_);
  // With a pinned program the order, the defaults and the labels below shrink to that one entry.
  const std::vector<std::string> order = packaged_beta_target_daw() ? get_visible_programs() : PROGRAM_ORDER;
  const std::string selected = get_selected_program_id();
  core::Json snapshot = core::Json::object();
  snapshot["selected_program"] = selected;
  snapshot["visible_programs"] = get_visible_programs();
  snapshot["custom_hotkeys"] =
      preferences_["custom_hotkeys"].is_object() ? preferences_["custom_hotkeys"] : core::Json::object();
  core::Json defaults = core::Json::object();
  for (const std::string& program_id : order) {
    const std::string normalized = get_program_default_hotkey(program_id);
    defaults[program_id] = {{"normalized", normalized},
                            {"label", normalized.empty() ? "No default" : format_hotkey_label(normalized)}};
  }
  snapshot["default_hotkeys_by_program"] = defaults;
  // The outcome fills three fields: on success the hotkey and its label with a null error,
  // otherwise a null hotkey, "Not configured" and the reason.
  auto [hotkey, problem] = resolve_effective_hotkey(selected);
  snapshot["effective_hotkey"] = hotkey ? core::Json(*hotkey) : core::Json(nullptr);
  snapshot["effective_hotkey_label"] = hotkey ? format_hotkey_label(*hotkey) : "Not configured";
  snapshot["effective_hotkey_error"] = problem ? core::Json(*problem) : core::Json(nullptr);
  snapshot["global_hotkey"] = default_hotkey();
  snapshot["program_order"] = order;
  core::Json labels = core::Json::object();
  for (const std::string& program_id : order)
    labels[program_id] = get_program_label(program_id);
  snapshot["program_labels"] = labels;
  return snapshot;
}

core::Json HotkeySettingsStore::update_settings(const SettingsUpdate& update) {
  std::lock_guard lock(mutex_);
  // With a pinned program the update is ignored without an error, and the caller gets the
  // unchanged settings.
  if (packaged_beta_target_daw()) return get_snapshot();

  std::vector<std::string> next_visible = get_visible_programs();
  if (update.visible_programs) {
    std::vector<std::string> filtered;
    for (const std::string& entry : *update.visible_programs) {
      // Unknown ids are skipped rather than refused: ["ableton", "x"] keeps "ableton", while ["x"]
      // leaves nothing and throws.
      if (is_program_id(entry)) filtered.push_back(entry);
    }
    if (filtered.empty()) throw SettingsValidationError("At least one program must remain visible.");
    next_visible = filtered;
  }

  core::Json next_custom =
      preferences_["custom_hotkeys"].is_object() ? preferences_["custom_hotkeys"] : core::Json::object();
  if (update.custom_hotkeys) {
    const core::Json& given = *update.custom_hotkeys;
    // A given map replaces the old one entirely. On "mac", {"ableton": "Shift+Cmd+E"} stores
    // "cmd+shift+e" for ableton and "" for logic_pro, clearing any earlier shortcut there. Ids
    // outside PROGRAM_ORDER are never looked at.
    next_custom = core::Json::object();
    for (const std::string& program_id : PROGRAM_ORDER) {
      std::string value;
      if (given.is_object() && given.contains(program_id) && !given[program_id].is_null()) {
        value = core::trim(as_text(given[program_id]));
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
  // An unknown id is an error, but a known one that is hidden is replaced: choosing "logic_pro"
  // with only "ableton" visible stores "ableton".
  if (!is_program_id(next_selected)) throw SettingsValidationError("Unknown program: " + next_selected);
  if (!contains(next_visible, next_selected)) next_selected = next_visible.front();

  // The checks that can refuse the update lie above, so a refused one stores none of its three
  // values.
  preferences_["visible_programs"] = next_visible;
  preferences_["custom_hotkeys"] = next_custom;
  preferences_["selected_program"] = next_selected;
  persist();
  return get_snapshot();
}

// Going through update_settings applies the same checks and the same save. An empty id keeps the
// current selection.
core::Json HotkeySettingsStore::set_selected_program(const std::string& program_id) {
  SettingsUpdate update;
  update.selected_program = program_id;
  return update_settings(update);
}

}  // namespace hotkeys
