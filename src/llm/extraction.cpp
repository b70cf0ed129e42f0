/*
 * Reads what a model answered: text, reasoning summaries, response ids and reasons for an
 * unfinished answer from OpenAI and Anthropic JSON, and then JSON objects or single fields from
 * the free text itself. The readers treat a missing or wrongly typed member as absent, so an odd
 * answer gives empty text or nothing. The OpenAI text, summary and status readers first unwrap the
 * payload. For free text, extract_json_object_from_text needs a complete object, while
 * extract_string_field_best_effort can still recover one string from text that is cut off or
 * malformed.
 */
#include "llm/extraction.hpp"

#include <array>
#include <cctype>
#include <unordered_map>
#include <vector>

#include "core/env.hpp"

namespace llm {
namespace {

// Listed in order of priority: extract_json_object_from_text returns the object found for the
// earliest key that yields one.
constexpr std::array<std::string_view, 4> EXPECTED_KEYS = {"midi_json", "assistant_text", "intent",
                                                           "skill_ids"};

// Gives a pointer into `object`, valid only as long as that object lives and is not changed. It
// returns null for a non-object as well as for a missing key, which lets callers chain lookups; a
// key holding JSON null still gives a pointer.
const core::Json* member(const core::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string text_of(const core::Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Finds where balanced objects end. A scan from a "{" that meets another "{"
// outside strings continues exactly as a scan from that brace would, so the
// ends found for inner braces are remembered and jumped over; this keeps long
// untrusted text from costing a full scan per brace.
class BalancedObjects {
 public:
  explicit BalancedObjects(std::string_view text) : text_(text) {}

  // Returns the position of the "}" that closes the object opened at `start`,
  // or nothing when the text ends first.
  std::optional<size_t> end_from(size_t start) {
    // Repeated questions about one brace are answered from the map without a scan.
    if (auto known = ends_.find(start); known != ends_.end()) return known->second;
    std::vector<size_t> open;  // braces opened outside strings in this scan
    bool in_string = false;
    bool escaped = false;
    size_t i = start;
    while (i < text_.size()) {
      // Braces inside a string must not count, so quotes are tracked, and a backslash shields the
      // next character: the quote in \" does not end the string.
      const char c = text_[i];
      if (in_string) {
        if (escaped)
          escaped = false;
        else if (c == '\\')
          escaped = true;
        else if (c == '"')
          in_string = false;
        ++i;
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        // The start brace was looked up on entry, so only inner braces are checked for a known
        // end.
        if (i != start) {
          if (auto known = ends_.find(i); known != ends_.end()) {
            if (!known->second) break;  // that brace never closes, so neither do the outer ones
            i = *known->second + 1;
            continue;
          }
        }
        open.push_back(i);
      } else if (c == '}') {
        if (!open.empty()) {
          // A closing brace belongs to the latest open one. In {"a":{"b":1}} the brace at 5 gets
          // end 11 and then the brace at 0 gets end 12, so one scan settles both.
          ends_[open.back()] = i;
          open.pop_back();
          if (open.empty()) return i;
        }
      }
      ++i;
    }
    // Braces still open here never close; recording that spares later calls another scan to the
    // end of the text.
    for (size_t position : open)
      ends_[position] = std::nullopt;
    return std::nullopt;
  }

  std::optional<std::string_view> object_from(size_t start) {
    const auto end = end_from(start);
    if (!end) return std::nullopt;
    return text_.substr(start, *end - start + 1);
  }

 private:
  // Only a view: the text must outlive this object and stay unchanged, or the stored positions no
  // longer fit.
  std::string_view text_;
  // No entry means the brace has not been scanned; an entry holding nothing means that it never
  // closes.
  std::unordered_map<size_t, std::optional<size_t>> ends_;
};

std::optional<core::Json> parse_object(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// Returns the innermost balanced object around an occurrence of the quoted key.
std::optional<std::string_view> object_containing_key(std::string_view text, BalancedObjects& objects,
                                                      std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  for (size_t at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
    // Walks outwards from the nearest brace before the key. In {"x":{"y":1},"intent":"a"} the
    // brace at 5 closes at 11, before "intent" ends at 20, so the search moves on to the brace at
    // 0, which closes at 25 and is the answer.
    size_t brace = text.rfind('{', at);
    while (brace != std::string_view::npos) {
      // Any earlier occurrence inside an object would have been returned
      // already, so containing means reaching past this occurrence.
      if (const auto end = objects.end_from(brace); end && *end >= at + quoted.size() - 1)
        return text.substr(brace, *end - brace + 1);
      // Needed because brace - 1 would wrap round to npos and restart the search from the end of
      // the text, without ever finishing.
      if (brace == 0) break;
      brace = text.rfind('{', brace - 1);
    }
  }
  return std::nullopt;
}

// Returns the inside of the first pair of fences and drops the text around it; without a closing
// fence the text comes back unchanged.
std::string strip_code_fence(std::string text) {
  const auto open = text.find("```");
  if (open == std::string::npos) return text;
  const auto close = text.find("```", open + 3);
  if (close == std::string::npos) return text;
  std::string inner = core::trim(std::string_view(text).substr(open + 3, close - open - 3));
  if (const auto newline = inner.find('\n'); newline != std::string::npos) {
    const std::string first_line = core::trim(std::string_view(inner).substr(0, newline));
    // A first line that does not begin an object is taken as a language tag such as "json" and
    // removed.
    if (!first_line.starts_with("{")) inner = core::trim(std::string_view(inner).substr(newline + 1));
  }
  return inner;
}

// Continues after each match, so inserted text is never searched again. `from` must not be empty,
// since an empty match would not move the position forward.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t found = text.find(from); found != std::string_view::npos; found = text.find(from, at)) {
    out.append(text.substr(at, found - at));
    out.append(to);
    at = found + from.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::optional<std::string> detail::extract_response_id(const core::Json& answer) {
  const core::Json* id = member(answer, "id");
  if (id == nullptr || id->is_null()) return std::nullopt;
  // An id that is not a string is written as JSON, so 42 becomes "42".
  return id->is_string() ? id->get<std::string>() : id->dump();
}

core::Json detail::unwrap_openai_response_payload(const core::Json& answer) {
  if (!answer.is_object()) return core::Json::object();
  for (const char* wrapper : {"response", "data"}) {
    const core::Json* nested = member(answer, wrapper);
    // A wrapper counts only when its object looks like a response; otherwise an unrelated "data"
    // member would hide the outer fields.
    if (nested != nullptr && nested->is_object() &&
        (nested->contains("output") || nested->contains("output_text") || nested->contains("id")))
      return *nested;
  }
  return answer;
}

// Reduces the shapes a text field may take to one trimmed string: the string itself, the first
// non-blank of an object's "value", "text" and "content", or an array's non-blank strings on
// separate lines. Array items that are not strings are left out, and other types give "".
std::string coerce_response_text_value(const core::Json& value) {
  if (value.is_string()) return core::trim(value.get<std::string>());
  if (value.is_object()) {
    for (const char* key : {"value", "text", "content"}) {
      const std::string text = core::trim(text_of(member(value, key)));
      if (!text.empty()) return text;
    }
    return "";
  }
  if (value.is_array()) {
    std::vector<std::string> parts;
    for (const core::Json& item : value) {
      if (!item.is_string()) continue;
      std::string text = core::trim(item.get<std::string>());
      if (!text.empty()) parts.push_back(std::move(text));
    }
    return join(parts, "\n");
  }
  return "";
}

std::string detail::extract_text_from_openai_response(const core::Json& answer) {
  // Kept as a local copy because the pointers taken below point into it.
  const core::Json payload = detail::unwrap_openai_response_payload(answer);
  // A non-blank top-level output_text ends the search, so the same text is not gathered again from
  // the output items.
  if (const core::Json* output_text = member(payload, "output_text")) {
    std::string text = coerce_response_text_value(*output_text);
    if (!text.empty()) return text;
  }
  std::vector<std::string> texts;
  std::vector<std::string> refusals;
  const core::Json* output = member(payload, "output");
  if (output != nullptr && output->is_array()) {
    for (const core::Json& item : *output) {
      const core::Json* content = member(item, "content");
      if (content == nullptr || !content->is_array()) continue;
      for (const core::Json& part : *content) {
        const std::string type = text_of(member(part, "type"));
        if (type == "refusal") {
          std::string text = core::trim(text_of(member(part, "refusal")));
          if (!text.empty()) refusals.push_back(std::move(text));
        } else if (type == "output_text" || type == "text") {
          const core::Json* text_field = member(part, "text");
          std::string text = text_field != nullptr ? coerce_response_text_value(*text_field) : "";
          // Some parts carry their text under "value"; that is read only when "text" gives
          // nothing.
          if (text.empty()) {
            const core::Json* value_field = member(part, "value");
            if (value_field != nullptr) text = coerce_response_text_value(*value_field);
          }
          if (!text.empty()) texts.push_back(std::move(text));
        } else if (type == "json" || type == "output_json") {
          const core::Json* object = member(part, "json");
          if (object == nullptr || !object->is_object()) object = member(part, "value");
          // Structured parts are turned back into JSON text, so callers get one string whichever
          // kind of part was sent.
          if (object != nullptr && object->is_object()) texts.push_back(core::compact_json(*object));
        }
      }
    }
  }
  if (!texts.empty()) return core::trim(join(texts, "\n"));
  // Refusals are returned only when there is no text at all, so they never mix with a real answer.
  return core::trim(join(refusals, "\n"));
}

std::optional<std::string> describe_incomplete_openai_response(const core::Json& answer) {
  const core::Json payload = detail::unwrap_openai_response_payload(answer);
  const core::Json* status = member(payload, "status");
  if (status == nullptr || !status->is_string()) return std::nullopt;
  const std::string value = status->get<std::string>();
  // Both states give nothing. Any other status is reported, with the reason when there is one, as
  // in "incomplete: max_output_tokens".
  if (value == "completed" || value == "in_progress") return std::nullopt;
  const core::Json* details = member(payload, "incomplete_details");
  const std::string reason = details != nullptr ? text_of(member(*details, "reason")) : "";
  if (!reason.empty()) return value + ": " + reason;
  return value;
}

std::string detail::extract_reasoning_summary_from_openai_response(const core::Json& answer) {
  const core::Json payload = detail::unwrap_openai_response_payload(answer);
  std::vector<std::string> parts;
  const core::Json* output = member(payload, "output");
  if (output == nullptr || !output->is_array()) return "";
  for (const core::Json& item : *output) {
    if (text_of(member(item, "type")) != "reasoning") continue;
    const core::Json* summary = member(item, "summary");
    if (summary == nullptr || !summary->is_array()) continue;
    for (const core::Json& part : *summary) {
      if (!part.is_object()) continue;
      const core::Json* type = member(part, "type");
      // A part without a type is accepted; one with a type other than "summary_text" is skipped.
      if (type != nullptr && !(type->is_string() && type->get<std::string>() == "summary_text")) continue;
      std::string text = text_of(member(part, "text"));
      // The trimmed copy only tests for blank text; the part keeps its own spacing, and just the
      // joined result is trimmed.
      if (!core::trim(text).empty()) parts.push_back(std::move(text));
    }
  }
  return core::trim(join(parts, "\n\n"));
}

std::string detail::extract_text_from_anthropic_response(const core::Json& answer) {
  std::vector<std::string> parts;
  const core::Json* content = member(answer, "content");
  if (content == nullptr || !content->is_array()) return "";
  for (const core::Json& block : *content) {
    // Thinking and tool blocks share this array, so the type check keeps them out of the visible
    // text.
    if (text_of(member(block, "type")) != "text") continue;
    std::string text = core::trim(text_of(member(block, "text")));
    if (!text.empty()) parts.push_back(std::move(text));
  }
  return core::trim(join(parts, "\n"));
}

std::optional<std::string> describe_incomplete_anthropic_response(const core::Json& answer) {
  const core::Json* stop = member(answer, "stop_reason");
  if (stop == nullptr || !stop->is_string()) return std::nullopt;
  const std::string reason = stop->get<std::string>();
  // These three are normal ends. Anything else, such as "max_tokens", is returned as the reason,
  // and a refusal gains its category when one is given.
  if (reason == "end_turn" || reason == "tool_use" || reason == "stop_sequence") return std::nullopt;
  if (reason == "refusal") {
    const core::Json* details = member(answer, "stop_details");
    const std::string category = details != nullptr ? text_of(member(*details, "category")) : "";
    return category.empty() ? std::string("refusal") : "refusal: " + category;
  }
  return reason;
}

std::string detail::extract_reasoning_summary_from_anthropic_response(const core::Json& answer) {
  std::vector<std::string> parts;
  const core::Json* content = member(answer, "content");
  if (content == nullptr || !content->is_array()) return "";
  for (const core::Json& block : *content) {
    // The counterpart of the text reader: it takes only thinking blocks and sets them apart with a
    // blank line.
    if (text_of(member(block, "type")) != "thinking") continue;
    std::string text = core::trim(text_of(member(block, "thinking")));
    if (!text.empty()) parts.push_back(std::move(text));
  }
  return join(parts, "\n\n");
}

// Tries the strictest reading first: the whole text as JSON, then the object around an expected
// key, and last the first balanced object. Exceptions become "nothing found", which the noexcept
// promise depends on.
std::optional<core::Json> extract_json_object_from_text(std::string_view raw) noexcept {
  try {
    std::string text = core::trim(raw);
    if (text.empty()) return std::nullopt;
    text = strip_code_fence(std::move(text));
    if (auto whole = core::parse_json(text)) {
      if (whole->is_object()) return whole;
      // Valid JSON of another type ends the search, so an object inside a top-level array is not
      // picked out.
      return std::nullopt;
    }
    // One instance serves all the searches below, so ends found for one key are reused for the
    // next. It views `text`, which must not change from here on.
    BalancedObjects objects(text);
    for (std::string_view key : EXPECTED_KEYS) {
      const auto candidate = object_containing_key(text, objects, key);
      if (!candidate) continue;
      auto parsed = parse_object(*candidate);
      // The quoted name may have been a value, as in {"type":"intent"}, or a key of a deeper
      // object, so the parsed object must have it as its own key.
      if (parsed && parsed->contains(std::string(key))) return parsed;
    }
    // An expected key that appears without a usable object suggests a damaged answer; returning
    // some other object from the text would pass off a fragment as the result.
    for (std::string_view key : EXPECTED_KEYS)
      if (text.find("\"" + std::string(key) + "\"") != std::string::npos) return std::nullopt;
    for (size_t brace = text.find('{'); brace != std::string::npos; brace = text.find('{', brace + 1)) {
      // The first brace that closes decides the outcome: if its object does not parse, later ones
      // are not tried.
      if (const auto object = objects.object_from(brace)) return parse_object(*object);
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> extract_string_field_best_effort(std::string_view raw,
                                                            std::string_view field) noexcept {
  try {
    const std::string text = core::trim(raw);
    if (text.empty()) return std::nullopt;
    const std::string quoted = "\"" + std::string(field) + "\"";
    size_t value_start = std::string::npos;
    // Looks for the quoted name followed by a colon, so a place where the same word is only a
    // value is passed over.
    for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) {
      size_t i = at + quoted.size();
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
      if (i < text.size() && text[i] == ':') {
        value_start = i + 1;
        break;
      }
    }
    if (value_start == std::string::npos) return std::nullopt;
    size_t i = value_start;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
      ++i;
    // Only string values are recovered; a number, object or null gives nothing.
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    ++i;
    std::string collected;
    // Ends at the closing quote or at the end of the text, so the cut-off {"intent": "comp still
    // gives "comp".
    while (i < text.size() && text[i] != '"') {
      if (text[i] == '\\' && i + 1 < text.size()) {
        // Copies the backslash and the next character together, so an escaped quote does not end
        // the value and the escapes are left for the decoding below.
        collected.append(text, i, 2);
        i += 2;
        continue;
      }
      collected += text[i];
      ++i;
    }
    collected = core::trim(collected);
    if (collected.empty()) return std::nullopt;
    // Quoting the collected text again lets the JSON parser decode every escape. Trimming
    // afterwards removes blanks that were written as escapes, such as a trailing \n.
    if (auto decoded = core::parse_json("\"" + collected + "\""); decoded && decoded->is_string())
      return core::trim(decoded->get<std::string>());
    // Reached when the text is not a valid JSON string, for example because it holds a raw line
    // break; only \" and \n are then decoded and other escapes stay as written.
    return core::trim(replace_all(replace_all(collected, "\\\"", "\""), "\\n", "\n"));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace llm
