// Base64 in the standard alphabet with padding, both ways.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// Encodes `bytes` (standard alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

// Decodes strict Base64 (standard alphabet, required padding, nothing else);
// nothing on any deviation.
std::optional<std::string> strict_base64_decode(std::string_view text);

}  // namespace core
