#include "midi_tool.hpp"

#include <exception>
#include <fstream>
#include <iterator>

#include "core/json.hpp"
#include "midi/loading.hpp"
#include "midi/note_format.hpp"
#include "midi/payload.hpp"
#include "midi/segments.hpp"

namespace midi_tool {
namespace {

constexpr const char* USAGE =
    "usage: quavix-midi payload FILE [--naming ableton|logic] [--compressed] [--tuples]\n"
    "  prints the clip's MIDI payload as JSON;\n"
    "  --compressed  loop-compressed (repeated bars as segments)\n"
    "  --tuples      notes in the editor's named-tuple form\n"
    "usage: quavix-midi write PAYLOAD.json OUT.mid\n"
    "  writes a payload (notes or event form; \"-\" reads standard input) as a MIDI file\n";

int write(const std::vector<std::string>& args, std::istream& in, std::ostream& err) {
  if (args.size() != 3) {
    err << "quavix-midi: write needs PAYLOAD.json and OUT.mid\n" << USAGE;
    return 2;
  }
  std::string text;
  if (args[1] == "-") {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    std::ifstream file(args[1], std::ios::binary);
    if (!file) {
      err << "quavix-midi: cannot read " << args[1] << "\n";
      return 1;
    }
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  const auto payload = core::parse_json(text);
  if (!payload) {
    err << "quavix-midi: " << args[1] << " is not JSON\n";
    return 1;
  }
  try {
    midi::write_midi_payload(*payload, args[2]);
    return 0;
  } catch (const std::exception& exc) {
    err << "quavix-midi: " << exc.what() << "\n";
    return 1;
  }
}

}  // namespace

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    (args.empty() ? err : out) << USAGE;
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "write") return write(args, in, err);
  if (args[0] != "payload") {
    err << "quavix-midi: unknown command '" << args[0] << "'\n" << USAGE;
    return 2;
  }
  std::string file;
  std::string naming = "ableton";
  bool compressed = false, tuples = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--compressed") {
      compressed = true;
    } else if (a == "--tuples") {
      tuples = true;
    } else if (a == "--naming" && i + 1 < args.size()) {
      naming = args[++i];
    } else if (a.rfind("--naming=", 0) == 0) {
      naming = a.substr(9);
    } else if (!a.empty() && a[0] == '-') {
      err << "quavix-midi: unknown option '" << a << "'\n" << USAGE;
      return 2;
    } else if (file.empty()) {
      file = a;
    } else {
      err << "quavix-midi: more than one FILE given\n" << USAGE;
      return 2;
    }
  }
  if (file.empty()) {
    err << "quavix-midi: FILE is missing\n" << USAGE;
    return 2;
  }
  try {
    const midi::PitchNaming pitch_naming = midi::parse_pitch_naming(naming);
    // The whole clip, however large: this tool shows what the file holds.
    core::Json payload =
        midi::midi_to_text_payload(midi::ensure_midi_input(file), pitch_naming, midi::ReadLimits{});
    if (compressed) payload = midi::compress_payload(payload, midi::payload_bar_ticks(payload));
    if (tuples) payload = midi::midi_payload_with_named_tuple_notes(payload, pitch_naming);
    out << payload.dump(2, ' ', true) << "\n";
    return 0;
  } catch (const std::exception& exc) {
    err << "quavix-midi: " << exc.what() << "\n";
    return 1;
  }
}

}  // namespace midi_tool
