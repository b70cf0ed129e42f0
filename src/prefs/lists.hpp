// Membership in the preferences' lists of names (programs, modifiers).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace prefs::detail {

// Returns whether `list` holds `value`.
inline bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace prefs::detail
