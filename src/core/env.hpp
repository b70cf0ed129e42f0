// Environment lookups and the small text helpers that settings comparisons use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

// Returns the variable's value, or nothing when it is not set.
std::optional<std::string> get_env(const char* name);

// The variables read while an EnvReadRecorder was active, with the values
// they had: what a result built from them depends on.
class EnvReads {
 public:
  // True while every variable read still has the value it had then.
  bool unchanged() const;

 private:
  friend class EnvReadRecorder;
  friend std::optional<std::string> get_env(const char* name);
  std::vector<std::pair<std::string, std::optional<std::string>>> reads_;
};

// While one lives on a thread, every get_env there (and every reader built
// on it) is noted in `into`, and in the reads of any recorder around it.
class EnvReadRecorder {
 public:
  explicit EnvReadRecorder(EnvReads& into);
  ~EnvReadRecorder();
  EnvReadRecorder(const EnvReadRecorder&) = delete;
  EnvReadRecorder& operator=(const EnvReadRecorder&) = delete;

 private:
  friend std::optional<std::string> get_env(const char* name);
  EnvReads& into_;
  EnvReadRecorder* outer_;
};

// Returns the variable's value, or `fallback` when it is unset.
std::string env_or(const char* name, std::string_view fallback);

// Returns the variable trimmed of white space; unset reads as empty.
std::string env_trimmed(const char* name);

// Reads a whole number written in decimal (an optional "+", then digits;
// blanks around it allowed); nothing for anything else or beyond the range.
std::optional<unsigned long long> parse_whole_number(std::string_view text);

// Removes leading and trailing ASCII white space.
std::string trim(std::string_view text);

// Lower-cases ASCII letters.
std::string lower(std::string_view text);

// Trims and lower-cases: the form every settings comparison uses.
std::string normalized(std::string_view text);

}  // namespace core
