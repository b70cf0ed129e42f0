/*
 * Keeps the preferences in memory over one JSON file. `loaded_` is the document read at
 * construction, `changed_` holds the members set since, and member() looks in the second first. An
 * update checks its input, alters `changed_` and raises `generation_` under `mutex_`, then
 * releases it and calls save(), which renders both parts and replaces the file atomically under
 * `save_mutex_`. Methods ending in _locked expect the caller to hold `mutex_`; the public getters
 * take it and call them. A program pinned by the environment overrides the stored selection and
 * visible list.
 */
#include "prefs/settings_store.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "prefs/lists.hpp"
#include "prefs/utf8_text.hpp"

namespace prefs {
namespace {

constexpr std::chrono::seconds STALE_TEMPORARY_AGE{60};
// Private files of a save are named like write_file_atomically's, so the
// sweep at start-up also removes those of a copy that was killed midway.
constexpr std::string_view STAGING_TAG = ".tmp-";
constexpr std::string_view COPY_TAG = ".corrupt-";

using detail::contains;

// Python truthiness of a JSON value.
bool truthy(const core::Json& value) {
  // Text counts by length, not meaning: "false" and "0" are true, "" is false.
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
  // dump() would put quotes around a string. A null becomes the text "null", so callers for whom
  // null means empty test for it first.
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Members a file lacks are filled in from here, and member() throws for a key found nowhere, so a
// setting that is read by name needs an entry.
core::Json default_preferences() {
  core::Json preferences = core::Json::object();
  preferences["watch_folder"] = "";
  preferences["watching"] = false;
  preferences["selected_program"] = "ableton";
  preferences["visible_programs"] = PROGRAM_ORDER;
  preferences["custom_hotkeys"] = core::Json::object();
  preferences["active_tab"] = "clipboard";
  return preferences;
}

std::vector<std::string> filter_program_ids(const core::Json& list) {
  std::vector<std::string> kept;
  for (const auto& entry : list) {
    if (entry.is_string() && is_program_id(entry.get<std::string>()))
      kept.push_back(entry.get<std::string>());
  }
  return kept;
}

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Only a read error counts: an empty file puts failbit on `buffer`, not on `in`, and comes back
  // as "" rather than nothing.
  if (in.bad()) return std::nullopt;
  return std::move(buffer).str();
}

// Whether text that is not JSON reads as the earlier line format (a folder,
// then "true" or "false"); more lines, or a start like a JSON document, is
// a damaged file instead.
bool looks_like_line_format(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (text[first] == '{' || text[first] == '[')) return false;
  std::vector<std::string> lines = split_lines(text);
  // Blank lines at the end do not count, so "folder", "true" and two empty lines still pass. An
  // empty text passes as well.
  while (!lines.empty() && core::trim(lines.back()).empty())
    lines.pop_back();
  return lines.size() <= 2;
}

// Renders the object as the preferences file holds it (two-space indents,
// non-ASCII escaped), taking each member from `changed` where it is set
// there. A line break in a rendered value is always indentation (breaks
// inside strings are escaped), so nested values are indented by inserting
// two spaces after each one.
std::string render(const core::Json& loaded, const core::Json& changed) {
  std::string out = "{";
  bool first = true;
  // Walks the members of `loaded` alone: a key set just in `changed` would not be written, while
  // members of the file that this code does not know are written back.
  for (const auto& [key, value] : loaded.items()) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += core::Json(key).dump(-1, ' ', true);
    out += ": ";
    const auto found = changed.find(key);
    const std::string text = (found != changed.end() ? *found : value).dump(2, ' ', true);
    for (std::size_t start = 0;;) {
      const std::size_t line_end = text.find('\n', start);
      if (line_end == std::string::npos) {
        out.append(text, start);
        break;
      }
      // The break itself is copied too, then the extra indent: a list entry at two spaces ends up
      // at four, its closing bracket at two.
      out.append(text, start, line_end + 1 - start).append("  ");
      start = line_end + 1;
    }
  }
  out += first ? "}" : "\n}";
  return out;
}

// The local time as "YYYYmmdd-HHMMSS".
std::string local_time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The stamp is 15 characters and a terminating zero; localtime_r fills the caller's own struct,
  // so threads do not share a buffer.
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// Both take a function that returns a member's current value.
template <typename Member>
std::vector<std::string> visible_programs_in(const Member& member) {
  // The result is never empty, so callers may take front(): a value that is no array, or one
  // without a known id, gives PROGRAM_ORDER.
  const core::Json& stored = member("visible_programs");
  std::vector<std::string> visible = stored.is_array() ? filter_program_ids(stored) : PROGRAM_ORDER;
  return visible.empty() ? PROGRAM_ORDER : visible;
}

// The stored selection when it is one of the visible programs, else the first of them.
template <typename Member>
std::string selected_program_in(const Member& member) {
  const core::Json& stored = member("selected_program");
  std::string selected = stored.is_null() ? "" : as_text(stored);
  std::vector<std::string> visible = visible_programs_in(member);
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
  if (error) temp = fs::path("/tmp");
  return temp / "orvane_hotkey_request.txt";
}

std::string default_watch_folder() {
  return (core::home_dir() / "Documents").string();
}

PreferencesReadOnlyError::PreferencesReadOnlyError(const fs::path& file)
    : core::DomainError(
          core::ErrorKind::conflict, "Preferences file is read-only: " + file.string(),
          core::coded_detail("preferences_read_only", "Preferences file is read-only: " + file.string())) {}

HotkeySettingsStore::HotkeySettingsStore(StoreOptions options, std::function<void()> before_write)
    : options_(std::move(options)), before_write_(std::move(before_write)) {
  // A save killed between writing and renaming leaves its private file
  // behind; one untouched for this long belongs to no save in progress.
  core::remove_stale_temporaries(options_.config_file, STALE_TEMPORARY_AGE);
  // Reading does not write: a problem is remembered here and acted on by the first save, which
  // copies the old file aside before replacing it.
  Loaded loaded = read_preferences();
  loaded_ = std::make_shared<const core::Json>(std::move(loaded.preferences));
  unparsed_problem_ = std::move(loaded.problem);
}

// Returns a complete set of members in each case, plus a problem when the next save would
// overwrite content that could not be read or parsed. Missing, unreadable and non-object files
// give the defaults.
HotkeySettingsStore::Loaded HotkeySettingsStore::read_preferences() const {
  core::Json defaults = default_preferences();
  std::error_code error;
  fs::path path = options_.config_file;
  // The legacy file is a fallback for the default path alone; a store opened on another path
  // starts from defaults when its file is missing.
  if (!fs::exists(path, error) && path == default_config_file() &&
      fs::exists(options_.legacy_config_file, error)) {
    path = options_.legacy_config_file;
  }
  if (!fs::exists(path, error)) return {defaults, std::nullopt};
  // Only the file this store writes can lose anything; the legacy file is never written.
  const bool own_file = path == options_.config_file && fs::is_regular_file(path, error);
  const auto lost = [own_file](const char* problem) {
    return own_file ? std::optional<std::string>(problem) : std::nullopt;
  };
  std::optional<std::string> text = read_bytes(path);
  if (!text) return {defaults, lost("not readable")};
  if (!core::decode_utf8(*text)) return {defaults, lost("not valid UTF-8")};

  std::optional<core::Json> parsed = core::parse_json(*text);
  if (!parsed) {
    // The earlier line format: the folder, then "true" when watching.
    std::vector<std::string> lines = split_lines(*text);
    defaults["watch_folder"] = lines.empty() ? "" : lines[0];
    defaults["watching"] = lines.size() > 1 && core::normalized(lines[1]) == "true";
    return {defaults, looks_like_line_format(*text) ? std::nullopt : lost("not valid JSON")};
  }
  if (!parsed->is_object()) return {defaults, lost("not a JSON object")};

  // The parsed object is kept whole, so members this code does not know survive a save.
  core::Json preferences = std::move(*parsed);
  for (const auto& [key, value] : defaults.items()) {
    if (!preferences.contains(key)) preferences[key] = value;
  }

  std::vector<std::string> visible = preferences["visible_programs"].is_array()
                                         ? filter_program_ids(preferences["visible_programs"])
                                         : PROGRAM_ORDER;
  if (visible.empty()) visible = PROGRAM_ORDER;
  preferences["visible_programs"] = visible;

  const core::Json& selected_value = preferences["selected_program"];
  std::string selected = selected_value.is_string() ? selected_value.get<std::string>() : "";
  // Two steps in this order: an unknown id becomes DEFAULT_PROGRAM_ID, then a hidden one becomes
  // the first visible. With just "ableton" visible, "xyz" goes to "logic_pro" and on to "ableton".
  if (!is_program_id(selected)) selected = DEFAULT_PROGRAM_ID;
  if (!contains(visible, selected)) selected = visible.front();
  preferences["selected_program"] = selected;

  core::Json custom = core::Json::object();
  if (preferences["custom_hotkeys"].is_object()) {
    for (const auto& [program_id, value] : preferences["custom_hotkeys"].items()) {
      if (!is_program_id(program_id)) continue;
      auto [hotkey, problem] = normalize_hotkey_value(as_text(value), options_.platform_key);
      // A hotkey that does not pass is dropped, and the program falls back to its default; on
      // Windows "cmd+e" is such a one. An empty one passes and stays "", which also means the
      // default.
      if (problem) continue;
      custom[program_id] = hotkey;
    }
  }
  preferences["custom_hotkeys"] = custom;
  return {std::move(preferences), std::nullopt};
}

// The caller holds `mutex_`. The reference points into `changed_` or `loaded_`, so it must not be
// used after that member is set again.
const core::Json& HotkeySettingsStore::member(const std::string& key) const {
  const auto found = changed_.find(key);
  return found != changed_.end() ? *found : loaded_->at(key);
}

bool HotkeySettingsStore::read_only() const {
  // The mode bits themselves: root passes every access(2) check, and
  // rename(2) would replace the file whatever its mode.
  struct stat info {};
  // A missing file is not read-only, so a first save can create it. Mode 0444 gives true, 0644
  // false; just the owner's bit is looked at.
  return ::stat(options_.config_file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         (info.st_mode & S_IWUSR) == 0;
}

void HotkeySettingsStore::refuse_read_only() const {
  if (read_only()) throw PreferencesReadOnlyError(options_.config_file);
}

// Takes `save_mutex_`, then `mutex_` briefly. Callers must have released `mutex_`, or two threads
// could each hold the lock the other needs. Writers run one at a time for the whole save, while
// readers wait just for the copy of the state and not for the disk.
void HotkeySettingsStore::save() {
  std::lock_guard save_lock(save_mutex_);
  std::shared_ptr<const core::Json> loaded;
  core::Json changed;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (saved_generation_ >= generation_) return;  // written by a save that began after the change
    loaded = loaded_;
    changed = changed_;
    generation = generation_;
  }
  refuse_read_only();  // the mode may have changed since the update looked
  if (before_write_) before_write_();
  const std::string content = render(*loaded, changed);
  const fs::path& path = options_.config_file;
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // The copy comes before the write that destroys the original. If it throws, the file is
  // untouched and the problem stays set, so the next save tries again.
  if (unparsed_problem_) {
    keep_unparsed_copy(*unparsed_problem_);
    unparsed_problem_.reset();
  }
  core::write_file_atomically(path, content,
                              {.new_file_mode = 0644, .keep_existing_mode = true, .subject = "preferences"});
  // Set after the write succeeded: a save that threw leaves the number behind `generation_`, and
  // the next one writes the same changes.
  saved_generation_ = generation;
}

void HotkeySettingsStore::keep_unparsed_copy(const std::string& problem) const {
  const fs::path& path = options_.config_file;
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return;  // removed or replaced since: nothing of it to lose
  const std::optional<std::string> content = read_bytes(path);
  // Throwing stops save() before it replaces content that was not kept.
  if (!content) {
    throw fs::filesystem_error("cannot keep a copy of preferences", path,
                               std::make_error_code(std::errc::io_error));
  }
  const fs::perms mode = fs::status(path, error).permissions() & fs::perms::all;
  const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  // Written under a private name and linked afterwards, so the dated name appears with its full
  // content.
  core::StagedFile staged = core::StagedFile::write(directory, name, STAGING_TAG, *content,
                                                    static_cast<mode_t>(mode), "preferences copy");
  // A dated name; a copy made earlier (the same second included) is never replaced.
  const std::string base = name + std::string(COPY_TAG) + local_time_stamp();
  // The names tried are base, base-2, base-3 and so on up to base-1000; a false from
  // link_exclusive moves on to the next.
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    const fs::path copy = directory / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
    if (staged.link_exclusive(copy)) {
      core::log_warning("preferences file {} could not be parsed ({}); its content was kept in {}",
                        path.string(), problem, copy.string());
      return;
    }
  }
  throw fs::filesystem_error("cannot keep a copy of preferences", directory / base,
                             std::make_error_code(std::errc::file_exists));
}

std::string HotkeySettingsStore::get_program_default_hotkey(const std::string& program_id) const {
  const ProgramProfile& profile = profile_or_default(program_id);
  // Two ways to have no shortcut end as "": a platform the profile does not list and an empty
  // entry.
  auto found = profile.default_hotkeys.find(options_.platform_key);
  return found == profile.default_hotkeys.end() ? "" : found->second;
}

std::string HotkeySettingsStore::get_watch_folder() const {
  std::lock_guard lock(mutex_);
  return watch_folder_locked();
}

std::string HotkeySettingsStore::get_effective_watch_folder() const {
  std::lock_guard lock(mutex_);
  return effective_watch_folder_locked();
}

bool HotkeySettingsStore::get_watching_requested() const {
  std::lock_guard lock(mutex_);
  return watching_requested_locked();
}

std::string HotkeySettingsStore::watch_folder_locked() const {
  const core::Json& value = member("watch_folder");
  if (value.is_null()) return "";
  return core::trim(as_text(value));
}

std::string HotkeySettingsStore::effective_watch_folder_locked() const {
  std::string folder = watch_folder_locked();
  std::error_code error;
  // Expanded for the check alone: the folder is returned as stored. An empty or vanished folder
  // gives the default one.
  if (!folder.empty() && fs::exists(core::expand_user(folder), error)) return folder;
  return default_watch_folder();
}

bool HotkeySettingsStore::watching_requested_locked() const {
  return truthy(member("watching"));
}

WatchPreferences HotkeySettingsStore::update_watch_preferences(const std::optional<std::string>& watch_folder,
                                                               std::optional<bool> watching) {
  WatchPreferences result;
  {
    std::lock_guard lock(mutex_);
    std::optional<std::string> folder;
    if (watch_folder) {
      folder = core::trim(*watch_folder);
      std::error_code error;
      // An empty folder is accepted and clears the setting, after which the effective folder is
      // the default one.
      if (!folder->empty() && !fs::is_directory(core::expand_user(*folder), error)) {
        throw SettingsValidationError("Watch folder does not exist: " + *folder);
      }
    }
    // A new folder is a setting the user asked to save. The watching wish
    // follows the watch itself (started, stopped, given up at start-up), so
    // a read-only file must not stop the watch: it is kept for this run only.
    const bool kept_in_memory = !folder && read_only();
    // Refusing comes before the first assignment, so a failed call leaves `changed_` as it was.
    if (folder) refuse_read_only();
    if (folder) changed_["watch_folder"] = *folder;
    if (watching) changed_["watching"] = *watching;
    ++generation_;  // saved even when nothing was given
    result = {effective_watch_folder_locked(), watching_requested_locked()};
    // `generation_` has already moved, so a later save in this run that does succeed writes this
    // wish too.
    if (kept_in_memory) {
      core::log_warning("preferences file {} is read-only; the watch state is kept until the service stops",
                        options_.config_file.string());
      return result;
    }
  }
  // Outside the block, because save() takes `mutex_` itself.
  save();
  return result;
}

std::pair<std::optional<std::string>, std::optional<std::string>>
HotkeySettingsStore::resolve_effective_hotkey(const std::optional<std::string>& program_id) const {
  std::lock_guard lock(mutex_);
  return resolve_effective_hotkey_locked(program_id);
}

std::pair<std::optional<std::string>, std::optional<std::string>>
HotkeySettingsStore::resolve_effective_hotkey_locked(const std::optional<std::string>& program_id) const {
  const std::string target = effective_program_id_locked(program_id);
  std::string candidate;
  const core::Json& custom = member("custom_hotkeys");
  if (custom.is_object() && custom.contains(target))
    candidate = unicode_lower(core::trim(as_text(custom[target])));
  // An empty custom hotkey means the default. On Windows "logic_pro" without one finds "" there
  // too and ends with the message below.
  if (candidate.empty()) candidate = get_program_default_hotkey(target);
  if (candidate.empty()) {
    return {std::nullopt,
            get_program_label(target) + " has no default shortcut on this platform. Set one in Settings."};
  }
  // Defaults pass through the same rules as typed hotkeys.
  auto [hotkey, problem] = normalize_hotkey_value(candidate, options_.platform_key);
  if (problem) return {std::nullopt, problem};
  return {hotkey, std::nullopt};
}

std::string HotkeySettingsStore::get_effective_program_id(
    const std::optional<std::string>& program_id) const {
  std::lock_guard lock(mutex_);
  return effective_program_id_locked(program_id);
}

std::string HotkeySettingsStore::effective_program_id_locked(
    const std::optional<std::string>& program_id) const {
  // A pinned program outranks the argument. A given id is passed on unchecked; an unknown one
  // later gets the default profile's label and shortcut.
  if (auto beta = packaged_beta_target_daw()) return *beta;
  if (program_id && !program_id->empty()) return *program_id;
  return selected_program_id_locked();
}

std::string HotkeySettingsStore::get_selected_program_id() const {
  std::lock_guard lock(mutex_);
  return selected_program_id_locked();
}

std::string HotkeySettingsStore::selected_program_id_locked() const {
  if (auto beta = packaged_beta_target_daw()) return *beta;
  const auto current = [this](const std::string& key) -> const core::Json& { return member(key); };
  std::string selected = selected_program_in(current);
  // Changes state in a const method, so `mutex_` is needed even for this read. `generation_` stays
  // put: the repair is written with the next update, not on its own.
  if (member("selected_program") != selected) changed_["selected_program"] = selected;  // repaired
  return selected;
}

std::vector<std::string> HotkeySettingsStore::get_visible_programs() const {
  std::lock_guard lock(mutex_);
  return visible_programs_locked();
}

std::vector<std::string> HotkeySettingsStore::visible_programs_locked() const {
  if (auto beta = packaged_beta_target_daw()) return {*beta};
  return visible_programs_in([this](const std::string& key) -> const core::Json& { return member(key); });
}

std::string HotkeySettingsStore::get_program_label(const std::string& program_id) {
  return profile_or_default(program_id).label;
}

core::Json HotkeySettingsStore::get_snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_locked();
}

core::Json HotkeySettingsStore::snapshot_locked() const {
  // A pinned build lists just its one program; otherwise hidden programs are listed too.
  const std::vector<std::string> order =
      packaged_beta_target_daw() ? visible_programs_locked() : PROGRAM_ORDER;
  const std::string selected = selected_program_id_locked();
  core::Json snapshot = core::Json::object();
  snapshot["selected_program"] = selected;
  snapshot["visible_programs"] = visible_programs_locked();
  snapshot["custom_hotkeys"] =
      member("custom_hotkeys").is_object() ? member("custom_hotkeys") : core::Json::object();
  core::Json defaults = core::Json::object();
  for (const std::string& program_id : order) {
    const std::string normalized = get_program_default_hotkey(program_id);
    defaults[program_id] = {{"normalized", normalized},
                            {"label", normalized.empty() ? "No default" : format_hotkey_label(normalized)}};
  }
  snapshot["default_hotkeys_by_program"] = defaults;
  auto [hotkey, problem] = resolve_effective_hotkey_locked(selected);
  // One of `hotkey` and `problem` is set, so either this member or the error below is null.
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
  std::unique_lock lock(mutex_);
  if (packaged_beta_target_daw()) return snapshot_locked();

  std::vector<std::string> next_visible = visible_programs_locked();
  if (update.visible_programs) {
    std::vector<std::string> filtered;
    for (const std::string& entry : *update.visible_programs) {
      if (is_program_id(entry)) filtered.push_back(entry);
    }
    // Unknown ids were dropped silently, so a list of nothing else is refused like an empty one.
    if (filtered.empty()) throw SettingsValidationError("At least one program must remain visible.");
    next_visible = filtered;
  }

  core::Json next_custom =
      member("custom_hotkeys").is_object() ? member("custom_hotkeys") : core::Json::object();
  if (update.custom_hotkeys) {
    const core::Json& given = *update.custom_hotkeys;
    // A given set replaces the old one whole: {"ableton": "Shift + Ctrl + X"} stores
    // "ctrl+shift+x" for "ableton" and "" for "logic_pro", even if that had one before.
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
                                  : selected_program_id_locked();
  if (!is_program_id(next_selected)) throw SettingsValidationError("Unknown program: " + next_selected);
  // A selection hidden by the same update moves to the first visible program instead of failing.
  if (!contains(next_visible, next_selected)) next_selected = next_visible.front();

  // The last check: whatever throws up to here leaves no part of this update behind.
  refuse_read_only();
  changed_["visible_programs"] = next_visible;
  changed_["custom_hotkeys"] = next_custom;
  changed_["selected_program"] = next_selected;
  ++generation_;
  // Taken before the unlock, so the result shows this update and not one made right after it.
  core::Json snapshot = snapshot_locked();
  // save() takes `mutex_` itself. If it throws, the new settings stay in memory and go out with
  // the next save.
  lock.unlock();
  save();
  return snapshot;
}

core::Json HotkeySettingsStore::set_selected_program(const std::string& program_id) {
  SettingsUpdate update;
  // The other members stay unset and so keep their values; an empty id keeps the current
  // selection.
  update.selected_program = program_id;
  return update_settings(update);
}

}  // namespace prefs
