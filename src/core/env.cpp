/*
 * Reads process environment variables and notes each lookup made through get_env, so a result
 * built from them can later be tested for staleness. Active recorders form a per-thread chain,
 * innermost first, and get_env adds its finding to every one. The env_or and env_trimmed readers
 * go through get_env and are noted too, while unchanged() asks std::getenv directly and so leaves
 * no note.
 */
#include "core/env.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace core {

namespace {
thread_local EnvReadRecorder* t_recorder = nullptr;
}

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  std::optional<std::string> found;
  if (value != nullptr) found.emplace(value);
  for (EnvReadRecorder* recorder = t_recorder; recorder != nullptr; recorder = recorder->outer_) {
    auto& reads = recorder->into_.reads_;
    // The first value read is kept, so a variable that changed between two reads makes unchanged()
    // false.
    const bool noted =
        std::any_of(reads.begin(), reads.end(), [name](const auto& read) { return read.first == name; });
    if (!noted) reads.emplace_back(name, found);
  }
  return found;
}

bool EnvReads::unchanged() const {
  for (const auto& [name, was] : reads_) {
    const char* value = std::getenv(name.c_str());
    // Unset and set-but-empty count as different states.
    if (was ? value == nullptr || std::strcmp(value, was->c_str()) != 0 : value != nullptr) return false;
  }
  return true;
}

EnvReadRecorder::EnvReadRecorder(EnvReads& into) : into_(into), outer_(t_recorder) {
  t_recorder = this;
}

// Recorders must end in reverse order of their creation, on the thread that created them, or the
// chain would point at a dead one.
EnvReadRecorder::~EnvReadRecorder() {
  t_recorder = outer_;
}

std::string env_or(const char* name, std::string_view fallback) {
  auto value = get_env(name);
  return value ? *value : std::string(fallback);
}

std::string env_trimmed(const char* name) {
  return trim(env_or(name, ""));
}

std::optional<unsigned long long> parse_whole_number(std::string_view text) {
  const std::string trimmed = trim(text);
  std::size_t i = !trimmed.empty() && trimmed[0] == '+' ? 1 : 0;
  if (i >= trimmed.size()) return std::nullopt;
  unsigned long long value = 0;
  for (; i < trimmed.size(); ++i) {
    if (trimmed[i] < '0' || trimmed[i] > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(trimmed[i] - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently: with 64 bits,
    // 1844674407370955161 may still take a 5 but not a 6.
    if (value > (std::numeric_limits<unsigned long long>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string trim(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\n\r\f\v";
  auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(BLANKS);
  return std::string(text.substr(first, last - first + 1));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string normalized(std::string_view text) {
  return lower(trim(text));
}

}  // namespace core
