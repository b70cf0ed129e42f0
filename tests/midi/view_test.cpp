// What a producer sees and hears of a clip: the words for a clip diff, the
// piano roll (golden files for a fixed small clip) and the rendered audio.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "change_words.hpp"
#include "core/json.hpp"
#include "midi/payload.hpp"
#include "midi_tool.hpp"
#include "piano_roll.hpp"
#include "render.hpp"
#include "smf_bytes.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace midi_view {
namespace {

using midi::Note;

Note n(int pitch, std::int64_t start, std::int64_t duration, int velocity = 100) {
  return Note{.pitch = pitch, .start = start, .duration = duration, .velocity = velocity};
}

// Sets no ticks_per_beat, so it keeps MidiPayload's default; the wording expected below, such as
// an eighth for 240 ticks, holds for 480 ticks a beat.
midi::MidiPayload clip(std::vector<Note> notes, int beats_per_bar = 4) {
  midi::MidiPayload payload;
  payload.beats_per_bar = beats_per_bar;
  payload.tracks.push_back({.name = "", .notes = std::move(notes)});
  return payload;
}

TEST(ChangeWords, TellsWhatChangedInNoteValues) {
  // In the first row the starts go from 0, 480, 960, 1440 to 0, 240, 960, 1200: the second and
  // fourth notes come 240 ticks, an eighth, earlier, and all four lengths halve from 480 to 240.
  const struct Row {
    const char* name;
    midi::MidiPayload before, after;
    // The words depend on what the changes share. Lengths 100 to 460 and 200 to 560 both grow by
    // 360, a dotted eighth, so the growth is named; 1920 and 960 both become 480, so the result is
    // named. New lengths of 230 are near 240, hence about an eighth.
    std::string words;
  } rows[] = {
      {"the demo's syncopation", clip({n(41, 0, 480), n(41, 480, 480), n(41, 960, 480), n(41, 1440, 480)}),
       clip({n(41, 0, 240), n(41, 240, 240), n(41, 960, 240), n(41, 1200, 240)}),
       "Moved 2 notes an eighth earlier; shortened 4 notes to half; no notes added or removed"},
      {"nothing", clip({n(60, 0, 480)}), clip({n(60, 0, 480)}), "No notes changed"},
      {"a transposition", clip({n(60, 0, 480), n(64, 0, 480)}), clip({n(62, 0, 480), n(66, 0, 480)}),
       "Transposed 2 notes up 2 semitones; no notes added or removed"},
      {"an octave down", clip({n(60, 0, 480)}), clip({n(48, 0, 480)}),
       "Transposed 1 note down an octave; no notes added or removed"},
      {"a bar later in 3/4", clip({n(60, 0, 480)}, 3), clip({n(60, 1440, 480)}, 3),
       "Moved 1 note a bar later; no notes added or removed"},
      {"shifts that differ", clip({n(60, 0, 480), n(62, 960, 480), n(64, 1920, 480)}),
       clip({n(60, 10, 480), n(62, 900, 480), n(64, 1920, 480)}),
       "Moved 2 notes by 10 to 60 ticks (1 earlier, 1 later); no notes added or removed"},
      {"one shift in ticks", clip({n(60, 0, 480), n(62, 960, 480)}), clip({n(60, 0, 480), n(62, 970, 480)}),
       "Moved 1 note 10 ticks later; no notes added or removed"},
      {"all to one length", clip({n(60, 0, 1920), n(62, 1920, 960)}), clip({n(60, 0, 480), n(62, 1920, 480)}),
       "Shortened 2 notes to a quarter each; no notes added or removed"},
      {"played lengths close to one value", clip({n(60, 0, 460), n(62, 480, 360)}),
       clip({n(60, 0, 230), n(62, 480, 230)}),
       "Shortened 2 notes to about an eighth each; no notes added or removed"},
      {"lengthened by a dotted eighth", clip({n(60, 0, 100), n(62, 960, 200)}),
       clip({n(60, 0, 460), n(62, 960, 560)}),
       "Lengthened 2 notes by a dotted eighth; no notes added or removed"},
      {"velocities down by one amount", clip({n(60, 0, 480, 100), n(62, 480, 480, 90)}),
       clip({n(60, 0, 480, 80), n(62, 480, 480, 70)}),
       "Lowered the velocity of 2 notes by 20; no notes added or removed"},
      {"velocities to one level", clip({n(60, 0, 480, 100), n(62, 480, 480, 60)}),
       clip({n(60, 0, 480, 90), n(62, 480, 480, 90)}),
       "Set the velocity of 2 notes to 90; no notes added or removed"},
      {"added and removed", clip({n(60, 0, 480), n(72, 480, 480)}), clip({n(60, 0, 480), n(36, 3840, 480)}),
       "Added 1 note and removed 1 note"},
      {"only added", clip({n(60, 0, 480)}), clip({n(60, 0, 480), n(36, 3840, 480), n(38, 4320, 480)}),
       "Added 2 notes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(describe_diff(midi::diff_clips(row.before, row.after)), row.words);
  }
  // Arguments are the length, the ticks per beat and the beats per bar. 720 is one and a half
  // beats of 480, 3840 is two bars of 4 * 480, and 160 is a third of a beat.
  EXPECT_EQ(note_value_name(720, 480, 4), "a dotted quarter");
  EXPECT_EQ(note_value_name(3840, 480, 4), "2 bars");
  EXPECT_EQ(note_value_name(160, 480, 4), "an eighth triplet");
  // A length that matches no note value gives an empty string, and so does 0. The row that moves a
  // note by 10 shows a shift worded in ticks.
  EXPECT_EQ(note_value_name(100, 480, 4), "");
  EXPECT_EQ(note_value_name(0, 480, 4), "");
}

std::string roll_data(const std::string& name) {
  return midi_test::testdata("roll/" + name);
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ToolRun {
  int code;
  std::string out;
  std::string err;
};

// Runs the command inside the test process, with string streams for output and an empty standard
// input. Colour is passed in, as a string stream is no terminal to ask.
ToolRun run_tool(const std::vector<std::string>& args, bool colour = false) {
  std::istringstream in;
  std::ostringstream out, err;
  const int code = midi_tool::run(args, in, out, err, colour);
  return {code, out.str(), err.str()};
}

TEST(PianoRoll, DrawsTheFixedClipAsItsGoldenFiles) {
  const struct Row {
    std::vector<std::string> args;
    const char* golden;
  } rows[] = {
      {{"roll", roll_data("bass.mid")}, "bass.txt"},
      {{"roll", roll_data("bass_edit.mid"), "--against", roll_data("bass.mid")},
       "bass_edit_against_bass.txt"},
      {{"roll", roll_data("bass_edit.mid"), "--against", roll_data("bass.mid"), "--svg", "-"},
       "bass_edit_against_bass.svg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.golden);
    const ToolRun run = run_tool(row.args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, file_text(roll_data(row.golden)));
  }
}

TEST(PianoRoll, SvgIsADocumentWithOneRectPerNote) {
  testing_support::TempDir dir;
  const std::filesystem::path svg = dir.path() / "roll.svg";
  const ToolRun run =
      run_tool({"roll", roll_data("bass_edit.mid"), "--against", roll_data("bass.mid"), "--svg", svg});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file(svg.c_str())) << file_text(svg);
  const pugi::xml_node root = document.child("svg");
  EXPECT_STREQ(root.attribute("xmlns").value(), "http://www.w3.org/2000/svg");
  std::map<std::string, int> notes;
  for (const pugi::xml_node rect : root.children("rect")) {
    const std::string kind = rect.attribute("class").value();
    // The class is note, a space and the mark, so dropping 5 characters from note added leaves
    // added. Rectangles of another class are not counted.
    if (kind.starts_with("note ")) ++notes[kind.substr(5)];
  }
  // Six notes of the edit and the one note it removed.
  EXPECT_EQ(notes, (std::map<std::string, int>{{"added", 1},
                                               {"moved", 1},
                                               {"removed", 1},
                                               {"resized", 1},
                                               {"transposed", 1},
                                               {"unchanged", 1},
                                               {"velocity", 1}}));
}

TEST(PianoRoll, ColourOnlyWhenAskedAndMarksNeverHideAStart) {
  const std::vector<std::string> args = {"roll", roll_data("bass_edit.mid"), "--against",
                                         roll_data("bass.mid")};
  // 32 is the terminal code for green and 31 for red, and 0 ends the colour, so the removed note
  // is one red run, x---.
  const ToolRun coloured = run_tool(args, true);
  EXPECT_NE(coloured.out.find("\033[32m+"), std::string::npos) << coloured.out;
  EXPECT_NE(coloured.out.find("\033[31mx---\033[0m"), std::string::npos) << coloured.out;
  EXPECT_EQ(run_tool(args).out.find('\033'), std::string::npos);

  // A removed note under one that is there; a long note under a later start.
  Roll roll;
  // 1920 ticks fill 16 cells, so a cell is 120 ticks. Counted from 0, the note at pitch 62
  // starting at 480 puts its + in cell 4, over the long note. At pitch 60 the removed note spans
  // cells 0 to 7, but the added one takes 4 to 7, leaving x--- in front. The dots in cells 8 and
  // 12 fall on beats.
  roll.notes = {{n(60, 0, 960), RollMark::removed},
                {n(60, 480, 480), RollMark::added},
                {n(62, 0, 1920), RollMark::added},
                {n(62, 480, 240), RollMark::added}};
  const std::string text = text_roll(roll, false);
  EXPECT_NE(text.find("D4  |+===+===========|"), std::string::npos) << text;
  EXPECT_NE(text.find("C4  |x---+===.   .   |"), std::string::npos) << text;
  EXPECT_EQ(text_roll(Roll{}, false), "(no notes)\n");
}

#ifdef MIDI_BINARY
TEST(PianoRoll, TheCommandColoursOnlyATerminalAndRefusesBadInput) {
  // NO_COLOR is empty and TERM names a terminal that can show colour, so the plain output must be
  // due to the pipe.
  testing_support::ChildProcess piped(
      {MIDI_BINARY, "roll", roll_data("bass_edit.mid"), "--against", roll_data("bass.mid")},
      {{"NO_COLOR", ""}, {"TERM", "xterm"}});
  ASSERT_EQ(piped.wait_exit(std::chrono::seconds(30)), 0) << piped.output();
  EXPECT_EQ(piped.output(), file_text(roll_data("bass_edit_against_bass.txt")));

  // On a terminal (script gives the command one), colour unless NO_COLOR is set.
  if (std::filesystem::exists("/usr/bin/script")) {
    // script passes the command to a shell, so the paths are put in single quotes and must not
    // contain one.
    const std::string command = std::string("'") + MIDI_BINARY + "' roll '" + roll_data("bass_edit.mid") +
                                "' --against '" + roll_data("bass.mid") + "'";
    for (const char* no_color : {"", "1"}) {
      SCOPED_TRACE(no_color);
      // -e makes script exit with the command's own status, without which the check for 0 would
      // say nothing about it; -q drops script's own messages, and /dev/null takes the recording.
      testing_support::ChildProcess terminal({"/usr/bin/script", "-qec", command, "/dev/null"},
                                             {{"NO_COLOR", no_color}, {"TERM", "xterm"}});
      ASSERT_EQ(terminal.wait_exit(std::chrono::seconds(30)), 0) << terminal.output();
      // A terminal may change line ends, so one green mark is looked for instead of comparing the
      // whole text.
      EXPECT_EQ(terminal.output().find("\033[32m+") != std::string::npos, *no_color == '\0')
          << terminal.output();
    }
  }

  const ToolRun not_midi = run_tool({"roll", roll_data("bass.txt")});
  EXPECT_EQ(not_midi.code, 1);
  EXPECT_NE(not_midi.err.find("quavix-midi: "), std::string::npos);
  // Standard input can be read once, so it cannot supply both clips. That gives code 2, unlike
  // code 1 for bad file content.
  const ToolRun both_stdin = run_tool({"roll", "-", "--against", "-"});
  EXPECT_EQ(both_stdin.code, 2);
  EXPECT_EQ(both_stdin.err.rfind("quavix-midi roll: FILE and --against cannot both be standard input\n", 0),
            0u);
}
#endif

// The samples of a 16-bit PCM WAV file, channels mixed to mono, and its rate.
struct Audio {
  int rate = 0;
  std::vector<double> samples;
};

Audio read_wav(const std::filesystem::path& path) {
  const std::string bytes = file_text(path);
  // WAV numbers are little-endian: bytes 44 AC read as 0xAC44 = 44100. The cast to unsigned char
  // keeps a byte of 0x80 or more from turning negative before it is widened.
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  Audio audio;
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return audio;
  int channels = 0, bits = 0;
  // Walks the chunks after the 12-byte RIFF header, each an id of 4 bytes, a size of 4 and then
  // the data. fmt has to come before data, since the samples are read with its channel count and
  // bit depth.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::size_t size = u32(at + 4);
    if (id == "fmt ") {
      channels = static_cast<int>(u16(at + 10));
      audio.rate = static_cast<int>(u32(at + 12));
      bits = static_cast<int>(u16(at + 22));
    } else if (id == "data" && channels > 0 && bits == 16) {
      // A frame holds one 16-bit sample per channel, 4 bytes in stereo. The end is cut to the
      // file's size in case the chunk claims more bytes than there are.
      for (std::size_t frame = at + 8; frame + 2 * channels <= std::min(bytes.size(), at + 8 + size);
           frame += 2 * channels) {
        double sum = 0;
        for (int c = 0; c < channels; ++c)
          sum += static_cast<std::int16_t>(u16(frame + 2 * c)) / 32768.0;
        audio.samples.push_back(sum / channels);
      }
    }
    // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return audio;
}

// Onsets in seconds: 10 ms frames whose energy jumps well above the quietest
// of the frames just before and above a floor, one per 100 ms at most.
std::vector<double> onsets(const Audio& audio) {
  // At 44100 samples a second a frame is 441 samples. The rate must be at least 100, or the frame
  // is 0 and the loop below does not advance.
  const std::size_t frame = static_cast<std::size_t>(audio.rate / 100);
  std::vector<double> energy;
  for (std::size_t at = 0; at + frame <= audio.samples.size(); at += frame) {
    double sum = 0;
    for (std::size_t i = at; i < at + frame; ++i)
      sum += audio.samples[i] * audio.samples[i];
    energy.push_back(sum / static_cast<double>(frame));
  }
  double loudest = 0;
  for (const double e : energy)
    loudest = std::max(loudest, e);
  std::vector<double> found;
  for (std::size_t i = 0; i < energy.size(); ++i) {
    double quietest = i == 0 ? 0.0 : energy[i - 1];  // silence before the start
    for (std::size_t back = 2; back <= 5 && back <= i; ++back)
      quietest = std::min(quietest, energy[i - back]);
    // The loudest frame sets the scale, so the overall level does not matter. With a loudest
    // energy of 1 and a quietest recent one of 0.01, a frame needs more than 0.041. Pure silence
    // gives no onset.
    const bool jump = energy[i] > loudest * 0.01 && energy[i] > 4 * quietest + loudest * 0.001;
    // A note's attack can raise several frames in a row; the gap lets just the first of them
    // count.
    if (jump && (found.empty() || static_cast<double>(i) * 0.01 - found.back() > 0.1))
      found.push_back(static_cast<double>(i) * 0.01);
  }
  return found;
}

TEST(RenderedAudio, SoundsWhereTheNotesStart) {
  if (!rendering_built()) GTEST_SKIP() << "built without libfluidsynth: bash scripts/setup.sh --audio";
  if (!find_soundfont()) GTEST_SKIP() << "no General MIDI soundfont: bash scripts/setup.sh --audio";
  testing_support::TempDir dir;
  // Short piano notes at 120 beats per minute, 480 ticks a beat, with rests
  // between them so every onset stands out: at 0, 0.75, 1.5 and 2.75 s.
  const core::Json payload = core::Json::parse(R"({"type":1,"ticks_per_beat":480,"bpm":120.0,"tracks":[
    {"name":"Keys","notes":[{"pitch":60,"start":0,"duration":120,"velocity":110},
                            {"pitch":67,"start":720,"duration":120,"velocity":110},
                            {"pitch":64,"start":1440,"duration":120,"velocity":110},
                            {"pitch":72,"start":2640,"duration":120,"velocity":110}]}]})");
  const std::filesystem::path mid = dir.path() / "keys.mid", wav = dir.path() / "keys.wav";
  midi::write_midi_payload(payload, mid);
  const ToolRun run = run_tool({"render", mid, wav});
  ASSERT_EQ(run.code, 0) << run.err;
  const Audio audio = read_wav(wav);
  ASSERT_EQ(audio.rate, RENDER_SAMPLE_RATE);
  // At 120 beats per minute 960 ticks last a second, so the last note ends at 2760 / 960 = 2.875 s
  // and the file must run past 3 s.
  ASSERT_GT(audio.samples.size(), static_cast<std::size_t>(audio.rate * 3));
  double peak = 0;
  for (const double s : audio.samples)
    peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.01) << "silent";
  const std::vector<double> found = onsets(audio);
  const std::vector<double> expected = {0.0, 0.75, 1.5, 2.75};
  ASSERT_EQ(found.size(), expected.size()) << ::testing::PrintToString(found);
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(found[i], expected[i], 0.03) << i;
}

TEST(RenderedAudio, SaysWhatIsMissing) {
  testing_support::TempDir dir;
  const ToolRun not_midi = run_tool({"render", roll_data("bass.txt"), (dir.path() / "x.wav").string()});
  EXPECT_EQ(not_midi.code, 1);
  EXPECT_EQ(not_midi.err.rfind("quavix-midi: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.wav"));
  if (rendering_built()) {
    // A soundfont named by the variable but missing is an error with its own message; the command
    // does not turn to another one.
    const testing_support::ScopedEnv chosen{"QUAVIX_SOUNDFONT", "/no/such.sf2"};
    const ToolRun run = run_tool({"render", roll_data("bass.mid"), (dir.path() / "y.wav").string()});
    EXPECT_EQ(run.err, "quavix-midi: soundfont /no/such.sf2 (from QUAVIX_SOUNDFONT) is not a file\n");
  } else {
    const ToolRun run = run_tool({"render", roll_data("bass.mid"), (dir.path() / "y.wav").string()});
    EXPECT_EQ(
        run.err.rfind("quavix-midi: this build cannot render audio: it was built without libfluidsynth", 0),
        0u);
  }
}

}  // namespace
}  // namespace midi_view
