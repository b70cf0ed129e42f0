/*
 * Stores finished results by normalized prompt in a JSON file and turns them back into results
 * with fresh MIDI files. A result becomes a CacheEntry with its MIDI held as Base64; get looks for
 * an exact key, then for trigger words, then for the nearest key, and a prepare method writes the
 * files for the entry found. The _locked methods expect mutex_ to be held, and the public lookups
 * first reload the file if its stamp has changed. Takes go to a separate append-only journal and
 * reach the cache only through bless_take.
 */
#include "collab/demo_cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "core/unique_fd.hpp"
#include "llm/settings.hpp"
#include "midi/payload.hpp"
#include "pipeline/text.hpp"

namespace collab {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Stands after any namespace in the key of an entry found by trigger words; get skips entries with
// triggers whose key lacks it.
constexpr std::string_view KEYWORD_PREFIX = "trigger::";
// The order matters: from_json demands the first REQUIRED_FIELDS names and lets the others be
// missing. A new optional field goes at the end; a new required one goes among the first, with the
// count raised.
constexpr const char* ENTRY_FIELDS[] = {
    "prompt_key",      "intent",          "assistant_text",    "edit_summary",
    "midi_output_b64", "input_midi_hash", "created_at",        "track_creation_request",
    "track_creations", "extra",           "trigger_substrings"};
constexpr std::size_t REQUIRED_FIELDS = 7;

// Reads a whole file; nothing (with the reason in `error`) when it cannot.
std::optional<std::string> read_file(const fs::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = fmt::format("cannot open {}: {}", path.string(), std::strerror(errno));
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) {
    error = fmt::format("cannot read {}", path.string());
    return std::nullopt;
  }
  return std::move(out).str();
}

// Reads a result's MIDI file as Base64; logs `warning` and returns nothing when it cannot.
std::optional<std::string> stored_midi(const Json& path, std::string_view warning) {
  // A result without an output path is normal, so this case is silent; only a path that cannot be
  // read is logged. `warning` needs one {} for the reason.
  if (!path.is_string()) return std::nullopt;
  std::string error;
  if (auto bytes = read_file(path.get<std::string>(), error)) return core::base64_encode(*bytes);
  core::log_warning("{}", fmt::format(fmt::runtime(warning), error));
  return std::nullopt;
}

// Decodes cached MIDI; throws when the text is not Base64.
std::string decoded_midi(const std::string& b64) {
  auto bytes = core::strict_base64_decode(b64);
  if (!bytes) throw std::runtime_error("cached MIDI is not valid Base64");
  return std::move(*bytes);
}

// Throws when the directory or the file cannot be written. prepare_result and
// prepare_collab_result catch that, while prepare_transcribe_result lets it reach its caller.
void write_midi(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  core::write_file_atomically(
      path, bytes, {.new_file_mode = std::nullopt, .keep_existing_mode = true, .subject = "MIDI output"});
}

fs::path midi_output_dir() {
  return core::output_dirs().second;
}

// The member of an object, or null when it is absent or `object` is no object.
const Json& member_or_null(const Json& object, const char* name) {
  // One shared null serves all absent members, so the method can return a reference. Otherwise the
  // reference leads into `object`, which must outlive it.
  static const Json null;
  if (!object.is_object()) return null;
  const auto found = object.find(name);
  return found == object.end() ? null : *found;
}

std::optional<std::string> optional_text(const Json& value) {
  return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
}

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

std::string or_none(const std::optional<std::string>& text) {
  return text ? *text : "None";
}

// Keeps a stored role from naming anything outside the output directory.
std::string safe_role(const Json& role) {
  // A missing, empty or non-string role becomes "keys". Separators turn into underscores, so
  // "../lead" gives ".._lead" and stays a plain file name. The cast keeps UTF-8 bytes, which can
  // be negative as char, from being taken for control characters.
  std::string out = role.is_string() && !role.get<std::string>().empty() ? role.get<std::string>() : "keys";
  for (char& c : out)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  return out;
}

// Splits UTF-8 text into code points (a stray byte counts as one), so that
// edit distances count characters, not bytes.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const core::CodePoint point = core::decode_utf8_at(text, i);
    // A real U+FFFD in the text takes three bytes, so a length of one marks a byte that could not
    // be decoded. Byte 0xFF is stored as 0x1100FF.
    const bool stray = point.value == 0xFFFD && point.length == 1;
    // A stray byte lies outside Unicode: never equal to a real character.
    out.push_back(stray ? 0x110000 + static_cast<unsigned char>(text[i]) : point.value);
    // The loop moves on by the decoded length, so it relies on that being at least one.
    i += point.length;
  }
  return out;
}

// A hash missing on either side counts as agreement: entries stored without an input clip match
// any clip, and so does a lookup whose clip is absent or unreadable.
bool hashes_agree(const std::optional<std::string>& stored, const std::optional<std::string>& current) {
  return !stored || !current || *stored == *current;
}

// An empty trigger list counts as none, so such an entry takes part in the nearest-key search
// instead of the trigger search.
bool has_triggers(const CacheEntry& entry) {
  return entry.trigger_substrings && !entry.trigger_substrings->empty();
}

// The text fields' readers for CacheEntry::from_json.
std::string required_text(const Json& value, const char* name) {
  if (!value.is_string()) throw std::invalid_argument(fmt::format("field {} must be a string", name));
  return value.get<std::string>();
}
std::optional<std::string> nullable_text(const Json& value, const char* name) {
  if (value.is_null()) return std::nullopt;
  return required_text(value, name);
}
// `list` chooses the type asked for besides null: true for an array, false for an object.
Json nullable_of(const Json& value, const char* name, bool list) {
  if (value.is_null() || (list ? value.is_array() : value.is_object())) return value;
  throw std::invalid_argument(
      fmt::format("field {} must be {} or null", name, list ? "a list" : "an object"));
}

}  // namespace

bool demo_cache_enabled_for(const std::optional<std::string>& value) {
  // An unset variable leaves the cache on. Once set, only the exact text 1 does, so an empty value
  // or "true" turns it off.
  return !value || *value == "1";
}

bool demo_cache_enabled() {
  // Read once, at the first call; later changes to the environment have no effect in this process.
  static const bool enabled = demo_cache_enabled_for(core::get_env("DEMO_CACHE_ENABLED"));
  return enabled;
}

double demo_replay_time_scale() {
  // Worked out once and then kept, so a bad value is logged a single time.
  static const double scale = [] {
    const std::string text = core::env_trimmed("QUAVIX_DEMO_REPLAY_TIME_SCALE");
    if (text.empty()) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be a number: "2x" stops strtod before the end and is refused. The finite
    // test is needed because strtod also accepts "inf" and "nan". Zero is allowed.
    if (end != text.c_str() + text.size() || !std::isfinite(value) || value < 0) {
      core::log_warning("QUAVIX_DEMO_REPLAY_TIME_SCALE must be a non-negative number, got {}; using 1",
                        core::py_repr(text));
      return 1.0;
    }
    return value;
  }();
  return scale;
}

// Stored keys, lookup texts and trigger words all go through here, so differences in case or
// spacing do not prevent a match. A change to this method would leave keys already in the file out
// of step with new lookups.
std::string normalize_prompt(std::string_view text) {
  return pipeline::detail::collapse_white_space(core::lower_unicode(text));
}

std::optional<std::string> input_midi_hash(const std::optional<fs::path>& path) {
  if (!path || path->empty()) return std::nullopt;
  std::string error;
  const auto bytes = read_file(*path, error);
  // A file that cannot be read gives no hash and no log line; hashes_agree then treats the clip as
  // matching.
  if (!bytes) return std::nullopt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), digest);
  std::string hex;
  // Only the first 8 digest bytes are kept, giving 16 hex digits; {:02x} keeps a leading zero, so
  // byte 10 is written 0a. Stored entries hold this short form, so another length would no longer
  // equal them.
  for (int i = 0; i < 8; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::size_t levenshtein_distance(std::string_view a_text, std::string_view b_text) {
  const std::vector<char32_t> a = code_points(a_text);
  const std::vector<char32_t> b = code_points(b_text);
  // One row of the usual table is enough. Before each pass row[j] holds the distance from the
  // characters of `a` handled so far to the first j of `b`; at the start that is j insertions.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the upper-left value, which the next assignment overwrites.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The three choices are deletion, insertion, and substitution or match. For "ab" against "b"
      // the row goes from 0 1 to 1 1 and then to 2 1, so the distance is 1.
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// All eleven fields are written, absent ones as null, so from_json finds its required names again.
Json CacheEntry::to_json() const {
  Json triggers = trigger_substrings ? Json(*trigger_substrings) : Json();
  return Json{{"prompt_key", prompt_key},
              {"intent", intent},
              {"assistant_text", text_or_null(assistant_text)},
              {"edit_summary", text_or_null(edit_summary)},
              {"midi_output_b64", text_or_null(midi_output_b64)},
              {"input_midi_hash", text_or_null(input_midi_hash)},
              {"created_at", created_at},
              {"track_creation_request", track_creation_request},
              {"track_creations", track_creations},
              {"extra", extra},
              {"trigger_substrings", triggers}};
}

// Strict on purpose of its checks: an unknown field, a missing required one or a wrong type throws
// std::invalid_argument. load_locked catches this, while bless_take passes it on.
CacheEntry CacheEntry::from_json(const Json& value) {
  if (!value.is_object()) throw std::invalid_argument("an entry must be an object");
  for (const auto& [key, member] : value.items()) {
    if (std::find(std::begin(ENTRY_FIELDS), std::end(ENTRY_FIELDS), key) == std::end(ENTRY_FIELDS))
      throw std::invalid_argument(fmt::format("unknown field {}", key));
  }
  // Present is not the same as filled: assistant_text, for example, must be there but may be null.
  for (std::size_t i = 0; i < REQUIRED_FIELDS; ++i)
    if (!value.contains(ENTRY_FIELDS[i]))
      throw std::invalid_argument(fmt::format("missing field {}", ENTRY_FIELDS[i]));
  // Optional fields that are missing read as null here, which nullable_of accepts, so they need no
  // case of their own.
  const auto field = [&](const char* name) -> const Json& { return member_or_null(value, name); };
  CacheEntry entry{
      .prompt_key = required_text(field("prompt_key"), "prompt_key"),
      .intent = required_text(field("intent"), "intent"),
      .assistant_text = nullable_text(field("assistant_text"), "assistant_text"),
      .edit_summary = nullable_text(field("edit_summary"), "edit_summary"),
      .midi_output_b64 = nullable_text(field("midi_output_b64"), "midi_output_b64"),
      .input_midi_hash = nullable_text(field("input_midi_hash"), "input_midi_hash"),
      .created_at = required_text(field("created_at"), "created_at"),
      .track_creation_request = nullable_of(field("track_creation_request"), "track_creation_request", false),
      .track_creations = nullable_of(field("track_creations"), "track_creations", true),
      .extra = nullable_of(field("extra"), "extra", false),
      .trigger_substrings = std::nullopt};
  if (const Json& triggers = nullable_of(field("trigger_substrings"), "trigger_substrings", true);
      !triggers.is_null()) {
    // Made before the loop so that an empty list stays an empty list and is written back as one
    // instead of as null.
    entry.trigger_substrings.emplace();
    for (const Json& item : triggers)
      entry.trigger_substrings->push_back(required_text(item, "trigger_substrings"));
  }
  return entry;
}

// ---- entry builders ----

CacheEntry build_process_entry(std::string_view instructions, const Json& result,
                               const std::optional<fs::path>& input_path) {
  // The references this returns lead into `result` or to a shared null, so no member needs a
  // presence test first.
  const auto member = [&](const char* name) -> const Json& { return member_or_null(result, name); };
  Json tracks = Json::array();
  if (const Json& requests = member("track_creation_requests"); requests.is_array()) {
    for (const Json& item : requests) {
      if (!item.is_object()) continue;
      Json stored = item;
      // The path belongs to the run that made the file. The bytes are stored instead, and
      // prepare_result puts a new path in its place.
      stored.erase("output_path");
      // A request with no path, or a null one, is kept without MIDI. If it names a file that
      // cannot be read, that request alone is dropped and the others stay.
      if (const auto path = item.find("output_path"); path != item.end() && !path->is_null()) {
        auto b64 = stored_midi(*path, "demo cache: could not read track MIDI output for storage: {}");
        if (!b64) continue;
        stored["midi_output_b64"] = *b64;
      }
      tracks.push_back(std::move(stored));
    }
  }
  const Json& track_request = member("track_creation_request");
  // The input clip's hash is stored only for this kind of entry. A result without a text intent is
  // filed as "edit", and an empty track list is stored as null.
  return CacheEntry{.prompt_key = normalize_prompt(instructions),
                    .intent = member("intent").is_string() ? member("intent").get<std::string>() : "edit",
                    .assistant_text = optional_text(member("assistant_text")),
                    .edit_summary = optional_text(member("edit_summary")),
                    .midi_output_b64 = stored_midi(member("output_path"),
                                                   "demo cache: could not read MIDI output for storage: {}"),
                    .input_midi_hash = input_midi_hash(input_path),
                    .created_at = core::utc_now_iso(),
                    .track_creation_request = track_request.is_object() ? track_request : Json(),
                    .track_creations = tracks.empty() ? Json() : tracks,
                    .extra = Json(),
                    .trigger_substrings = std::nullopt};
}

CacheEntry build_collab_entry(std::string_view lookup_text, const Json& result) {
  const auto member = [&](const char* name) -> const Json& { return member_or_null(result, name); };
  // Keeps the two effects the collab tools leave in a turn's result, so a replay asks the app for
  // the same actions. If neither is there, extra is stored as null.
  Json extra = Json::object();
  if (member("apply_draft") == Json(true)) extra["apply_draft"] = true;
  if (const Json& changes = member("device_changes"); changes.is_array() && !changes.empty())
    extra["device_changes"] = changes;
  // The namespace keeps collab prompts apart from process prompts with the same words. No hash is
  // stored, so a lookup matches whatever the input clip is.
  return CacheEntry{.prompt_key = std::string(COLLAB_NAMESPACE) + "::" + normalize_prompt(lookup_text),
                    .intent = "collab",
                    .assistant_text = optional_text(member("assistant_text")),
                    .edit_summary = optional_text(member("edit_summary")),
                    .midi_output_b64 = stored_midi(member("output_path"),
                                                   "demo cache: could not read collab draft for storage: {}"),
                    .input_midi_hash = std::nullopt,
                    .created_at = core::utc_now_iso(),
                    .track_creation_request = Json(),
                    .track_creations = Json(),
                    .extra = extra.empty() ? Json() : extra,
                    .trigger_substrings = std::nullopt};
}

// Unlike the other builders it may return nothing, because a transcription without its MIDI has
// nothing to replay.
std::optional<CacheEntry> build_transcribe_entry(const Json& result) {
  std::optional<std::string> midi;
  if (result.is_object())
    if (const auto path = result.find("output_path"); path != result.end())
      midi = stored_midi(*path, "demo cache: could not read transcribed MIDI for storage: {}");
  if (!midi) {
    core::log_warning("demo cache: transcribe result has no readable MIDI \u2014 not stored");
    return std::nullopt;
  }
  // `result` is known to be an object here, since no MIDI could have been read otherwise.
  // Everything but the path goes into extra and becomes the base of the replayed result.
  Json extra = result;
  extra.erase("output_path");
  // The key is fixed, so storing a transcription replaces the one before it.
  return CacheEntry{.prompt_key = std::string(TRANSCRIBE_SENTINEL_KEY),
                    .intent = "transcribe",
                    .assistant_text = std::nullopt,
                    .edit_summary = std::nullopt,
                    .midi_output_b64 = std::move(midi),
                    .input_midi_hash = std::nullopt,
                    .created_at = core::utc_now_iso(),
                    .track_creation_request = Json(),
                    .track_creations = Json(),
                    .extra = std::move(extra),
                    .trigger_substrings = std::nullopt};
}

// ---- the store ----

DemoCache::DemoCache(fs::path directory)
    : cache_path_(directory / DEMO_CACHE_FILE_NAME), journal_path_(directory / DEMO_TAKES_FILE_NAME) {
  // load_locked expects the lock. A missing or unreadable file does not stop construction; the
  // cache then starts empty.
  std::lock_guard lock(mutex_);
  load_locked();
}

fs::path DemoCache::default_directory() {
  return llm::application_dir() / "src";
}

// Describes the file's state for comparison; no value means stat failed, as it does when there is
// no file. The inode is included because a file swapped in with the same size and time can still
// differ there.
std::optional<DemoCache::FileStamp> DemoCache::current_stamp() const {
  struct stat info {};
  if (::stat(cache_path_.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{
      .mtime_ns = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec,
      .size = static_cast<unsigned long long>(info.st_size),
      .inode = static_cast<unsigned long long>(info.st_ino)};
}

void DemoCache::load_locked() {
  // Cleared before any of the early returns, so a file that has vanished or cannot be read leaves
  // an empty cache instead of old entries.
  entries_.clear();
  // Remembered before parsing, so a broken file is reported once, not at
  // every lookup, until it changes again.
  loaded_stamp_ = current_stamp();
  // No file is a normal start and is not logged. The empty stamp is remembered, so the next lookup
  // loads only once a file appears.
  if (!loaded_stamp_) return;
  std::string error;
  const auto text = read_file(cache_path_, error);
  if (!text) {
    core::log_warning("failed to load demo cache: {}", error);
    return;
  }
  const auto document = core::parse_json(*text);
  if (!document) {
    core::log_warning("failed to load demo cache: {} is not valid JSON", cache_path_.string());
    return;
  }
  if (!document->is_object()) {
    core::log_warning("failed to load demo cache: {} does not hold an object", cache_path_.string());
    return;
  }
  // The default null makes a missing version count as a mismatch.
  if (document->value("version", Json()) != Json(CACHE_VERSION)) {
    core::log_warning("demo_cache.json version mismatch \u2014 starting fresh");
    return;
  }
  const auto entries = document->find("entries");
  if (entries == document->end() || !entries->is_object()) {
    core::log_warning("failed to load demo cache: entries must be an object");
    return;
  }
  for (const auto& item : entries->items()) {
    const std::string& key = item.key();
    try {
      CacheEntry entry = CacheEntry::from_json(item.value());
      std::erase_if(entries_, [&key](const CacheEntry& e) { return e.prompt_key == key; });
      // The key in the file wins over the prompt_key inside the entry, so lookups compare the same
      // text that save_locked writes as the key.
      entry.prompt_key = key;
      entries_.push_back(std::move(entry));
    } catch (const std::exception& failure) {
      core::log_warning("failed to load demo cache: entry {}: {}", core::py_repr(key), failure.what());
      // The first bad entry ends the load, and those read before it stay in memory.
      return;
    }
  }
  core::log_info("demo cache loaded: {} entries", entries_.size());
}

void DemoCache::reload_if_changed_locked() {
  // Also true when the file has appeared or disappeared, because a missing stamp differs from a
  // present one.
  if (current_stamp() != loaded_stamp_) load_locked();
}

void DemoCache::save_locked() {
  try {
    Json entries = Json::object();
    for (const CacheEntry& entry : entries_)
      entries[entry.prompt_key] = entry.to_json();
    const Json document = {{"version", CACHE_VERSION}, {"entries", std::move(entries)}};
    fs::create_directories(cache_path_.parent_path());
    // Output is indented by two and escaped to ASCII. The replace handler matters: by default dump
    // throws on invalid UTF-8, and one bad string would then stop the whole save.
    core::write_file_atomically(
        cache_path_, document.dump(2, ' ', true, Json::error_handler_t::replace),
        {.new_file_mode = std::nullopt, .keep_existing_mode = true, .subject = "demo cache"});
    // Taken again after the write, so the cache's own save is not seen as an outside change at the
    // next lookup.
    loaded_stamp_ = current_stamp();
  } catch (const std::exception& failure) {
    // A failed save is only logged; callers are not told, and the entry remains available in
    // memory.
    core::log_warning("failed to save demo cache: {}", failure.what());
  }
}

// The pointer leads into entries_, so it is good only while the lock is held and the vector is
// unchanged. Null means no entry has exactly this key.
const CacheEntry* DemoCache::find_locked(std::string_view key) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [key](const CacheEntry& e) { return e.prompt_key == key; });
  return found == entries_.end() ? nullptr : &*found;
}

// Takes the lock itself, so the put methods build their entry, including its file reads, before
// calling it. An entry with the same key is replaced in its place; otherwise the new one goes to
// the end.
void DemoCache::store_and_save(CacheEntry entry) {
  std::lock_guard lock(mutex_);
  // An outside tool's changes since the last load are kept, not overwritten.
  reload_if_changed_locked();
  const auto existing = std::find_if(entries_.begin(), entries_.end(), [&entry](const CacheEntry& e) {
    return e.prompt_key == entry.prompt_key;
  });
  if (existing != entries_.end()) {
    *existing = std::move(entry);
  } else {
    entries_.push_back(std::move(entry));
  }
  save_locked();
}

// Tries the three searches from strict to loose and returns a copy, which stays valid after the
// lock is released. `threshold` matters only for the last search.
std::optional<CacheEntry> DemoCache::get(std::string_view instructions,
                                         const std::optional<fs::path>& input_path,
                                         std::optional<std::string_view> name_space, double threshold) {
  std::lock_guard lock(mutex_);
  reload_if_changed_locked();
  const std::optional<std::string> current_hash = input_midi_hash(input_path);
  const std::string normalized = normalize_prompt(instructions);
  // Without a namespace the prefix is empty, and the key is the normalized prompt alone.
  const std::string prefix = name_space ? std::string(*name_space) + "::" : "";
  const std::string key = prefix + normalized;

  if (const CacheEntry* exact = find_locked(key)) {
    if (hashes_agree(exact->input_midi_hash, current_hash)) {
      core::log_info("demo cache: exact hit for prompt");
      return *exact;
    }
    core::log_info("demo cache: exact prompt match but MIDI hash differs (stored={}, current={}) \u2014 miss",
                   or_none(exact->input_midi_hash), or_none(current_hash));
    // An exact prompt with another input clip is a final miss; the looser searches do not run.
    return std::nullopt;
  }

  const std::string keyword_prefix = prefix + std::string(KEYWORD_PREFIX);
  const CacheEntry* keyword_winner = nullptr;
  std::size_t best_score = 0;
  for (const CacheEntry& entry : entries_) {
    // The prefix holds the namespace too, so trigger entries of one flow do not answer another.
    if (!has_triggers(entry) || !entry.prompt_key.starts_with(keyword_prefix)) continue;
    std::size_t score = 0;
    bool all = true;
    for (const std::string& trigger : *entry.trigger_substrings) {
      const std::string needle = normalize_prompt(trigger);
      // All triggers must occur in the prompt. An empty one rules the entry out, since an empty
      // string would be found in any prompt.
      if (needle.empty() || normalized.find(needle) == std::string::npos) {
        all = false;
        break;
      }
      // Longer trigger text counts as more specific. For "make a funky bass line", an entry with
      // "funky" and "bass" scores 5 + 4 = 9 and beats one with only "bass" at 4.
      score += pipeline::detail::utf8_length(needle);
    }
    // The strict comparison gives a tie to the entry that comes first in entries_.
    if (all && (!keyword_winner || score > best_score)) {
      keyword_winner = &entry;
      best_score = score;
    }
  }
  if (keyword_winner) {
    core::log_info("demo cache: trigger hit ({})", keyword_winner->prompt_key);
    // Returned without comparing hashes; prepare_result logs a warning when the clip differs from
    // the stored one.
    return *keyword_winner;
  }

  const CacheEntry* nearest = nullptr;
  std::size_t best_distance = 0;
  for (const CacheEntry& entry : entries_) {
    // Trigger entries had their turn above, and the transcription is reached only through
    // get_transcribe.
    if (has_triggers(entry) || entry.prompt_key == TRANSCRIBE_SENTINEL_KEY) continue;
    // Without a namespace, any key containing "::" belongs to some other space and is left out.
    const bool in_space =
        name_space ? entry.prompt_key.starts_with(prefix) : entry.prompt_key.find("::") == std::string::npos;
    if (!in_space) continue;
    const std::size_t distance = levenshtein_distance(key, entry.prompt_key);
    // The first candidate is taken whatever its distance, since best_distance means nothing before
    // that. Later ones must be strictly nearer.
    if (!nearest || distance < best_distance) {
      nearest = &entry;
      best_distance = distance;
    }
  }
  if (!nearest) {
    core::log_info("demo cache: miss (cache empty)");
    return std::nullopt;
  }
  // Lengths are counted in code points, the same unit as the distance, so the ratio cannot fall
  // below zero.
  const std::size_t longer = std::max(code_points(key).size(), code_points(nearest->prompt_key).size());
  // The share of the longer key left unedited: 3 edits in 20 characters give 0.85. The lower limit
  // of 1 avoids dividing by zero when both keys are empty.
  const double ratio =
      1.0 - static_cast<double>(best_distance) / static_cast<double>(std::max<std::size_t>(longer, 1));
  // The ratio alone would allow many edits in a long prompt, so their number is limited as well.
  // Only the nearest entry is tested; if its hash disagrees, no other is tried.
  if (ratio >= threshold && best_distance <= MAX_FUZZY_EDIT_DISTANCE &&
      hashes_agree(nearest->input_midi_hash, current_hash)) {
    core::log_info("demo cache: fuzzy hit (ratio={:.2f}, edits={})", ratio, best_distance);
    return *nearest;
  }
  core::log_info("demo cache: miss (best ratio={:.2f}, edits={})", ratio, best_distance);
  return std::nullopt;
}

std::optional<CacheEntry> DemoCache::get_transcribe() {
  std::lock_guard lock(mutex_);
  reload_if_changed_locked();
  if (const CacheEntry* entry = find_locked(TRANSCRIBE_SENTINEL_KEY)) return *entry;
  return std::nullopt;
}

std::vector<CacheEntry> DemoCache::entries() {
  std::lock_guard lock(mutex_);
  reload_if_changed_locked();
  return entries_;
}

// ---- replayed results ----

Json DemoCache::prepare_result(const CacheEntry& entry, const std::string& file_path) const {
  if (entry.input_midi_hash) {
    const auto current = input_midi_hash(fs::path(file_path));
    // Here an unreadable clip counts as different, unlike in hashes_agree. The mismatch only
    // warns, and the cached output is still used.
    if (current != entry.input_midi_hash)
      core::log_warning(
          "demo cache: input clip hash differs (stored={}, current={}) \u2014 serving cached MIDI output "
          "anyway",
          *entry.input_midi_hash, or_none(current));
  }
  Json result = {{"input_path", file_path}, {"intent", entry.intent}, {"provider", "cache"}};
  if (entry.assistant_text) result["assistant_text"] = *entry.assistant_text;
  if (entry.edit_summary) result["edit_summary"] = *entry.edit_summary;
  if (!entry.track_creation_request.is_null())
    result["track_creation_request"] = entry.track_creation_request;

  const fs::path directory = midi_output_dir();
  const std::string stem = midi::format_ai_edit_output_stem(fs::path(file_path).stem().string());
  if (entry.track_creations.is_array() && !entry.track_creations.empty()) {
    try {
      fs::create_directories(directory);
      Json written = Json::array();
      std::size_t position = 0;
      for (const Json& track : entry.track_creations) {
        // Counted before the skips, so the number in the file name is the track's place in the
        // stored list: if the first track is skipped, the second still gets _new2_.
        ++position;
        if (!track.is_object()) continue;
        const auto b64 = track.find("midi_output_b64");
        // Requests stored without MIDI have no file to write and are left out of the replayed
        // list.
        if (b64 == track.end() || !b64->is_string() || b64->get<std::string>().empty()) continue;
        const fs::path path = directory / fmt::format("{}_new{}_{}.mid", stem, position,
                                                      safe_role(track.value("role", Json())));
        write_midi(path, decoded_midi(b64->get<std::string>()));
        Json copy = track;
        copy.erase("midi_output_b64");
        copy["output_path"] = path.string();
        written.push_back(std::move(copy));
      }
      // Set only when the loop has finished. If one track fails, the whole list is left out of the
      // result, though files already written stay on disk.
      if (!written.empty()) result["track_creation_requests"] = std::move(written);
    } catch (const std::exception& failure) {
      core::log_warning("demo cache: failed to write multi-track MIDI outputs: {}", failure.what());
    }
  }
  // Has its own try block, so a failure among the tracks above does not cost the main output, nor
  // the other way round.
  if (entry.midi_output_b64) {
    try {
      const fs::path path = directory / (stem + ".mid");
      write_midi(path, decoded_midi(*entry.midi_output_b64));
      result["output_path"] = path.string();
    } catch (const std::exception& failure) {
      core::log_warning("demo cache: failed to write MIDI output: {}", failure.what());
    }
  }
  return result;
}

Json DemoCache::prepare_collab_result(const CacheEntry& entry, const std::string& file_path) const {
  Json result = {{"intent", "collab"}, {"provider", "cache"}};
  if (entry.assistant_text) result["assistant_text"] = *entry.assistant_text;
  if (entry.edit_summary) result["edit_summary"] = *entry.edit_summary;
  // Copied after the text fields, so a key in extra replaces one of the same name. output_path is
  // set later and wins over both.
  if (entry.extra.is_object())
    for (const auto& [key, value] : entry.extra.items())
      result[key] = value;
  if (entry.midi_output_b64) {
    try {
      // An input named song.mid gives song_replay.mid, and replaying for the same input name
      // writes to the same file again.
      const fs::path path = midi_output_dir() / (fs::path(file_path).stem().string() + "_replay.mid");
      write_midi(path, decoded_midi(*entry.midi_output_b64));
      result["output_path"] = path.string();
    } catch (const std::exception& failure) {
      core::log_warning("demo cache: failed to write collab draft output: {}", failure.what());
    }
  }
  return result;
}

Json DemoCache::prepare_transcribe_result(const CacheEntry& entry) const {
  // The stored result is the starting point; provider is then set over whatever it held, to mark
  // the replay.
  Json result = entry.extra.is_object() ? entry.extra : Json::object();
  result["provider"] = "cache";
  if (entry.midi_output_b64) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    // gmtime_r fills the local struct, whereas gmtime would share one static buffer between
    // threads. At 09:05:07 UTC the name ends in 090507.
    gmtime_r(&now, &utc);
    const fs::path path = midi_output_dir() / fmt::format("sung_melody_replay_{:02}{:02}{:02}.mid",
                                                          utc.tm_hour, utc.tm_min, utc.tm_sec);
    // There is no try block here: bad Base64 or a failed write throws to the caller instead of
    // giving a result without MIDI.
    write_midi(path, decoded_midi(*entry.midi_output_b64));
    result["output_path"] = path.string();
  }
  return result;
}

// ---- takes and curation ----

void DemoCache::record_take(std::string_view flow, std::string_view prompt, const Json& result,
                            const std::optional<fs::path>& input_path) {
  // Recording must not disturb the flow that produced the result, so the errors caught below
  // become a log line.
  try {
    std::optional<CacheEntry> entry;
    if (flow == "collab") {
      entry = build_collab_entry(prompt, result);
    } else if (flow == "transcribe") {
      entry = build_transcribe_entry(result);
    } else {
      // Any flow other than the two named is stored as a process entry, the only kind that uses
      // input_path.
      entry = build_process_entry(prompt, result, input_path);
    }
    if (!entry) return;

    // Counting and appending under one lock: two takes never share an id.
    std::lock_guard lock(mutex_);
    fs::create_directories(journal_path_.parent_path());
    // O_RDWR because the same descriptor first reads the journal and then extends it; O_APPEND
    // puts the write at the end of the file.
    core::UniqueFd fd(::open(journal_path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.valid())
      throw std::system_error(errno, std::generic_category(), "cannot open " + journal_path_.string());
    std::string existing;
    char buffer[65536];
    for (;;) {
      // Reads from the number of bytes gathered so far, so a short read just continues there. Zero
      // marks the end, and an interrupted call is tried again.
      const ssize_t got = ::pread(fd.get(), buffer, sizeof buffer, static_cast<off_t>(existing.size()));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0)
        throw std::system_error(errno, std::generic_category(), "cannot read " + journal_path_.string());
      if (got == 0) break;
      existing.append(buffer, static_cast<std::size_t>(got));
    }
    // The id is the number of lines plus one, with an unfinished last line counted too: "a\nb" has
    // one newline, counts as two lines and gives id 3. Lines already in the journal must therefore
    // stay there.
    long long lines = std::count(existing.begin(), existing.end(), '\n');
    const bool open_last_line = !existing.empty() && existing.back() != '\n';
    if (open_last_line) ++lines;
    const long long take_id = lines + 1;
    const Json take = {{"take_id", take_id},
                       {"flow", flow},
                       {"prompt", prompt},
                       {"recorded_at", core::utc_now_iso()},
                       {"entry", entry->to_json()}};
    // A last line cut short by an earlier crash is closed first, so the new
    // take stands on a line of its own.
    const std::string line = (open_last_line ? "\n" : "") + core::spaced_json(take) + "\n";
    const ssize_t wrote = ::write(fd.get(), line.data(), line.size());
    // A short write counts as a failure and is reported as a full disk, because write sets no
    // errno in that case.
    if (wrote != static_cast<ssize_t>(line.size())) {
      // Saved before ftruncate, which may change errno.
      const int error = wrote < 0 ? errno : ENOSPC;
      // Never leave half a line behind.
      const int truncated = ::ftruncate(fd.get(), static_cast<off_t>(existing.size()));
      static_cast<void>(truncated);
      throw std::system_error(error, std::generic_category(), "cannot append to " + journal_path_.string());
    }
    core::log_info("demo takes: recorded take {} (flow={})", take_id, flow);
  } catch (const std::exception& failure) {
    core::log_warning("demo takes: failed to record take: {}", failure.what());
  }
}

void DemoCache::put(std::string_view instructions, const Json& result,
                    const std::optional<fs::path>& input_path) {
  // The intent is copied out below because the entry is moved into the store before the log line.
  CacheEntry entry = build_process_entry(instructions, result, input_path);
  const std::string intent = entry.intent;
  store_and_save(std::move(entry));
  core::log_info("demo cache: stored entry for prompt (intent={})", intent);
}

void DemoCache::put_collab(std::string_view lookup_text, const Json& result) {
  CacheEntry entry = build_collab_entry(lookup_text, result);
  const bool draft = entry.midi_output_b64.has_value();
  store_and_save(std::move(entry));
  core::log_info("demo cache: stored collab entry (draft={})", draft ? "True" : "False");
}

void DemoCache::put_transcribe(const Json& result) {
  std::optional<CacheEntry> entry = build_transcribe_entry(result);
  if (!entry) return;
  store_and_save(std::move(*entry));
  core::log_info("demo cache: stored transcribe fixture");
}

std::vector<Json> DemoCache::list_takes() const {
  std::lock_guard lock(mutex_);
  std::vector<Json> takes;
  // With no journal yet the stream does not open, getline fails at once and the list is empty.
  std::ifstream in(journal_path_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are passed over silently, while a line that is not JSON is logged and skipped,
    // so one damaged line does not hide the other takes.
    if (core::trim(line).empty()) continue;
    if (auto take = core::parse_json(line)) {
      takes.push_back(std::move(*take));
    } else {
      core::log_warning("demo takes: skipping malformed journal line");
    }
  }
  return takes;
}

CacheEntry DemoCache::bless_take(long long take_id) {
  // list_takes has released the lock by the time it returns, so store_and_save can take it inside
  // the loop.
  for (const Json& take : list_takes()) {
    if (!take.is_object() || take.value("take_id", Json()) != Json(take_id)) continue;
    // The journal entry goes through the same strict reader as the cache file. A take without a
    // usable entry throws here, before the cache is touched.
    CacheEntry entry = CacheEntry::from_json(take.value("entry", Json()));
    // Passed as a copy because the entry is also returned. It replaces a cached entry with the
    // same prompt_key.
    store_and_save(entry);
    core::log_info("demo takes: blessed take {} -> {}", take_id, entry.prompt_key);
    return entry;
  }
  throw core::DomainError(core::ErrorKind::not_found,
                          fmt::format("take {} not found in {}", take_id, journal_path_.string()));
}

// `key` is the full stored key, with any namespace, and is compared as it stands without
// normalizing. The file is written only if something was removed, and the return value tells
// whether it was.
bool DemoCache::delete_entry(std::string_view key) {
  std::lock_guard lock(mutex_);
  reload_if_changed_locked();
  const auto removed = std::erase_if(entries_, [key](const CacheEntry& e) { return e.prompt_key == key; });
  if (removed > 0) save_locked();
  return removed > 0;
}

}  // namespace collab
