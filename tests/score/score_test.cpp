/*
 * Exercises the path from a score file to pitch listings and MIDI files, both through the
 * functions themselves and through the command line and interactive tools. Each test gets its own
 * directory, named by QUAVIX_DATA_DIR, so default outputs land in its outputs/text and
 * outputs/midi folders. Text results are compared as raw bytes, while most MIDI results are
 * decoded again by notes_of. A full conversion may use an installed MuseScore, so tests of the
 * direct conversion either hide it through PATH or pass a MeasureRange.
 */
#include "score.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "midi/midi_file.hpp"
#include "midi/payload.hpp"

namespace score {
namespace {

std::string data_path(const std::string& name) {
  return (fs::path(TESTDATA_DIR) / name).string();
}

// Reads in binary mode so that line ends and MIDI bytes stay as written. A missing file gives an
// empty string, not an error.
std::string read_back(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Points the data directory (and optionally PATH) at a fresh temporary place.
class ScoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in different
    // directories.
    root_ = fs::temp_directory_path() / ("score_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an interrupted run may already have this
    // name.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("QUAVIX_DATA_DIR", root_.c_str(), 1);
    // Saved for every test before the body runs, because hide_musescore overwrites PATH and
    // TearDown puts this copy back.
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("QUAVIX_DATA_DIR");
    fs::remove_all(root_);
  }
  // The directory named here is never created, so a search through PATH finds no program. The
  // change affects the whole process until TearDown.
  void hide_musescore() { ::setenv("PATH", (root_ / "empty-bin").c_str(), 1); }
  fs::path text_dir() const { return root_ / "outputs" / "text"; }

  fs::path root_;
  std::string saved_path_;
};

TEST_F(ScoreTest, ListsTheChordTonesInOrder) {
  std::ostringstream out;
  const auto pitches = extract_pitches_from_mscx(data_path("chord_first.mscx"), out);
  // Stops the test here, since the next line dereferences the result; the captured output explains
  // the failure.
  ASSERT_TRUE(pitches.has_value()) << out.str();
  EXPECT_EQ(*pitches, (std::vector<std::string>{"C4", "E4", "G4"}));
  // The file is named after the score's stem, with one pitch on each line.
  EXPECT_EQ(read_back(text_dir() / "chord_first_pitches.txt"), "C4\nE4\nG4\n");
  EXPECT_EQ(out.str(), "Extracted 3 pitches to: " + (text_dir() / "chord_first_pitches.txt").string() + "\n");

  const auto listing = extract_pitches_with_position_from_mscx(data_path("chord_first.mscx"), out, false);
  ASSERT_TRUE(listing.has_value());
  // The tones of one chord share a tick, so all three have the same position and keep the order of
  // the score.
  const std::vector<PositionedPitch> expected = {
      {"C4", "M1:1.00", 0}, {"E4", "M1:1.00", 0}, {"G4", "M1:1.00", 0}};
  EXPECT_EQ(listing->notes, expected);
  EXPECT_EQ(read_back(*listing->path),
            "C4\tM1:1.00\t(tick: 0)\nE4\tM1:1.00\t(tick: 0)\nG4\tM1:1.00\t(tick: 0)\n");
}

TEST_F(ScoreTest, PlacesNotesByTimeSignatureTickAndDuration) {
  std::ostringstream out;
  const auto listing = extract_pitches_with_position_from_mscx(data_path("three_four.mscx"), out, false);
  ASSERT_TRUE(listing.has_value()) << out.str();
  // A quarter is 480 ticks, so a 3/4 bar takes 1440. Tick 2400 is 960 past the start of measure 2,
  // which is two beats in, hence M2:3.00. The last row does not follow from 3/4 bars alone, as
  // three of them end at 4320.
  const std::vector<PositionedPitch> expected = {
      {"C4", "M1:1.00", 0},    {"D4", "M1:2.00", 480},  {"E4", "M1:3.00", 960},
      {"F4", "M2:1.00", 1440}, {"G4", "M2:3.00", 2400}, {"C5", "M4:1.00", 5280},
  };
  EXPECT_EQ(listing->notes, expected);

  const auto ranged =
      extract_pitches_with_position_from_mscx(data_path("three_four.mscx"), out, false, MeasureRange{2, 4});
  ASSERT_TRUE(ranged.has_value());
  // Both ends of the range are included: F4 and G4 from measure 2, and C5 from measure 4.
  ASSERT_EQ(ranged->notes.size(), 3u);
  // A range only selects notes here. F4 keeps its measure number and tick 1440, whereas a MIDI
  // conversion with a range moves the first measure to zero.
  EXPECT_EQ(ranged->notes[0], (PositionedPitch{"F4", "M2:1.00", 1440}));
}

TEST_F(ScoreTest, ReportsScoresWithoutNotesAndFallsBackToNamespacedNotes) {
  std::ostringstream out;
  const auto none = extract_pitches_from_mscx(data_path("no_notes.mscx"), out, true);
  // A score without notes is a success with an empty list; an empty optional is kept for failures.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_NE(
      out.str().find("No pitches found. Checking for Note elements...\nFound 0 Note elements\nFound 0 Chord "
                     "elements\n"),
      std::string::npos);
  // No file is created when there is nothing to list, and the positioned listing reports the same
  // through its empty path.
  EXPECT_FALSE(fs::exists(text_dir() / "no_notes_pitches.txt"));
  const auto listing = extract_pitches_with_position_from_mscx(data_path("no_notes.mscx"), out, false);
  ASSERT_TRUE(listing.has_value());
  EXPECT_FALSE(listing->path.has_value());

  std::ostringstream ns_out;
  EXPECT_EQ(extract_pitches_from_mscx(data_path("namespaced.mscx"), ns_out),
            (std::vector<std::string>{"A4"}));
  const auto ns = extract_pitches_with_position_from_mscx(data_path("namespaced.mscx"), ns_out, false);
  ASSERT_TRUE(ns.has_value());
  // The fallback finds the note but no place for it, so the position is "M?:?" and the tick is
  // absent.
  EXPECT_EQ(ns->notes, (std::vector<PositionedPitch>{{"A4", "M?:?", std::nullopt}}));
}

TEST_F(ScoreTest, ReadsTheScoreMemberOfAnArchive) {
  std::ostringstream out;
  ScoreXml xml;
  read_score_xml(data_path("packed.mscz"), xml, &out);
  EXPECT_EQ(xml.member, "packed.mscx");
  // Checked before the next call, which appends its own messages to the same stream.
  EXPECT_EQ(out.str(), "Detected .mscz file, extracting...\nReading packed.mscx from archive...\n");
  EXPECT_EQ(extract_pitches_from_mscx(data_path("packed.mscz"), out),
            (std::vector<std::string>{"C4", "E4", "G4"}));
}

TEST_F(ScoreTest, PrintsFailuresInsteadOfRaising) {
  const fs::path broken = root_ / "broken.mscx";
  // The text ends with open tags, so parsing fails before any pitch is looked at. The temporary
  // stream closes at the end of the statement, so the file is complete when it is read.
  std::ofstream(broken) << "<museScore><Score><Measure><Chord><Note><pitch>x</pitch>";
  std::ostringstream out;
  EXPECT_FALSE(extract_pitches_from_mscx(broken, out).has_value());
  // rfind with position 0 is a "starts with" test. Only the beginning is fixed, because the file
  // path and the parser's own text follow.
  EXPECT_EQ(out.str().rfind("Error processing file: invalid XML in ", 0), 0u) << out.str();
  const fs::path bad_pitch = root_ / "bad.mscx";
  // Well-formed XML this time, so the failure comes from converting the pitch text "x" to a
  // number.
  std::ofstream(bad_pitch)
      << "<museScore><Score><Measure><Chord><Note><pitch>x</pitch></Note></Chord></Measure>"
         "</Score></museScore>";
  // A new stream, as the prefix test below needs the message at the very start of the output.
  std::ostringstream out2;
  EXPECT_FALSE(extract_pitches_with_position_from_mscx(bad_pitch, out2, false).has_value());
  EXPECT_EQ(out2.str().rfind("Error processing file: invalid literal for int() with base 10: 'x' (pitch)", 0),
            0u)
      << out2.str();
}

// Collects the notes track by track, so with several tracks the result is not sorted by start
// time.
std::vector<midi::Note> notes_of(const fs::path& file) {
  const midi::ReadResult read = midi::read_midi_file(file);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used in
  // a function that returns a vector.
  EXPECT_TRUE(read.ok()) << read.message;
  std::vector<midi::Note> notes;
  for (const auto& t : read.file.tracks)
    for (const auto& n : midi::track_notes(t))
      notes.push_back(n);
  return notes;
}

TEST_F(ScoreTest, ConvertsDirectlyWithoutMuseScore) {
  hide_musescore();
  EXPECT_FALSE(find_musescore_exe().has_value());
  const fs::path written = extract_midi_from_mscx(data_path("four_quarters.mscx"));
  // Without an output path the file goes to the default MIDI folder under the score's stem.
  EXPECT_EQ(written, root_ / "outputs" / "midi" / "four_quarters.mid");
  const midi::ReadResult read = midi::read_midi_file(written);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.file.type, 1);
  EXPECT_EQ(read.file.ticks_per_beat, 480);
  ASSERT_EQ(read.file.tracks.size(), 1u);
  // The tempo is in microseconds per quarter note: 500000 means 120 quarters a minute.
  EXPECT_EQ(read.file.tracks[0].events[0], midi::Event::set_tempo(0, 500000));
  // Each row starts with pitch, start tick and length. A length of 1920 is four quarters of 480
  // ticks, so each note begins where the one before it ends: 0, 1920, 3840, 5760.
  EXPECT_EQ(
      notes_of(written),
      (std::vector<midi::Note>{
          {60, 0, 1920, 64, 0}, {62, 1920, 1920, 64, 0}, {64, 3840, 1920, 64, 0}, {65, 5760, 1920, 64, 0}}));
  // A chord: three note-ons at one tick; an empty measure still takes a bar.
  const fs::path chord = extract_midi_from_mscx(data_path("three_four.mscx"), root_ / "tf.mid");
  const auto notes = notes_of(chord);
  // Guards the access to notes[5] below. That C5 starts at 4800 here but at 5280 in the position
  // listing of the same score, so ticks from the two must not be mixed.
  ASSERT_EQ(notes.size(), 6u);
  // Measures advance by what their chords fill (1440, then 1440), the empty
  // one by a 4/4 bar: the direct conversion reads no time signature.
  EXPECT_EQ(notes[5], (midi::Note{72, 1440 + 1440 + 1920, 480, 64, 0}));
}

TEST_F(ScoreTest, ConvertsOnlyTheRequestedMeasuresStartingAtZero) {
  const fs::path written =
      extract_midi_from_mscx(data_path("four_quarters.mscx"), root_ / "r.mid", MeasureRange{3, 4});
  // In the full conversion these two notes start at 3840 and 5760. Subtracting the 3840 of measure
  // 3 gives 0 and 1920.
  EXPECT_EQ(notes_of(written), (std::vector<midi::Note>{{64, 0, 1920, 64, 0}, {65, 1920, 1920, 64, 0}}));
  try {
    // A conversion reports failure by throwing, unlike the pitch listings, which print it. An
    // unreadable file ends up in the same message as broken XML.
    extract_midi_from_mscx(root_ / "missing.mscx", root_ / "m.mid", MeasureRange{1, 1});
    // Reached only when nothing was thrown, so a conversion that succeeds here fails the test.
    ADD_FAILURE();
  } catch (const std::runtime_error& exc) {
    EXPECT_EQ(std::string(exc.what()).rfind("Failed to extract MIDI: invalid XML in ", 0), 0u) << exc.what();
  }
}

struct ToolRun {
  int code;
  std::string out;
  std::string err;
};

// Runs the converter inside the test process on string streams. The arguments do not include the
// program name, so an empty list means that SCORE is missing.
ToolRun run_converter(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int code = run_extract_midi_tool(args, in, out, err);
  return {code, out.str(), err.str()};
}

TEST_F(ScoreTest, ConverterRefusesABadCommandLineWithStatusTwo) {
  struct Row {
    std::vector<std::string> args;
    std::string problem;
  };
  // A range needs two numbers in ascending order with nothing after them, so "3x-4", "4-3" and "3"
  // are all refused. The form with "=" lets a value start with a dash and still reach the range
  // check, where -2 is rejected.
  const Row rows[] = {
      {{}, "SCORE is missing"},
      {{"a.mscx", "--measures", "3x-4"}, "invalid value '3x-4' for --measures (FIRST-LAST, e.g. 3-8)"},
      {{"a.mscx", "--measures", "4-3"}, "invalid value '4-3' for --measures (FIRST-LAST, e.g. 3-8)"},
      {{"a.mscx", "--measures", "3"}, "invalid value '3' for --measures (FIRST-LAST, e.g. 3-8)"},
      {{"a.mscx", "--measures=-2-3"}, "invalid value '-2-3' for --measures (FIRST-LAST, e.g. 3-8)"},
      {{"a.mscx", "--measures"}, "option '--measures' needs a value (FIRST-LAST)"},
      {{"a.mscx", "--tempo", "90"}, "unknown option '--tempo'"},
      {{"a.mscx", "a.mid", "b.mid"}, "unexpected argument 'b.mid'"},
      {{"a.mscx", "-", "--output-dir", "/tmp"}, "--output-dir and OUT.mid \"-\" exclude each other"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.problem);
    const ToolRun run = run_converter(row.args);
    EXPECT_EQ(run.code, 2);
    // Standard output stays empty on errors, because it may be carrying MIDI data to another
    // program.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "extract_midi_from_mscx: " + row.problem +
                           "\nTry 'extract_midi_from_mscx --help' for more information.\n");
  }
  // "--help" is never taken for a score file name.
  const ToolRun help = run_converter({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("usage: extract_midi_from_mscx SCORE", 0), 0u);
  // Only the major version is pinned, so minor releases do not break this test.
  EXPECT_EQ(run_converter({"--version"}).out.rfind("extract_midi_from_mscx 1.", 0), 0u);
  // Blanks around either number are accepted, and the next line shows that a single measure is
  // written with equal ends.
  EXPECT_EQ(parse_measure_range(" 3 - 8 "), (MeasureRange{3, 8}));
  EXPECT_EQ(parse_measure_range("5-5"), (MeasureRange{5, 5}));
}

TEST_F(ScoreTest, ConverterReadsAndWritesTheStandardStreamsAndAnOutputFolder) {
  hide_musescore();
  const std::string score = read_back(data_path("four_quarters.mscx"));
  const std::vector<midi::Note> all = {
      {60, 0, 1920, 64, 0}, {62, 1920, 1920, 64, 0}, {64, 3840, 1920, 64, 0}, {65, 5760, 1920, 64, 0}};

  // Score from standard input, MIDI to standard output.
  const ToolRun piped = run_converter({"-", "-"}, score);
  ASSERT_EQ(piped.code, 0) << piped.err;
  // The MIDI header must be the very first bytes, so no message may be printed to standard output
  // in this mode.
  EXPECT_EQ(piped.out.rfind("MThd", 0), 0u);
  const fs::path copy = root_ / "piped.mid";
  { std::ofstream(copy, std::ios::binary) << piped.out; }
  // The block around the writer closes the file first; otherwise buffered bytes could be missing
  // when it is read.
  EXPECT_EQ(notes_of(copy), all);

  // An archive on standard input is read as one.
  const ToolRun packed = run_converter({"-", "-"}, read_back(data_path("packed.mscz")));
  EXPECT_EQ(packed.code, 0) << packed.err;

  // --output-dir: created, the score's name, or OUT inside it; standard input without OUT: score.mid.
  const fs::path dir = root_ / "converted";
  // The only output is the path of the written file and a newline, which makes it usable by
  // scripts.
  EXPECT_EQ(run_converter({data_path("four_quarters.mscx"), "--output-dir", dir.string()}).out,
            (dir / "four_quarters.mid").string() + "\n");
  // -o is the short form of --output-dir, and a bare OUT name is placed inside that folder.
  // Options may follow the file names.
  EXPECT_EQ(
      run_converter({data_path("four_quarters.mscx"), "x.mid", "-o", dir.string(), "--measures", "3-4"}).out,
      (dir / "x.mid").string() + "\n");
  EXPECT_EQ(notes_of(dir / "x.mid"),
            (std::vector<midi::Note>{{64, 0, 1920, 64, 0}, {65, 1920, 1920, 64, 0}}));
  // Standard input has no file name to borrow, so the stem falls back to "score" in the default
  // folder.
  EXPECT_EQ(run_converter({"-"}, score).out, (root_ / "outputs" / "midi" / "score.mid").string() + "\n");

  // A conversion that fails is status 1 with its message.
  const ToolRun broken = run_converter({"-", "-"}, "<not a score");
  EXPECT_EQ(broken.code, 1);
  // The message names the source as standard input, since the user gave no path.
  EXPECT_EQ(broken.err.rfind("Failed to extract MIDI: invalid XML in standard input: ", 0), 0u) << broken.err;
  EXPECT_EQ(broken.out, "");
}

TEST_F(ScoreTest, UsesMuseScoreForTheFaithfulExport) {
  const auto exe = find_musescore_exe();
  // Skipped, not failed, because the comparison needs the real program. PATH is left alone in this
  // test for the same reason.
  if (!exe) GTEST_SKIP() << "no MuseScore program on this machine";
  const fs::path score_file = data_path("demo/Reunion.mscz");
  const fs::path ours = extract_midi_from_mscx(score_file, root_ / "ours.mid");
  ASSERT_EQ(run_program(*exe, {"-o", (root_ / "theirs.mid").string(), score_file.string()}, 60), 0);
  // Equal bytes show that a full conversion hands the score to MuseScore and keeps its file
  // unchanged.
  EXPECT_EQ(read_back(ours), read_back(root_ / "theirs.mid"));
  // Two missing or empty files would also compare equal above, so a minimum number of notes is
  // required.
  EXPECT_GT(notes_of(ours).size(), 100u);
  // A program that cannot be started gives an empty optional, which keeps it apart from one that
  // ran and returned a failing status.
  EXPECT_EQ(run_program(root_ / "no-such-program", {}, 5), std::nullopt);
}

TEST_F(ScoreTest, ReadsARealScoreDirectlyWithARange) {
  // Range given: MuseScore is never run, even when installed.
  const fs::path score_file = data_path("demo/Reunion.mscz");
  const fs::path written = extract_midi_from_mscx(score_file, root_ / "range.mid", MeasureRange{1, 2});
  const auto notes = notes_of(written);
  ASSERT_FALSE(notes.empty());
  // Ticks count from the first requested measure, and this score has a note at its very start.
  EXPECT_EQ(notes.front().start, 0);
  std::ostringstream out;
  const auto listing = extract_pitches_with_position_from_mscx(score_file, out, false, MeasureRange{1, 2});
  ASSERT_TRUE(listing.has_value()) << out.str();
  EXPECT_FALSE(listing->notes.empty());
  // Only the measure is checked, so the first listed note may fall on any beat of measure 1.
  EXPECT_EQ(listing->notes.front().position.rfind("M1:", 0), 0u);
}

struct Session {
  int code;
  std::string out;
};

// Both interactive tools share this signature, so a plain function pointer is enough. They have
// one output stream, and errors appear in the dialogue itself.
Session interact(int (*tool)(std::istream&, std::ostream&), const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  const int code = tool(in, out);
  return {code, out.str()};
}

TEST_F(ScoreTest, InteractiveToolsFollowTheirDialogue) {
  hide_musescore();
  const std::string chord = data_path("chord_first.mscx");
  struct Row {
    std::string name;
    int (*tool)(std::istream&, std::ostream&);
    std::string input;
    int code;
    std::string contains;
  };
  // Each input holds the lines a user would type: the path, optionally quoted or padded, then for
  // run_pitches_tool the format. An empty line or the end of input selects the text listing, and
  // "2" selects MIDI. A wrong extension only causes a warning; those rows return 1 because the
  // file is not a score.
  const std::vector<Row> rows = {
      {"double quotes, default format", run_pitches_tool, "\"" + chord + "\"\n\n", 0,
       "Total notes extracted: 3\n\nFirst 20 pitches:\n  1. C4\n  2. E4\n  3. G4\n\nNotes saved to: "},
      {"single quotes, MIDI", run_pitches_tool, "'" + chord + "'\n2\n", 0,
       "MIDI extraction complete!\nMIDI file saved to: "},
      {"missing file", run_pitches_tool, "/no/such/score.mscx\n", 1,
       "\nError: File not found: /no/such/score.mscx\n"},
      {"input ends at once", run_pitches_tool, "", 1,
       "\nError: no file path given (standard input ended).\n"},
      {"input ends before the format", run_pitches_tool, chord + "\n", 0, "Total notes extracted: 3"},
      {"wrong extension", run_pitches_tool, data_path("demo/LICENSE.md") + "\n1\n", 1,
       "\nWarning: File doesn't have .mscx or .mscz extension...\n"},
      {"positions", run_pitches_with_position_tool, " \"" + chord + "\" \n", 0,
       "First 20 notes (Pitch | Position):\n  1. C4 | M1:1.00\n  2. E4 | M1:1.00\n  3. G4 | M1:1.00\n\nNotes "
       "saved "
       "to: "},
      {"positions without notes", run_pitches_with_position_tool, data_path("no_notes.mscx") + "\n", 1,
       "\nNo notes extracted. Please check the debug output above.\n"},
      {"positions, wrong extension", run_pitches_with_position_tool, data_path("demo/LICENSE.md") + "\n", 1,
       "\nWarning: File doesn't have .mscx or .mscz extension. Continuing anyway...\n"},
      {"positions, input ends", run_pitches_with_position_tool, "", 1, "standard input ended"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Session s = interact(row.tool, row.input);
    EXPECT_EQ(s.code, row.code) << s.out;
    // A substring is enough, since prompts and temporary paths surround the expected text.
    EXPECT_NE(s.out.find(row.contains), std::string::npos) << s.out;
  }
  // Left behind by the row that chose MIDI, since all rows share one data directory. The three
  // notes are the tones of the single chord.
  EXPECT_EQ(notes_of(root_ / "outputs" / "midi" / "chord_first.mid").size(), 3u);
}

}  // namespace
}  // namespace score
