// The DAWs the service drives (`PROGRAM_PROFILES`): how the automation finds,
// activates and drives each one, its label and its default export
// shortcuts, and the packaged build's pinned program.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace prefs {

// One DAW the automation can find, activate and drive.
struct ProgramProfile {
  std::string label;
  std::vector<std::string> mac_process_names;
  std::vector<std::string> mac_app_names;
  std::vector<std::string> mac_contains;
  std::vector<std::string> windows_process_keywords;
  std::vector<std::string> windows_title_keywords;
  std::map<std::string, std::string> default_hotkeys;  // "mac" / "windows" -> normalised hotkey
};

inline const std::string DEFAULT_PROGRAM_ID = "logic_pro";
inline const std::vector<std::string> PROGRAM_ORDER = {"ableton", "logic_pro"};
extern const std::map<std::string, ProgramProfile> PROGRAM_PROFILES;

// Returns true when `program_id` names a profile.
bool is_program_id(const std::string& program_id);

// Returns the profile of `program_id`, or of DEFAULT_PROGRAM_ID for any other text.
const ProgramProfile& profile_or_default(const std::string& program_id);

// Returns ORVANE_BETA_TARGET_DAW trimmed when it names a program, else nothing.
std::optional<std::string> packaged_beta_target_daw();

}  // namespace prefs
