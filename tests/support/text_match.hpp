// Regular expressions for tests, compiled once in the support library: the
// <regex> templates cost about a second of compile time in every file that
// instantiates them, so tests call these instead and this header leaves
// <regex> out. Patterns are ECMAScript, std::regex's default syntax.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The groups of a match, the whole match (group 0) first; a group that took
// no part in the match is empty.
using MatchGroups = std::vector<std::string>;

// A pattern prepared once, for one used in a loop or kept as a constant.
// Throws std::regex_error (a std::runtime_error) when `pattern` is not one.
class Pattern {
 public:
  explicit Pattern(const std::string& pattern);

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;

  friend std::optional<MatchGroups> regex_match(std::string_view text, const Pattern& pattern);
  friend std::optional<MatchGroups> regex_search(std::string_view text, const Pattern& pattern);
};

// The groups when `pattern` matches the whole of `text`, else nothing.
std::optional<MatchGroups> regex_match(std::string_view text, const Pattern& pattern);
std::optional<MatchGroups> regex_match(std::string_view text, const std::string& pattern);
// The groups of the first match of `pattern` anywhere in `text`, else nothing.
std::optional<MatchGroups> regex_search(std::string_view text, const Pattern& pattern);
std::optional<MatchGroups> regex_search(std::string_view text, const std::string& pattern);

}  // namespace testing_support
