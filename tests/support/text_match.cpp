/*
 * Runs std::regex behind an interface of plain strings and optionals. A Pattern keeps the compiled
 * expression behind a shared pointer, so copies share it; matching and searching pass their result
 * to groups_if, which copies the groups out of the text. The overloads that take a string compile
 * it anew on each call.
 */
#include "support/text_match.hpp"

#include <regex>

namespace testing_support {

struct Pattern::Compiled {
  std::regex regex;
};

Pattern::Pattern(const std::string& pattern)
    : compiled_(std::make_shared<const Compiled>(std::regex(pattern))) {}

namespace {

// The groups of `match` when the pattern was `found`, else nothing.
std::optional<MatchGroups> groups_if(bool found, const std::cmatch& match) {
  if (!found) return std::nullopt;
  MatchGroups groups;
  groups.reserve(match.size());
  for (const auto& group : match)
    groups.push_back(group.str());
  return groups;
}

}  // namespace

std::optional<MatchGroups> regex_match(std::string_view text, const Pattern& pattern) {
  std::cmatch match;
  // Both ends of the range are given, since a string_view need not end in a null character.
  // `match` goes by reference, so groups_if reads it after the search has filled it.
  return groups_if(std::regex_match(text.data(), text.data() + text.size(), match, pattern.compiled_->regex),
                   match);
}

std::optional<MatchGroups> regex_match(std::string_view text, const std::string& pattern) {
  return regex_match(text, Pattern(pattern));
}

std::optional<MatchGroups> regex_search(std::string_view text, const Pattern& pattern) {
  std::cmatch match;
  return groups_if(std::regex_search(text.data(), text.data() + text.size(), match, pattern.compiled_->regex),
                   match);
}

std::optional<MatchGroups> regex_search(std::string_view text, const std::string& pattern) {
  return regex_search(text, Pattern(pattern));
}

}  // namespace testing_support
