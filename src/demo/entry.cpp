/*
 * Turns cache records into JSON and back, and derives the two values that lookups compare: the
 * normalised prompt and the clip hash. Reading is strict: field names are checked first, then each
 * value passes a typed reader that throws on the wrong kind, so a caller gets a complete entry or
 * an exception. An absent optional field and an explicit null read alike.
 */
#include "demo/entry.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

#include "core/unicode.hpp"
#include "demo/file_io.hpp"
#include "pipeline/text.hpp"

namespace demo {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Order matters: check_field_names insists on the first REQUIRED_FIELDS names, so a new optional
// field belongs after them.
constexpr const char* ENTRY_FIELDS[] = {
    "prompt_key",      "intent",          "assistant_text",    "edit_summary",
    "midi_output_b64", "input_midi_hash", "created_at",        "track_creation_request",
    "track_creations", "extra",           "trigger_substrings"};
constexpr std::size_t REQUIRED_FIELDS = 7;

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

// The field readers of CacheEntry::from_json.
std::string required_text(const Json& value, const char* name) {
  if (!value.is_string()) throw std::invalid_argument(fmt::format("field {} must be a string", name));
  return value.get<std::string>();
}
std::optional<std::string> nullable_text(const Json& value, const char* name) {
  if (value.is_null()) return std::nullopt;
  return required_text(value, name);
}
// Null passes for either kind; otherwise `list` picks which one is demanded.
Json nullable_of(const Json& value, const char* name, bool list) {
  if (value.is_null() || (list ? value.is_array() : value.is_object())) return value;
  throw std::invalid_argument(
      fmt::format("field {} must be {} or null", name, list ? "a list" : "an object"));
}

// Unknown names are reported before missing ones. A required field may still be null here; whether
// null is allowed is up to its reader.
void check_field_names(const Json& value) {
  for (const auto& [key, member] : value.items()) {
    if (std::find(std::begin(ENTRY_FIELDS), std::end(ENTRY_FIELDS), key) == std::end(ENTRY_FIELDS))
      throw std::invalid_argument(fmt::format("unknown field {}", key));
  }
  for (std::size_t i = 0; i < REQUIRED_FIELDS; ++i)
    if (!value.contains(ENTRY_FIELDS[i]))
      throw std::invalid_argument(fmt::format("missing field {}", ENTRY_FIELDS[i]));
}

}  // namespace

const Json& detail::member_or_null(const Json& object, const char* name) {
  // One shared null outlives the call, so a reference can be returned for an absent member; a
  // plain local would dangle.
  static const Json null;
  if (!object.is_object()) return null;
  const auto found = object.find(name);
  return found == object.end() ? null : *found;
}

// For example, "  Make IT   Loud " becomes "make it loud".
std::string normalize_prompt(std::string_view text) {
  return pipeline::detail::collapse_white_space(core::lower_unicode(text));
}

std::optional<std::string> input_midi_hash(const std::optional<fs::path>& path) {
  if (!path || path->empty()) return std::nullopt;
  // The reason for a failed read is dropped: the caller sees the same result as for no clip, which
  // hashes_agree in matching takes as agreement.
  std::string error;
  const auto bytes = detail::read_file(*path, error);
  if (!bytes) return std::nullopt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), digest);
  std::string hex;
  // Eight digest bytes at two digits each give the 16 characters; the 02 in the format keeps a
  // leading zero, so 0x0a becomes "0a".
  for (int i = 0; i < 8; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string hash_for_log(const std::optional<std::string>& hash) {
  return hash ? *hash : "None";
}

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

CacheEntry CacheEntry::from_json(const Json& value) {
  if (!value.is_object()) throw std::invalid_argument("an entry must be an object");
  check_field_names(value);
  // An absent optional field arrives as null, which nullable_of accepts.
  const auto field = [&](const char* name) -> const Json& { return detail::member_or_null(value, name); };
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
    // Set before the loop so that an empty list in the file stays an empty list instead of turning
    // into null on the next save.
    entry.trigger_substrings.emplace();
    for (const Json& item : triggers)
      entry.trigger_substrings->push_back(required_text(item, "trigger_substrings"));
  }
  return entry;
}

}  // namespace demo
