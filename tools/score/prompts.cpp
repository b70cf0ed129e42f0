/*
 * Holds the dialogue for two tools: each asks for a score path, hands it to an extraction function
 * and prints a summary with up to 20 results. Both return 0 when something was extracted and 1
 * otherwise. A path that is missing or not found ends the run before any extraction starts. Input
 * and output are streams given by the caller, so the dialogue is not tied to the console.
 */
#include "prompts.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "conversion.hpp"
#include "core/env.hpp"
#include "score_xml.hpp"

namespace score {
namespace {

// Parentheses matter here: with braces this would be a string of two characters.
const std::string RULE60_DASH(60, '-');
const std::string RULE60_EQ(60, '=');

// Reads one line; nothing when the input has ended.
std::optional<std::string> ask(std::istream& in, std::ostream& out, std::string_view prompt) {
  out << prompt << std::flush;
  std::string line;
  if (!std::getline(in, line)) {
    out << "\n";
    return std::nullopt;
  }
  return line;
}

// Double quotes are stripped before single ones, at most one pair of each, so "'a'" becomes a,
// while '"a"' keeps its double quotes. The size test leaves a lone quote character alone.
std::string unquote(std::string text) {
  text = core::trim(text);
  for (char q : {'"', '\''}) {
    if (text.size() >= 2 && text.front() == q && text.back() == q) text = text.substr(1, text.size() - 2);
  }
  return text;
}

// Asks for the score path, unquotes it and checks that it exists; prints the
// refusal and returns nothing when it does not (or when input has ended).
std::optional<std::string> ask_score_path(std::istream& in, std::ostream& out, std::string_view prompt,
                                          std::string_view extension_warning) {
  const auto answer = ask(in, out, prompt);
  if (!answer) {
    out << "\nError: no file path given (standard input ended).\n";
    return std::nullopt;
  }
  const std::string path = unquote(*answer);
  std::error_code ec;
  // This overload of exists reports an error by returning false, so a path that cannot be examined
  // is refused as not found and nothing is thrown.
  if (path.empty() || !fs::exists(path, ec)) {
    out << "\nError: File not found: " << path << "\n";
    return std::nullopt;
  }
  if (!ends_with(path, ".mscx") && !ends_with(path, ".mscz")) out << extension_warning;
  return path;
}

}  // namespace

int run_pitches_tool(std::istream& in, std::ostream& out) {
  out << RULE60_DASH << "\nMuseScore pitch extractor: pitch names or MIDI\n" << RULE60_DASH << "\n\n";
  const auto asked = ask_score_path(in, out, "Enter the path to MuseScore file (.mscx or .mscz): ",
                                    "\nWarning: File doesn't have .mscx or .mscz extension...\n");
  if (!asked) return 1;
  const std::string& path = *asked;
  out << "\nOutput format:\n1. Text (pitch names)\n2. MIDI\n";
  // Ended input counts as an empty answer, and whatever is not exactly 2 after trimming takes the
  // text route.
  const std::string choice = core::trim(ask(in, out, "Select format (1 or 2, default: 1): ").value_or(""));
  out << "\nProcessing: " << path << "\n\n";
  if (choice == "2") {
    // The conversion signals failure by throwing, whereas the listing below returns nothing after
    // printing the error itself.
    try {
      const fs::path written = extract_midi_from_mscx(path);
      out << "\n"
          << RULE60_DASH << "\nMIDI extraction complete!\nMIDI file saved to: " << written.string() << "\n";
      return 0;
    } catch (...) {
      print_failure(out, "\n");
      return 1;
    }
  }
  const auto pitches = extract_pitches_from_mscx(path, out, true);
  if (!pitches || pitches->empty()) {
    out << "\nNo pitches extracted.\n";
    return 1;
  }
  out << "\n"
      << RULE60_DASH << "\nExtraction complete!\nTotal notes extracted: " << pitches->size()
      << "\n\nFirst 20 pitches:\n";
  for (std::size_t i = 0; i < pitches->size() && i < 20; ++i)
    out << "  " << i + 1 << ". " << (*pitches)[i] << "\n";
  // The test keeps the unsigned subtraction from wrapping; 23 pitches give "3 more".
  if (pitches->size() > 20) out << "  ... and " << pitches->size() - 20 << " more\n";
  out << "\nNotes saved to: " << pitches_file_for(path).string() << "\n";
  return 0;
}

int run_pitches_with_position_tool(std::istream& in, std::ostream& out) {
  out << RULE60_EQ << "\nMuseScore pitch extractor with measure and beat positions\n" << RULE60_EQ << "\n\n";
  const auto asked =
      ask_score_path(in, out, "Enter the path to your MuseScore file (.mscx or .mscz): ",
                     "\nWarning: File doesn't have .mscx or .mscz extension. Continuing anyway...\n");
  if (!asked) return 1;
  const std::string& path = *asked;
  out << "\nProcessing: " << path << "\n" << RULE60_DASH << "\n";
  const auto listing = extract_pitches_with_position_from_mscx(path, out, true);
  // Also guards the path printed at the end, which is set only once notes have been written.
  if (!listing || listing->notes.empty()) {
    out << "\nNo notes extracted. Please check the debug output above.\n";
    return 1;
  }
  const auto& notes = listing->notes;
  out << "\n"
      << RULE60_EQ << "\nExtraction complete!\nTotal notes extracted: " << notes.size()
      << "\n\nFirst 20 notes (Pitch | Position):\n";
  for (std::size_t i = 0; i < notes.size() && i < 20; ++i)
    out << "  " << i + 1 << ". " << notes[i].name << " | " << notes[i].position << "\n";
  if (notes.size() > 20) out << "  ... and " << notes.size() - 20 << " more\n";
  out << "\nNotes saved to: " << listing->path->string()
      << "\nFormat: Pitch | Measure:Beat | (tick position)\n";
  return 0;
}

}  // namespace score
