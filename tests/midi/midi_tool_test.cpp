/*
 * Drives the command-line tool in-process: each run hands an argument list and a string as
 * standard input to midi_tool::run and gets back the exit code and the text of both output
 * streams. Expected results are literal text, or payloads built directly with the midi functions
 * the tests call beside the tool. Several tests chain two runs, feeding what `write` produced to
 * `payload`, so a clip has to survive the round trip. Tests that touch the disk work in the
 * system's temporary folder and remove their files themselves.
 */
#include "midi_tool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "midi/note_format.hpp"
#include "midi/payload.hpp"
#include "midi/segments.hpp"
#include "support/log_capture.hpp"

#include "smf_bytes.hpp"

namespace {

struct ToolRun {
  int code;
  std::string out;
  std::string err;
};

// `args` starts at the command and leaves out the program name. `input` plays standard input,
// which the tool reads where a file argument is "-"; MIDI bytes pass through the same strings as
// text does.
ToolRun run_tool(std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int code = midi_tool::run(args, in, out, err);
  return {code, out.str(), err.str()};
}

TEST(MidiTool, PrintsThePayloadInEachForm) {
  const std::string file = midi_test::testdata("valid/jazz-test-c-major-scale.mid");
  const ToolRun plain = run_tool({"payload", file});
  ASSERT_EQ(plain.code, 0) << plain.err;
  const core::Json payload = core::Json::parse(plain.out);
  EXPECT_EQ(payload["tracks"][0]["notes"].size(), 8u);
  EXPECT_EQ(payload["tracks"][0]["notes"][0]["name"], "C4");

  // Pitch 60 is C4 by default and C3 under logic naming. With --tuples a note is an array, so its
  // name sits at index 1 and not under "name".
  const ToolRun logic = run_tool({"payload", file, "--naming", "logic", "--tuples"});
  ASSERT_EQ(logic.code, 0);
  EXPECT_EQ(core::Json::parse(logic.out)["tracks"][0]["notes"][0][1], "C3");

  const ToolRun compressed =
      run_tool({"payload", "--compressed", midi_test::testdata("valid/freedoom-d_e1m2.mid")});
  ASSERT_EQ(compressed.code, 0);
  // One track with segments is enough; tracks may also keep a plain note list under --compressed.
  bool any_segments = false;
  const core::Json parsed = core::Json::parse(compressed.out);
  for (const auto& t : parsed["tracks"])
    any_segments |= t.contains("segments");
  EXPECT_TRUE(any_segments);
}

// The clip's payload as the service writes it, one line; --pretty lays the
// same text out over lines. Both for every fixture the reader takes, in each
// form, against the JSON value of the clip and its transforms.
TEST(MidiTool, PrintsTheServicesPayloadTextForEveryFixture) {
  // Pairs command-line options with the arguments that ask the midi functions for the same result.
  // The two sides are matched by hand, so change them together.
  struct Form {
    std::vector<std::string> options;
    midi::PitchNaming naming;
    bool compressed;
    bool tuples;
  };
  // The rows also cover both spellings of an option's value, "--naming logic" and
  // "--naming=logic".
  const std::vector<Form> forms = {
      {{}, midi::PitchNaming::ableton, false, false},
      {{"--naming", "logic"}, midi::PitchNaming::logic, false, false},
      {{"--compressed"}, midi::PitchNaming::ableton, true, false},
      {{"--tuples", "--naming=logic"}, midi::PitchNaming::logic, false, true},
      {{"--compressed", "--tuples"}, midi::PitchNaming::ableton, true, true},
  };
  // Counted so that an empty or misplaced fixture folder can't let the loops pass without checking
  // anything; more than 30 files are required at the end.
  std::size_t fixtures = 0;
  for (const char* folder : {"valid", "tolerated"}) {
    for (const auto& entry : std::filesystem::directory_iterator(midi_test::testdata(folder))) {
      if (entry.path().extension() != ".mid") continue;
      ++fixtures;
      for (const Form& form : forms) {
        std::vector<std::string> args = {"payload", entry.path().string()};
        args.insert(args.end(), form.options.begin(), form.options.end());
        SCOPED_TRACE(entry.path().filename().string() + " " + core::compact_json(form.options));
        core::Json expected;
        // The captured text is dropped here: the capture just keeps log records of tolerated files
        // out of the test output.
        testing_support::captured_log([&] {
          expected = midi::midi_to_text_payload(entry.path(), form.naming, midi::ReadLimits{});
          // Order matters: the bar length is taken from the uncompressed payload, and the tuple
          // step comes last because it replaces the note objects, descending into segments to
          // reach them.
          if (form.compressed) expected = midi::compress_payload(expected, midi::payload_bar_ticks(expected));
          if (form.tuples) expected = midi::midi_payload_with_named_tuple_notes(expected, form.naming);
        });
        ToolRun plain, pretty;
        // The plain run has to come first, since --pretty is then appended to the same argument
        // list. The ASSERTs stay outside the lambda, where a failure ends the whole test and not
        // just the lambda.
        testing_support::captured_log([&] {
          plain = run_tool(args);
          args.push_back("--pretty");
          pretty = run_tool(args);
        });
        ASSERT_EQ(plain.code, 0) << plain.err;
        EXPECT_EQ(plain.out, core::compact_json(expected) + "\n");
        ASSERT_EQ(pretty.code, 0) << pretty.err;
        EXPECT_EQ(pretty.out, expected.dump(2, ' ', true) + "\n");
      }
    }
  }
  EXPECT_GT(fixtures, 30u);
}

// Track names are the only free text of a payload: quotes, brackets, commas
// and colons inside them stay as they are when the text is laid out.
TEST(MidiTool, PrettyLeavesTheTextOfNamesAsItIs) {
  // These are pieces of JSON source, spliced unescaped into the payload below. "\\\\" is two
  // backslashes in the JSON text and so one backslash in the name.
  const std::vector<std::string> names = {"", "a \\\"b\\\" [c]: {d}, e", "\\\\", "[]{}", "caf\u00e9 \\t"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string payload =
        R"({"tracks":[{"name":")" + name +
        R"(","notes":[{"pitch":60,"start":0,"duration":96}]},{"name":"x","notes":[]}]})";
    // With "-" twice, the payload comes from standard input and the MIDI file goes to standard
    // output, ready to be the input of the next two runs.
    const ToolRun written = run_tool({"write", "-", "-"}, payload);
    ASSERT_EQ(written.code, 0) << written.err;
    const ToolRun plain = run_tool({"payload", "-"}, written.out);
    const ToolRun pretty = run_tool({"payload", "-", "--pretty"}, written.out);
    ASSERT_EQ(plain.code, 0) << plain.err;
    ASSERT_EQ(pretty.code, 0) << pretty.err;
    EXPECT_EQ(pretty.out, core::Json::parse(plain.out).dump(2, ' ', true) + "\n");
    EXPECT_EQ(core::Json::parse(plain.out)["tracks"][0]["name"],
              core::Json::parse(payload)["tracks"][0]["name"]);
  }
}

TEST(MidiTool, WritesAPayloadFromStandardInput) {
  const auto path = std::filesystem::temp_directory_path() /
                    (std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_tool.mid");
  const ToolRun run = run_tool({"write", "-", path.string()},
                               R"({"tracks":[{"name":"x","notes":[{"pitch":60,"start":0,"duration":96}]}]})");
  EXPECT_EQ(run.code, 0) << run.err;
  const ToolRun back = run_tool({"payload", path.string()});
  // Removed before the failing write below, so that the last check can tell that a refused payload
  // leaves no file behind.
  std::filesystem::remove(path);
  EXPECT_EQ(core::Json::parse(back.out)["tracks"][0]["notes"][0]["duration"], 96);
  const ToolRun bad = run_tool({"write", "-", path.string()}, R"({"tracks":[]})");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "quavix-midi: Returned MIDI JSON must include non-empty 'tracks'\n");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(MidiTool, ReportsUsageAndFailures) {
  // `err_start` is compared as a prefix, so a row may stop before the rest of the message.
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  };
  // Exit code 2 stands for a mistake in the command line, 1 for a run that failed on its input.
  // The rows naming a.mid need no such file: they expect the complaint about the arguments, which
  // comes before any reading.
  const std::vector<Row> rows = {
      {{}, 2, "quavix-midi: COMMAND is missing\nTry 'quavix-midi --help' for more information.\n"},
      {{"play", "x.mid"}, 2, "quavix-midi: unknown command 'play'\n"},
      {{"--loud"}, 2, "quavix-midi: unknown option '--loud'\n"},
      {{"payload"}, 2, "quavix-midi payload: FILE is missing\n"},
      {{"payload", "a.mid", "--loud"}, 2, "quavix-midi payload: unknown option '--loud'\n"},
      {{"payload", "a.mid", "--naming", "foo"},
       2,
       "quavix-midi payload: invalid value 'foo' for --naming (choose ableton or logic)\n"},
      {{"payload", "a.mid", "b.mid"}, 2, "quavix-midi payload: unexpected argument 'b.mid'\n"},
      {{"write", "p.json"}, 2, "quavix-midi write: OUT.mid is missing (or give --output-dir)\n"},
      {{"write", "-", "-", "--output-dir", "/tmp"}, 2, "quavix-midi write: --output-dir and OUT.mid \"-\""},
      {{"payload", "take.wav"}, 1, "quavix-midi: Unsupported file type for OpenAI edit: .wav\n"},
      {{"payload", midi_test::testdata("invalid/undefined_status/jazz-test-illegal-message-all.mid")},
       1,
       "quavix-midi: undefined status byte 0xf4\n"},
      {{"write", "/no/such/payload.json", "x.mid"}, 1, "quavix-midi: cannot read /no/such/payload.json\n"},
  };
  for (const Row& row : rows) {
    // The first row has no args[0] to name, hence the separate label.
    SCOPED_TRACE(row.args.empty() ? "(none)" : row.args[0] + " " + row.args.back());
    const ToolRun run = run_tool(row.args);
    EXPECT_EQ(run.code, row.code);
    // rfind with position 0 can match only at the very start, so the result is 0 for a prefix and
    // npos otherwise.
    EXPECT_EQ(run.err.rfind(row.err_start, 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(MidiTool, HelpAndVersionGoToStandardOutput) {
  struct Row {
    std::vector<std::string> args;
    std::string out_start;
  };
  // Help wins over missing arguments: `payload --help` gives no FILE and still exits with 0. The
  // version row stops after "1." so that later 1.x numbers pass too.
  const std::vector<Row> rows = {
      {{"--help"}, "usage: quavix-midi payload FILE"},
      {{"-h"}, "usage: quavix-midi payload FILE"},
      {{"payload", "--help"}, "usage: quavix-midi payload FILE"},
      {{"write", "x.json", "--help"}, "usage: quavix-midi write PAYLOAD.json"},
      {{"--version"}, "quavix-midi 1."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    const ToolRun run = run_tool(row.args);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out.rfind(row.out_start, 0), 0u) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

TEST(MidiTool, StandardStreamsAndTheOutputFolder) {
  const std::string payload = R"({"tracks":[{"name":"x","notes":[{"pitch":62,"start":0,"duration":48}]}]})";
  // A file written to standard output reads back from standard input.
  const ToolRun written = run_tool({"write", "-", "-"}, payload);
  ASSERT_EQ(written.code, 0) << written.err;
  // "MThd" is the tag that opens every Standard MIDI File.
  EXPECT_EQ(written.out.rfind("MThd", 0), 0u);
  const ToolRun back = run_tool({"payload", "-", "--naming=logic"}, written.out);
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(core::Json::parse(back.out)["tracks"][0]["notes"][0]["name"], "D3");

  // --output-dir: created when missing; OUT.mid defaults to the payload's name.
  const auto dir = std::filesystem::temp_directory_path() /
                   (std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_tool_out");
  // Leftovers of an earlier run would hide whether the tool creates the folder. The first write
  // below has to create both `dir` and "new" inside it.
  std::filesystem::remove_all(dir);
  // The inner braces on the next line close the stream, so the payload is fully on disk before the
  // tool opens it.
  const auto payload_file = std::filesystem::temp_directory_path() / "riff.json";
  { std::ofstream(payload_file) << payload; }
  // Three ways to name the result: riff.json gives riff.mid, an explicit OUT.mid is placed inside
  // the folder, and standard input, having no name, gives payload.mid.
  EXPECT_EQ(run_tool({"write", payload_file.string(), "--output-dir", (dir / "new").string()}).code, 0);
  EXPECT_EQ(run_tool({"write", "-", "named.mid", "-o", dir.string()}, payload).code, 0);
  EXPECT_EQ(run_tool({"write", "-", "--output-dir", dir.string()}, payload).code, 0);
  std::filesystem::remove(payload_file);
  // EXPECT and not ASSERT, so that the folder is still removed when one of the files is absent.
  EXPECT_TRUE(std::filesystem::exists(dir / "new" / "riff.mid"));
  EXPECT_TRUE(std::filesystem::exists(dir / "named.mid"));
  EXPECT_TRUE(std::filesystem::exists(dir / "payload.mid"));
  std::filesystem::remove_all(dir);
}

}  // namespace
