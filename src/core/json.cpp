#include "core/json.hpp"

#include <fmt/format.h>

namespace core {
namespace {

void _write(const Json& value, std::string& out, std::string_view comma, std::string_view colon) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += comma;
        first = false;
        out += Json(key).dump(-1, ' ', true);
        out += colon;
        _write(member, out, comma, colon);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& member : value) {
        if (!first) out += comma;
        first = false;
        _write(member, out, comma, colon);
      }
      out += ']';
      break;
    }
    default:
      out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string compact_json(const Json& value) {
  std::string out;
  _write(value, out, ",", ":");
  return out;
}

std::string spaced_json(const Json& value) {
  std::string out;
  _write(value, out, ", ", ": ");
  return out;
}

std::optional<Json> parse_json(std::string_view text) noexcept {
  try {
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::string py_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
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
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);  // UTF-8 passes through as Python prints it
        }
    }
  }
  out += quote;
  return out;
}

}  // namespace core
