// quavix-midi transform, run in process: the file written beside its input,
// the summary on standard error, and the refusals with their exit codes.
#include <gtest/gtest.h>

#include <sstream>

#include "midi_tool.hpp"
#include "support/scoped_env.hpp"
#include "transform/clip_file.hpp"

namespace transform {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the tool on string streams with an empty standard input, so the exit code and both outputs
// can be compared without starting a process.
ToolRun run_tool(std::vector<std::string> args) {
  std::istringstream in;
  std::ostringstream out, err;
  const int status = midi_tool::run(args, in, out, err);
  return {status, out.str(), err.str()};
}

TEST(TransformCommand, WritesTheEditBesideItsInputOrWhereAsked) {
  const testing_support::TempDir dir;
  const fs::path clip = dir.path() / "line.mid";
  midi::save_midi_file({.type = 1,
                        .ticks_per_beat = 96,
                        .tracks = {{{midi::Event::note_on(0, 0, 60, 90), midi::Event::note_off(96, 0, 60, 0),
                                     midi::Event::end_of_track(0)}}}},
                       clip);
  // A phrase and a JSON operation may be mixed; they are applied and summarised in the order
  // given.
  const ToolRun phrase = run_tool({"transform", clip.string(), "--op", "transpose up an octave", "--op",
                                   R"({"op": "set_velocity", "value": 100})"});
  ASSERT_EQ(phrase.status, 0) << phrase.err;
  const fs::path beside = dir.path() / "line_edit1.mid";
  // Compared whole: the path written, then the summary, one line each.
  EXPECT_EQ(phrase.err,
            beside.string() + "\nTransposed up an octave (12 semitones) and set every velocity to 100.\n");
  const std::vector<midi::Note> expected = {
      {.pitch = 72, .start = 0, .duration = 96, .velocity = 100, .channel = 0}};
  EXPECT_EQ(read_source_clip(beside).payload.tracks[0].notes, expected);

  const fs::path asked = dir.path() / "out.mid";
  // A second path before --op replaces the name built from the input's.
  ASSERT_EQ(run_tool({"transform", clip.string(), asked.string(), "--op", "reverse"}).status, 0);
  EXPECT_TRUE(fs::exists(asked));

  struct Refusal {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  // Status 2 is for a command line with no operation; status 1 is for an operation that cannot be
  // carried out. The last row parses well but fails on the notes: 8 octaves are 96 semitones, and
  // 60 + 96 = 156 is above 127.
  const std::vector<Refusal> refusals = {
      {{"transform", clip.string()}, 2, "quavix-midi transform: give at least one --op\n"},
      {{"transform", clip.string(), "--op", "make it happier"},
       1,
       "quavix-midi: --op 'make it happier' names no exact operation on this clip\n"},
      {{"transform", clip.string(), "--op", R"({"op": "swing", "percent": 99})"},
       1,
       "quavix-midi: percent must be between 50 and 75\n"},
      {{"transform", clip.string(), "--op", "transpose up 8 octaves"},
       1,
       "quavix-midi: Transposing by 96 semitones would take C4 (pitch 60) out of the MIDI range (0 to "
       "127)\n"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.args.back());
    const ToolRun refused = run_tool(refusal.args);
    EXPECT_EQ(refused.status, refusal.status);
    // Only the start of the error is compared, so a refusal may go on with further text after the
    // expected message.
    EXPECT_EQ(refused.err.substr(0, std::string(refusal.err).size()), refusal.err);
  }
}

}  // namespace
}  // namespace transform
