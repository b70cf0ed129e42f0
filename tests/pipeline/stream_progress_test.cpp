// The progress lines of streamed answers: notes and bars read from partial
// answers in both note formats, fed whole and a piece at a time; words of a
// prose answer; and the pacing of the lines on a clock the test moves.
#include "pipeline/stream_progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pipeline {
namespace {

using namespace std::chrono_literals;

constexpr double BAR_TICKS = 1920;  // 480 ticks a beat, four beats a bar
constexpr double BAR_BEATS = 4;

// Feeds `text` whole, one byte at a time and in two halves, and expects the
// same counts each way.
void expect_counts(std::string_view text, long notes, long bar) {
  // The middle list starts empty and is filled below with one view per byte. The views point into
  // text, which must outlive them.
  std::vector<std::vector<std::string_view>> ways{
      {text}, {}, {text.substr(0, text.size() / 2), text.substr(text.size() / 2)}};
  for (std::size_t i = 0; i < text.size(); ++i)
    ways[1].push_back(text.substr(i, 1));
  for (const std::vector<std::string_view>& pieces : ways) {
    SCOPED_TRACE(pieces.size());
    // A new scanner for each way, as its counts and its place in the JSON carry over from one feed
    // to the next. The byte-wise way splits keys, numbers and escapes at every possible place.
    NoteScanner scanner(BAR_TICKS, BAR_BEATS);
    for (std::string_view piece : pieces)
      scanner.feed(piece);
    EXPECT_EQ(scanner.notes(), notes);
    EXPECT_EQ(scanner.bar(), bar);
  }
}

TEST(NoteScanner, CountsNotesAndBarsOfPartialAnswers) {
  struct Case {
    const char* name;
    const char* text;
    long notes;
    // Bars count from 1; 0 means that no bar could be read yet.
    long bar;
  };
  // Tuples give their start in beats: 35.75 / 4 is 8.9, so bar 9. Objects give it in ticks: 15360
  // / 1920 is 8, also bar 9. A note counts once its bracket closes, even with an unreadable start.
  // In an open segment from bar 9, beat 5 lies in bar 10; once closed, two repeats of four bars
  // end in bar 9 + 8 - 1 = 16, while its notes still count once. A new track restarts the bar but
  // not the note count.
  const Case rows[] = {
      {"nothing yet", R"({"midi_json": {"type": 1, "ticks_per_beat": 480, "tracks": [{"name": "Lead", "no)",
       0, 0},
      {"a named tuple still open",
       R"({"midi_json":{"tracks":[{"name":"L","notes":[[60,"C4",0,1,90],[62,"D4",4)", 1, 1},
      {"named tuples in beats",
       R"({"midi_json":{"tracks":[{"name":"L","notes":[[60,"C4",0,1,90],)"
       R"([62,"D4",4.5,1,90],[64,"E4",35.75,0.5,80,9]]}]}})",
       3, 9},
      {"note objects in ticks",
       R"({"midi_json":{"tracks":[{"name":"L","notes":[{"pitch":60,"start":0,"duration":240,"velocity":100},)"
       R"({"pitch":62,"start":15360,"duration":240,"velocity":100},{"pitch":64,"start")",
       2, 9},
      {"a writer's objects with channel and name",
       R"({"midi_json":{"tracks":[{"name":"Bass","notes":[{"channel":0,"pitch":36,"name":"C1","start":1920,)"
       R"("duration":480,"velocity":100}]}]},"edit_summary":"Roots.")",
       1, 2},
      {"a segment open: its notes from its first bar",
       R"({"midi_json":{"tracks":[{"name":"L","notes":[],"segments":[{"start_bar":9,"unit_bars":4,)"
       R"("repeats":2,"notes":[[60,"C4",0,1,90],[62,"D4",5,1,90])",
       2, 10},
      {"a segment closed: its last repeat's bar",
       R"({"midi_json":{"tracks":[{"name":"L","notes":[],"segments":[{"start_bar":9,"unit_bars":4,)"
       R"("repeats":2,"notes":[[60,"C4",0,1,90],[62,"D4",5,1,90]]})",
       2, 16},
      {"the second track from its own first bar",
       R"({"midi_json":{"tracks":[{"name":"A","notes":[[60,"C4",0,1,90],[60,"C4",60,1,90]]},)"
       R"({"name":"B","notes":[[48,"C3",4,1,90])",
       3, 2},
      {"notes out of order: the furthest bar of the list",
       R"({"midi_json":{"tracks":[{"name":"L","notes":[[60,"C4",28,1,90],[64,"E4",0,1,90]])", 2, 8},
      {"fence, prose and look-alikes inside strings",
       "Here you go:\n```json\n{\"edit_summary\": \"notes: [[1,2]] moved {\\\"notes\\\": [[3]]}\", "
       "\"midi_json\": {\"tracks\": [{\"name\": \"notes [\", \"notes\": [[60, \"C\\\"4\", 12, 1, "
       "90]]}]}}\n```",
       1, 4},
      {"a key that only ends in notes",
       R"({"midi_json":{"tracks":[{"name":"L","old_notes":[[60,"C4",0,1,90]],"notes":[)", 0, 0},
      {"a start that is no number", R"({"midi_json":{"tracks":[{"notes":[[60,"C4","one",1,90]])", 1, 0},
  };
  for (const Case& row : rows) {
    SCOPED_TRACE(row.name);
    expect_counts(row.text, row.notes, row.bar);
  }
}

TEST(WordCounter, CountsWordsAsTheyGrow) {
  // The leading blanks, the double blank, the tab and the newline must not add words, and a comma
  // stays part of its word, which leaves nine.
  const std::string text = "  It sits in D minor,\nwith a\tchromatic  bass.";
  WordCounter whole;
  whole.feed(text);
  EXPECT_EQ(whole.words(), 9);
  WordCounter bytes;
  // Each view covers a loop variable that is gone after the call, so the counter has to remember
  // whether it is inside a word rather than keep the text.
  for (char c : text)
    bytes.feed(std::string_view(&c, 1));
  EXPECT_EQ(bytes.words(), 9);
  WordCounter none;
  none.feed(" \n ");
  EXPECT_EQ(none.words(), 0);
}

// A 16-bar clip: one whole note starting in its last bar.
midi::MidiPayload sixteen_bars() {
  midi::MidiPayload clip;
  // The note starts at tick 28800 and ends at 30720, which is 16 bars of 1920 ticks. This gives
  // the "of 16" in the expected lines.
  clip.tracks.push_back({.name = "Lead", .notes = {{.pitch = 60, .start = 15 * 1920, .duration = 1920}}});
  return clip;
}

// Four notes a bar in named tuples, up to `notes`.
std::string tuples(int notes) {
  // Note i starts on beat i, so n notes reach bar (n - 1) / 4 + 1 in whole numbers: 6 notes reach
  // bar 2 and 18 reach bar 5. The brackets stay open at the end, like an answer still being
  // streamed.
  std::string text = R"({"midi_json":{"type":1,"tracks":[{"name":"Lead","notes":[)";
  for (int i = 0; i < notes; ++i)
    text += (i > 0 ? "," : "") + std::string("[60,\"C4\",") + std::to_string(i) + ",1,90]";
  return text;
}

// A progress callback on a clock the test moves, and the lines it gave.
struct Paced {
  SteadyClock::time_point now{};
  std::vector<std::string> lines;
  // Both callbacks capture this object, so it must stay in place for as long as the progress
  // function made from the sink is called.
  StreamProgressSink sink(std::string prefix = "") {
    return {.line = [this](const std::string& line) { lines.push_back(line); },
            .prefix = std::move(prefix),
            .now = [this] { return now; }};
  }
};

TEST(StreamProgressLines, AtMostOneASecondAndNoneInTheFirst) {
  struct Step {
    std::chrono::milliseconds at;
    int notes;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  };
  // In the second row 740 ms is too early, 1000 ms gives a line, 1400 and 1999 ms fall within a
  // second of it, 2000 ms gives the next, 2100 ms is too soon and 3500 ms gives the third. In the
  // third row the wait is over at 1200 ms, but the line comes only with the first complete note at
  // 1600 ms. In the last row 70 notes reach bar 18, so the total rises from 16 to 18.
  const Case rows[] = {
      {"an answer within its first second", {{200ms, 4}, {600ms, 20}, {990ms, 64}}, {}},
      {"a line a second at the most",
       {{740ms, 2}, {1000ms, 6}, {1400ms, 10}, {1999ms, 14}, {2000ms, 18}, {2100ms, 22}, {3500ms, 40}},
       {"Writing notes: 6 so far, bar 2 of 16", "Writing notes: 18 so far, bar 5 of 16",
        "Writing notes: 40 so far, bar 10 of 16"}},
      {"nothing while no note is complete",
       {{1200ms, 0}, {1500ms, 0}, {1600ms, 1}, {2000ms, 2}},
       {"Writing notes: 1 so far, bar 1 of 16"}},
      {"an answer that runs past the clip", {{1000ms, 70}}, {"Writing notes: 70 so far, bar 18 of 18"}},
  };
  for (const Case& row : rows) {
    SCOPED_TRACE(row.name);
    Paced paced;
    // The first second runs from here, not from the first piece of text: the last row makes a
    // single call at 1000 ms and already gets a line.
    const llm::StreamProgress progress = note_progress(paced.sink(), sixteen_bars());
    const SteadyClock::time_point start = paced.now;
    for (const Step& step : row.steps) {
      paced.now = start + step.at;
      // The callback takes the whole answer so far, not just the new part, so each step passes a
      // longer text from its beginning.
      progress(tuples(step.notes));
    }
    EXPECT_EQ(paced.lines, row.lines);
  }
}

TEST(StreamProgressLines, PrefixLengthsWordsAndNoSink) {
  Paced paced;
  // A writer's clip may span the contract's length; Logic Pro lines carry
  // their prefix.
  const llm::StreamProgress writer = note_progress(paced.sink("[logic] "), sixteen_bars(), 32 * 1920);
  paced.now += 1s;
  writer(tuples(5));
  // The word count starts its own first second here, so "It" gives no line. One second later six
  // words do, the longer text at the same instant does not, and ten words follow after another
  // second.
  const llm::StreamProgress words = word_progress(paced.sink());
  words("It");
  paced.now += 1s;
  words("It sits in D minor, with");
  words("It sits in D minor, with a chromatic bass");
  paced.now += 1s;
  words("It sits in D minor, with a chromatic bass line.");
  EXPECT_EQ(paced.lines, (std::vector<std::string>{"[logic] Writing notes: 5 so far, bar 2 of 32",
                                                   "Writing the answer: 6 words so far",
                                                   "Writing the answer: 10 words so far"}));
  // Thousands are set off by a comma, and one word takes the singular.
  EXPECT_EQ(notes_progress_line(1200, 9, 16), "Writing notes: 1,200 so far, bar 9 of 16");
  EXPECT_EQ(words_progress_line(1), "Writing the answer: 1 word so far");
  // A sink without a line callback gives an empty function, so a caller can test it and skip the
  // progress work.
  EXPECT_FALSE(note_progress({}, sixteen_bars()));
  EXPECT_FALSE(word_progress({}));
}

}  // namespace
}  // namespace pipeline
