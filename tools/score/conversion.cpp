/*
 * Reads scores and produces either a MIDI file or text listings of their pitches.
 * extract_midi_from_mscx tries the MuseScore program first and otherwise collects notes from the
 * XML, sorts them, scales their times and saves one track. The two listing functions walk the same
 * XML, fall back to looser searches when nothing is found, and write their lines through
 * write_lines. Times are counted in the score's division units until output. The MIDI path reports
 * failure by throwing, whereas the listings print it and return nothing.
 */
#include "conversion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "midi/numbers.hpp"
#include "midi/payload.hpp"
#include "midi/writer.hpp"
#include "musescore.hpp"
#include "score_xml.hpp"

namespace score {
namespace {

const std::string RULE50_EQ(50, '=');

// Drops the directory and the last extension, so "a/song.mscx" and "b/song.mscz" share the base
// "song" and thus the same listing file.
std::string base_name(const fs::path& path) {
  return path.stem().string();
}

fs::path text_output_dir() {
  return core::output_dirs().first;
}

void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
  fs::create_directories(path.parent_path());
  // Binary mode keeps line ends as a single newline on every platform. A failed open leaves the
  // stream in a failed state through the loop, so the check after it catches that too.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& line : lines)
    out << line << "\n";
  if (!out) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
}

// Writes an element's attributes as a Python dict literal.
std::string attributes_repr(const pugi::xml_node& node) {
  std::string out = "{";
  bool first = true;
  for (const auto& a : node.attributes()) {
    out += (first ? "" : ", ") + core::text_literal(a.name()) + ": " + core::text_literal(a.value());
    first = false;
  }
  return out + "}";
}

}  // namespace

// Must be called from inside a catch handler, since std::current_exception is null elsewhere.
// Taking the exception from there lets the callers use catch (...) and still report its message.
void print_failure(std::ostream& out, const std::string& prefix) {
  const auto failure = std::current_exception();
  out << prefix << "Error processing file: " << core::failure_message(failure) << "\n";
  out << core::describe_failure(failure) << "\n";
}

fs::path pitches_file_for(const fs::path& score_path) {
  return core::output_dirs().first / (base_name(score_path) + "_pitches.txt");
}

fs::path extract_midi_from_mscx(const fs::path& score_path, std::optional<fs::path> output_path,
                                std::optional<MeasureRange> measure_range) {
  const fs::path midi_dir = core::output_dirs().second;
  fs::path out;
  try {
    // The default directory is created even when the caller names another output path.
    fs::create_directories(midi_dir);
    out = output_path ? *output_path : midi_dir / fs::path(score_path.filename()).replace_extension(".mid");
  } catch (const std::exception& exc) {
    throw std::runtime_error(fmt::format("Failed to extract MIDI: {}", exc.what()));
  }
  // The program is given no measure numbers, so a request with a range goes straight to the XML
  // reading. Failed exports are not reported; they fall through to it as well.
  if (!measure_range) {
    if (const auto exe = find_musescore_exe()) {
      const auto exported = [&] {
        std::error_code ec;
        // The error_code overload yields false on a file system error instead of throwing.
        return fs::exists(out, ec);
      };
      const auto first =
          run_program(*exe, {"-o", out.string(), score_path.string()}, MUSESCORE_TIMEOUT_SECONDS);
      // Success needs both exit status 0 and a file at the expected path. An empty result from
      // run_program never equals 0, so a run that did not exit normally moves on to the next
      // attempt.
      if (first == 0 && exported()) return out;
      // The second attempt puts the score before the option and has no time limit.
      const auto second = run_program(*exe, {score_path.string(), "-o", out.string()}, std::nullopt);
      if (second == 0 && exported()) return out;
    }
  }
  try {
    ScoreXml xml;
    read_score_xml(score_path, xml);
    const long long division = score_division(xml.document);
    // A bar is taken as four quarter notes: 1920 units for a division of 480.
    const long long bar = 4 * division;
    long long range_offset = 0;
    std::vector<pugi::xml_node> selected;
    for (const auto& m : numbered_measures(xml.document)) {
      if (!measure_range) {
        selected.push_back(m.node);
      } else if (m.number >= measure_range->first && m.number <= measure_range->second) {
        selected.push_back(m.node);
      } else if (m.number < measure_range->first) {
        range_offset += bar;
      }
    }
    struct ScoreNote {
      long long start, duration, pitch;
    };
    std::vector<ScoreNote> notes;
    long long clip = 0;
    for (const auto& measure : selected) {
      // running is where the next chord without a tick begins, counted from the start of the
      // measure. With a division of 480, chords without tick or duration land at 0, 480 and 960.
      long long running = 0;
      for (const auto& chord : descendants(measure, "Chord")) {
        long long position = running;
        if (const auto tick = chord.attribute("tick")) {
          const long long t = parse_score_int(tick.value(), "tick");
          position = t < bar ? t : t - range_offset;
        }
        long long duration = division;
        if (const auto d = chord.child("duration")) duration = parse_score_int(d.text().get(), "duration");
        // The notes of a chord share its start and duration; a note for which pitch_of finds
        // nothing is left out.
        for (const auto& note : chord.children("Note"))
          if (const auto pitch = pitch_of(note)) notes.push_back({clip + position, duration, *pitch});
        // The maximum keeps a chord placed earlier by its tick from moving running backwards.
        running = std::max(running, position + duration);
      }
      // A measure without chords still takes up a full bar; otherwise the music after it would
      // move forward in time.
      clip += running > 0 ? running : bar;
    }
    // The stable sort keeps notes with equal starts, such as those of one chord, in reading order.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const ScoreNote& a, const ScoreNote& b) { return a.start < b.start; });
    // Positions are in the score's Division units; the file has 480 per
    // quarter note, so they are scaled.
    core::Json objects = core::Json::array();
    // A division of 960 gives 0.5, so a start of 1920 becomes 960. A division that is not positive
    // leaves times unscaled and avoids dividing by zero.
    const double scale = division > 0 ? 480.0 / static_cast<double>(division) : 1.0;
    for (const auto& n : notes) {
      // Start and duration are each scaled from whole division units and rounded once, so rounding
      // errors do not build up from note to note.
      objects.push_back(
          core::Json{{"pitch", n.pitch},
                     {"start", midi::round_half_even(static_cast<double>(n.start) * scale)},
                     {"duration", midi::round_half_even(static_cast<double>(n.duration) * scale)},
                     {"velocity", 64}});
    }
    midi::MidiFile file;
    file.type = 1;
    file.ticks_per_beat = 480;
    // MIDI tempo is in microseconds per quarter note: 60,000,000 / 120 gives 500,000.
    file.tracks.push_back(midi::note_objects_to_midi_track(objects, 60'000'000 / DEFAULT_MIDI_TEMPO));
    // The direct conversion writes only here, after all notes are read, so a score that fails to
    // parse produces no partial file from it.
    midi::save_midi_file(file, out);
    return out;
  } catch (const std::exception& exc) {
    throw std::runtime_error(fmt::format("Failed to extract MIDI: {}", exc.what()));
  }
}

std::string get_pitch_name(int pitch) {
  return midi::midi_note_name(pitch, midi::PitchNaming::ableton);
}

std::optional<std::vector<std::string>> extract_pitches_from_mscx(const fs::path& path, std::ostream& out,
                                                                  bool debug) {
  try {
    ScoreXml xml;
    read_score_xml(path, xml, debug ? &out : nullptr);
    const pugi::xml_node root = xml.document.document_element();
    if (debug) {
      out << "\nRoot tag: " << root.name() << "\n";
      out << "Root attributes: " << attributes_repr(root) << "\n";
      out << "\nXML Structure (first 20 elements):\n";
      int shown = 0;
      for (const pugi::xpath_node& x : xml.document.select_nodes("//*")) {
        if (shown++ == 20) break;
        const std::string text = core::trim(x.node().child_value());
        out << "  " << x.node().name() << ": " << (text.empty() ? "" : text.substr(0, 50)) << "\n";
      }
    }
    std::vector<std::string> pitches;
    // The debug check runs before the push, so exactly the first five notes are echoed.
    const auto record = [&](long long pitch, const char* how) {
      const std::string name = get_pitch_name(static_cast<int>(pitch));
      if (debug && pitches.size() < 5)
        out << "Found note (" << how << "): " << name << " (MIDI: " << pitch << ")\n";
      pitches.push_back(name);
    };
    // Three searches go from strict to loose, and each later one runs only if nothing was found so
    // far. Running them all would list notes twice, because a Note inside a Chord also matches the
    // search for any Note.
    for (const auto& chord : descendants(xml.document, "Chord"))
      for (const auto& note : chord.children("Note"))
        if (const auto p = pitch_of(note)) record(*p, "Chord/Note/pitch");
    if (pitches.empty())
      for (const auto& note : descendants(xml.document, "Note"))
        if (const auto p = pitch_of(note)) record(*p, "Note/pitch");
    if (pitches.empty())
      for (const auto& note : namespaced_elements(root, "Note"))
        if (const auto pitch = namespaced_child(note, "pitch");
            pitch && !core::trim(pitch.text().get()).empty())
          record(parse_score_int(pitch.text().get(), "pitch"), "Note/pitch");
    if (debug) {
      out << "\n" << RULE50_EQ << "\n";
      if (!pitches.empty()) {
        out << "Successfully extracted " << pitches.size() << " pitches!\n";
      } else {
        out << "No pitches found. Checking for Note elements...\n";
        out << "Found " << descendants(xml.document, "Note").size() << " Note elements\n";
        out << "Found " << descendants(xml.document, "Chord").size() << " Chord elements\n";
      }
    }
    // Without pitches no file is written, an earlier listing stays as it was, and the caller gets
    // an empty list, which is distinct from the empty optional of a failure.
    if (!pitches.empty()) {
      const fs::path file = pitches_file_for(path);
      write_lines(file, pitches);
      out << "Extracted " << pitches.size() << " pitches to: " << file.string() << "\n";
    }
    return pitches;
  } catch (...) {
    print_failure(out, "");
    return std::nullopt;
  }
}

// Works in passes: measure the bars before the range, place the notes of the kept measures, and
// search without positions if that finds none. clip carries the absolute start of the current
// measure from the first pass into the second.
std::optional<PositionListing> extract_pitches_with_position_from_mscx(
    const fs::path& path, std::ostream& out, bool debug, std::optional<MeasureRange> measure_range) {
  try {
    ScoreXml xml;
    read_score_xml(path, xml, &out);
    const pugi::xml_node root = xml.document.document_element();
    const long long division = score_division(xml.document);
    const auto measures = numbered_measures(xml.document);
    if (debug) {
      out << "Division (ticks per quarter note): " << division << "\n";
      out << "\nRoot tag: " << root.name() << "\n";
      out << "Root attributes: " << attributes_repr(root) << "\n";
      out << "Found " << measures.size() << " measures\n";
    }
    // Uses the first TimeSig in the measure that has both numbers, else four quarters. With a
    // division of 480, 3/4 gives 3 * 480 * 4 / 4 = 1440, and 6/8 gives 1440 too.
    const auto length_of = [&](const pugi::xml_node& measure) {
      for (const auto& sig : descendants(measure, "TimeSig")) {
        const auto n = sig.child("sigN");
        const auto d = sig.child("sigD");
        if (n && d) {
          const long long den = parse_score_int(d.text().get(), "sigD");
          // Integer division by zero is undefined, so this throws first; the handler at the end
          // prints it and the function returns nothing.
          if (den == 0) throw std::runtime_error("time signature with denominator 0");
          const long long num = parse_score_int(n.text().get(), "sigN") * division * 4;
          // C++ division rounds toward zero, so the negative branch rounds down by hand for a
          // positive denominator: -7 over 2 becomes -((7 + 1) / 2) = -4.
          return num >= 0 ? num / den : -((-num + den - 1) / den);
        }
      }
      return 4 * division;
    };
    std::vector<NumberedMeasure> kept;
    long long clip = 0;
    // Until the range is reached, skipped measures add their length to clip, so ticks keep
    // counting from the start of the score. For range 3-4, two earlier bars of 1920 make it start
    // at 3840. Once set, the flag stays set, and measures outside the range are dropped without
    // adding anything.
    bool start_found = !measure_range;
    for (const auto& m : measures) {
      if (measure_range) {
        if (!start_found && m.number >= measure_range->first) start_found = true;
        if (!start_found) clip += length_of(m.node);
        if (m.number < measure_range->first || m.number > measure_range->second) continue;
      }
      kept.push_back(m);
    }
    if (measure_range && debug)
      out << "Filtering to measures " << measure_range->first << "-" << measure_range->second << ": "
          << kept.size() << " measures found\n";
    const auto position_text = [&](long long measure, long long offset) {
      // Beats count quarter notes from 1: an offset of 720 with a division of 480 is 720 / 480 +
      // 1, so measure 3 reads "M3:2.50".
      const double beat = division != 0 ? static_cast<double>(offset) / static_cast<double>(division) + 1 : 1;
      return fmt::format("M{}:{:.2f}", measure, beat);
    };
    PositionListing listing;
    for (const auto& m : kept) {
      const long long start = clip;
      const long long length = length_of(m.node);
      long long running = 0;
      const auto chords = descendants(m.node, "Chord");
      for (const auto& chord : chords) {
        long long position = start + running;
        if (const auto tick = chord.attribute("tick")) {
          const long long t = parse_score_int(tick.value(), "tick");
          // A tick below the measure's length is taken as relative to the measure, any other as
          // absolute. With start 3840 and length 1920, ticks 480 and 4320 both give 4320.
          position = t < length ? start + t : t;
        }
        const auto duration = chord.child("duration");
        // Brings running up to this chord's place, so that a following chord without a tick starts
        // after it.
        if (duration) running = std::max(running, position - start);
        for (const auto& note : chord.children("Note")) {
          if (const auto p = pitch_of(note)) {
            PositionedPitch pp{get_pitch_name(static_cast<int>(*p)),
                               position_text(m.number, position - start), position};
            if (debug && listing.notes.size() < 5)
              out << "Found note: " << pp.name << " at " << pp.position << " (tick: " << position << ")\n";
            listing.notes.push_back(std::move(pp));
          }
        }
        running += duration ? parse_score_int(duration.text().get(), "duration") : division;
      }
      // A measure without chords may hold bare notes. They are laid out one after another, a
      // quarter note each, and only a note with a pitch moves running on.
      if (chords.empty()) {
        for (const auto& note : descendants(m.node, "Note")) {
          if (const auto p = pitch_of(note)) {
            PositionedPitch pp{get_pitch_name(static_cast<int>(*p)), position_text(m.number, running),
                               start + running};
            if (debug && listing.notes.size() < 5)
              out << "Found note: " << pp.name << " at " << pp.position << "\n";
            listing.notes.push_back(std::move(pp));
            running += division;
          }
        }
      }
      // Advances by the nominal length, not by what the chords filled, so an incomplete or
      // overfull measure does not shift the next one.
      clip += length;
    }
    // These searches cover the whole document, not just the kept measures, and give up on
    // position: the text is "M?:?" and the tick stays empty. The namespaced search runs only if
    // the plain one also finds nothing.
    if (listing.notes.empty()) {
      out << "Trying fallback approach...\n";
      for (const auto& chord : descendants(xml.document, "Chord"))
        for (const auto& note : chord.children("Note"))
          if (const auto p = pitch_of(note)) {
            if (debug && listing.notes.size() < 5)
              out << "Found note (fallback): " << get_pitch_name(static_cast<int>(*p)) << "\n";
            listing.notes.push_back({get_pitch_name(static_cast<int>(*p)), "M?:?", std::nullopt});
          }
      if (listing.notes.empty())
        for (const auto& note : namespaced_elements(root, "Note"))
          if (const auto pitch = namespaced_child(note, "pitch");
              pitch && !core::trim(pitch.text().get()).empty())
            listing.notes.push_back(
                {get_pitch_name(static_cast<int>(parse_score_int(pitch.text().get(), "pitch"))), "M?:?",
                 std::nullopt});
    }
    if (debug) {
      out << "\n" << RULE50_EQ << "\n";
      if (!listing.notes.empty()) {
        out << "Successfully extracted " << listing.notes.size() << " notes with positions!\n";
      } else {
        out << "No notes found. Checking for Note elements...\n";
        out << "Found " << descendants(xml.document, "Note").size() << " Note elements\n";
        out << "Found " << descendants(xml.document, "Chord").size() << " Chord elements\n";
      }
    }
    // Returns with path unset and writes no file; this is a valid empty result, not a failure.
    if (listing.notes.empty()) return listing;
    const fs::path dir = text_output_dir();
    const std::string filename = base_name(path) + "_pitches_with_position.txt";
    const fs::path file = dir / filename;
    if (debug) {
      out << "DEBUG: Saving to OUTPUT_DIR: " << dir.string() << "\n";
      out << "DEBUG: Filename: " << filename << "\n";
      out << "DEBUG: Full output path: " << file.string() << "\n";
    }
    std::vector<std::string> lines;
    // A placed note gives three tab-separated columns, such as C4, M3:2.50 and (tick: 4560); a
    // fallback note has only the first two.
    for (const auto& n : listing.notes)
      lines.push_back(n.tick ? fmt::format("{}\t{}\t(tick: {})", n.name, n.position, *n.tick)
                             : fmt::format("{}\t{}", n.name, n.position));
    write_lines(file, lines);
    out << "Extracted " << listing.notes.size() << " notes to: " << file.string() << "\n";
    // Set only after the write succeeded, so a path in the listing means the file was written.
    listing.path = file;
    return listing;
  } catch (...) {
    print_failure(out, "");
    return std::nullopt;
  }
}

}  // namespace score
