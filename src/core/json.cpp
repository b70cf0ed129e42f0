/*
 * Writes JSON values as text, parses text under a nesting limit, and renders values as
 * Python-style literals. Both JSON writers share write(), which differs between them only in its
 * separators and hands scalars to write_scalar. parse_json consults excess_nesting_offset before
 * it calls the library's parser. value_literal calls itself for members and quotes strings through
 * text_literal, which in turn relies on escape_control_characters.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace core {
namespace {

// True when the JSON text of `text` is the text itself in quotes: printable
// ASCII with no quote or backslash, which the library writes unescaped even
// when it escapes everything outside ASCII.
bool writes_verbatim(std::string_view text) {
  for (const char c : text) {
    // Without the cast, a UTF-8 byte could compare as negative where char is signed.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

void write_quoted(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

// Writes a scalar as the library's dump() would (ASCII only, invalid UTF-8
// replaced), without a serializer per value for the common cases: integers,
// plain strings, booleans and null.
void write_scalar(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars always has
      // room; it adds no terminator, hence the append up to `end`.
      char digits[24];
      const auto end = value.is_number_unsigned()
                           ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (writes_verbatim(text)) return write_quoted(out, text);
      break;
    }
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    default:
      break;
  }
  // Floats and strings that need escaping end up here; the replace handler keeps invalid UTF-8
  // from throwing.
  out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Writes containers from an explicit stack rather than by recursion: a value
// built from untrusted input may nest far deeper than a thread's stack allows.
void write(const Json& root, std::string& out, std::string_view comma, std::string_view colon) {
  // One container that is open but not yet closed in the output. It points into the value being
  // written, which must stay unchanged until the walk ends.
  struct Frame {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Frame> stack;
  // Writes a scalar whole, but only opens a container and pushes its frame; the loop below writes
  // the members and the closing bracket. For {"a":[1]} the array's frame sits above the object's
  // until "]" is out, then the object resumes and closes.
  const auto begin_value = [&](const Json& value) {
    if (value.is_object() || value.is_array()) {
      out += value.is_object() ? '{' : '[';
      stack.push_back({&value, value.cbegin()});
    } else {
      write_scalar(value, out);
    }
  };
  begin_value(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const Json& container = *frame.container;
    if (frame.next == container.cend()) {
      out += container.is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    // This must be tested before `next` advances, or the first member would get a separator too.
    if (frame.next != container.cbegin()) out += comma;
    // Advancing now means that, when this member's own frame is popped, the parent continues with
    // the following one.
    const auto member = frame.next++;
    if (container.is_object()) {
      const std::string& key = member.key();
      if (writes_verbatim(key))
        write_quoted(out, key);
      else
        out += Json(key).dump(-1, ' ', true);
      out += colon;
    }
    begin_value(*member);  // may grow the stack: `frame` is not used after this
  }
}

}  // namespace

std::string compact_json(const Json& value) {
  std::string out;
  write(value, out, ",", ":");
  return out;
}

std::string spaced_json(const Json& value) {
  std::string out;
  write(value, out, ", ", ": ");
  return out;
}

// Tracks only depth and whether the scan is inside a string, so brackets in text do not count.
// With max_depth 1, "[[1]]" returns offset 1, the second bracket.
std::optional<std::size_t> excess_nesting_offset(std::string_view text, std::size_t max_depth) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return i;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::optional<Json> parse_json(std::string_view text) noexcept {
  // Must come before parsing, so that no value deeper than the limit is ever built.
  if (excess_nesting_offset(text)) return std::nullopt;
  // Syntax errors come back as a discarded value; the catch covers other exceptions, such as a
  // failed allocation, which would end the process in a noexcept function.
  try {
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> string_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(std::string(name));
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The pointer refers into `object`, so it holds only while that value lives and is not modified.
const Json* present_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(std::string(name));
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

// Tries the integer, float and text forms in turn; booleans match none and give nothing. 2.9 reads
// as 2, -2.9 as -2, and "42" as 42.
std::optional<long> loose_integer(const Json& value) {
  if (value.is_number_integer()) return value.get<long>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return static_cast<long>(std::trunc(number));
  }
  if (value.is_string()) {
    try {
      std::size_t used = 0;
      const std::string text = value.get<std::string>();
      const long parsed = std::stol(text, &used);
      // std::stol stops at the first character it cannot use: for "42x" it consumes 2 of 3, so the
      // text is refused. Leading blanks are consumed and pass, trailing ones are not.
      if (used == text.size()) return parsed;
    } catch (const std::logic_error&) {  // not a number, or out of range
    }
  }
  return std::nullopt;
}

std::string escape_control_characters(std::string_view text) {
  const auto is_control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  // Text without control characters is returned as it is, skipping the rebuild.
  if (std::none_of(text.begin(), text.end(), is_control)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (unsigned char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (is_control(c)) {
          // Two padded hex digits keep the escape at a fixed width: byte 0x01 becomes \x01.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string text_literal(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Choosing the quote the text lacks avoids escaping: it's becomes "it's". When both kinds occur,
  // single quotes enclose the text and only the inner single ones get a backslash.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == quote) {
      out += '\\';
      out += c;
    } else {
      out += escape_control_characters(std::string_view(&c, 1));  // UTF-8 passes through as Python prints it
    }
  }
  out += quote;
  return out;
}

namespace {

std::string py_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", d);
  // Keeps a whole float distinct from an integer: 1.0 formats as "1" and becomes "1.0", while text
  // with a point or exponent stays unchanged.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string value_literal(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::string:
      return text_literal(value.get<std::string>());
    case Json::value_t::number_float:
      return py_float(value.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out += ", ";
        out += value_literal(value[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += text_literal(key) + ": " + value_literal(member);
      }
      return out + "}";
    }
    default:
      // Integers arrive here, as their JSON and Python forms agree.
      return value.dump();
  }
}

// Collects the keys into a JSON array so value_literal does the quoting: {"a":1,"b":2} gives ['a',
// 'b'], in insertion order.
std::string keys_literal(const Json& value) {
  Json keys = Json::array();
  if (value.is_object())
    for (const auto& [key, member] : value.items())
      keys.push_back(key);
  return value_literal(keys);
}

}  // namespace core
