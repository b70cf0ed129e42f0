/*
 * Holds the fixed table of supported programs and looks ids up in it. Ids match exactly, case
 * included.
 */
#include "prefs/program_profiles.hpp"

#include "core/env.hpp"

namespace prefs {

// Each profile is filled by position, so its values must follow the field order of ProgramProfile;
// several neighbours share a type, and a swap would still compile. An empty hotkey means no
// default shortcut, as for Logic Pro on Windows. "Live" is listed as a process name but not as an
// app name.
const std::map<std::string, ProgramProfile> PROGRAM_PROFILES = {
    {"logic_pro",
     ProgramProfile{
         "Logic Pro (ALPHA)",
         {"Logic Pro Creator Studio", "Logic Pro", "Logic Pro X"},
         {"Logic Pro Creator Studio", "Logic Pro", "Logic Pro X"},
         {"logic pro", "logic"},
         {"logic", "logicpro"},
         {"logic pro", "logic"},
         {{"mac", "cmd+alt+e"}, {"windows", ""}},
     }},
    {"ableton",
     ProgramProfile{
         "Ableton Live",
         {"Ableton Live 12 Suite", "Ableton Live 12 Standard", "Ableton Live 12 Lite",
          "Ableton Live 12 Intro", "Ableton Live 11 Suite", "Ableton Live 11 Standard",
          "Ableton Live 11 Lite", "Ableton Live 11 Intro", "Ableton Live 10 Suite",
          "Ableton Live 10 Standard", "Ableton Live 10 Lite", "Ableton Live 10 Intro", "Live"},
         {"Ableton Live 12 Suite", "Ableton Live 12 Standard", "Ableton Live 12 Lite",
          "Ableton Live 12 Intro", "Ableton Live 11 Suite", "Ableton Live 11 Standard",
          "Ableton Live 11 Lite", "Ableton Live 11 Intro", "Ableton Live 10 Suite",
          "Ableton Live 10 Standard", "Ableton Live 10 Lite", "Ableton Live 10 Intro"},
         {"ableton", "live"},
         {"ableton live", "live"},
         {"ableton live"},
         {{"mac", "cmd+shift+e"}, {"windows", "ctrl+shift+e"}},
     }},
};

bool is_program_id(const std::string& program_id) {
  return PROGRAM_PROFILES.count(program_id) > 0;
}

const ProgramProfile& profile_or_default(const std::string& program_id) {
  auto found = PROGRAM_PROFILES.find(program_id);
  // at() would throw if DEFAULT_PROGRAM_ID lost its entry in the table.
  return found != PROGRAM_PROFILES.end() ? found->second : PROGRAM_PROFILES.at(DEFAULT_PROGRAM_ID);
}

std::optional<std::string> packaged_beta_target_daw() {
  std::string value = core::env_trimmed("ORVANE_BETA_TARGET_DAW");
  // A value that names no program counts as no pin.
  if (is_program_id(value)) return value;
  return std::nullopt;
}

}  // namespace prefs
