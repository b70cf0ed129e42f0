// Exact edits of played takes through the editor's real acceptance path: a
// model that makes exactly the asked edit on the clip it was sent, in either
// note format, and the written file read back with mido and compared note by
// note, with its meter, tempo events and length, against the input with only
// that edit applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "editor_test_support.hpp"
#include "midi/answer_fidelity.hpp"
#include "midi/events.hpp"
#include "midi/writer.hpp"
#include "pipeline/editor.hpp"
#include "support/log_capture.hpp"
#include "support/mido.hpp"
#include "support/skill_catalogs.hpp"

namespace pipeline {
namespace {

using core::Json;
using editor_testing::CleanLlmEnvironment;
using editor_testing::ClipModel;
using midi::Event;
using midi::Note;

// A take: its notes on one track after a conductor track with its meter and
// tempo events, ended at a bar line.
struct Take {
  std::string name;
  int ticks_per_beat;
  std::pair<int, int> meter;
  std::vector<std::pair<std::int64_t, std::int64_t>> tempos;  // tick, microseconds per beat
  std::vector<Note> notes;
  int bars;
};

void write_take(const Take& take, const std::filesystem::path& path) {
  midi::MidiFile file;
  file.ticks_per_beat = take.ticks_per_beat;
  midi::Track conductor;
  conductor.events.push_back(Event::time_signature(0, take.meter.first, take.meter.second));
  std::int64_t at = 0;
  for (const auto& [tick, tempo] : take.tempos) {
    conductor.events.push_back(Event::set_tempo(static_cast<std::int32_t>(tick - at), tempo));
    at = tick;
  }
  const std::int64_t end = std::int64_t{take.bars} * take.ticks_per_beat * take.meter.first;
  conductor.events.push_back(Event::end_of_track(static_cast<std::int32_t>(end - at)));
  midi::Track notes = midi::notes_to_midi_track(take.notes);
  notes.events.erase(notes.events.begin());  // its tempo: the conductor has them
  std::int64_t last = 0;
  for (const Event& ev : notes.events)
    last += ev.time;
  notes.events.push_back(Event::end_of_track(static_cast<std::int32_t>(end - last)));
  file.tracks = {conductor, notes};
  midi::save_midi_file(file, path);
}

// The rolled chord of one bar, as played.
Take rolled_chord() {
  return {"rolled chord",
          480,
          {4, 4},
          {{0, 600000}},
          {{60, 3, 1900, 80, 0}, {64, 11, 1890, 72, 0}, {67, 17, 1880, 90, 0}, {72, 26, 1870, 65, 0}},
          1};
}

// Four bars of one humanized legato figure whose dynamics change bar by bar.
Take legato_bars() {
  Take take{"humanized legato", 480, {4, 4}, {{0, 500000}}, {}, 4};
  for (int k = 0; k < 4; ++k) {
    const std::int64_t bar = k * 1920;
    take.notes.push_back({60, bar + 470, 255, 70 + 5 * k, 0});
    take.notes.push_back({60, bar + 725, 235, 60 + 3 * k, 0});
    take.notes.push_back({64, bar + 960, 470, 80 - 4 * k, 0});
    take.notes.push_back({67, bar + 1447, 460, 75 + k, 0});
  }
  return take;
}

// A drum loop on channel 10 in 6/8 at 96 ticks per beat: kick, a flammed
// snare, hats on the eighths, two repeats with other velocities.
Take drum_loop() {
  Take take{"drums in 6/8", 96, {6, 8}, {{0, 468750}}, {}, 4};
  for (int k = 0; k < 4; ++k) {
    const std::int64_t bar = k * 576;
    take.notes.push_back({36, bar, 24, 100 - k, 9});
    take.notes.push_back({36, bar + 288, 24, 96 + k, 9});
    take.notes.push_back({38, bar + 141, 3, 40 + k, 9});
    take.notes.push_back({38, bar + 144, 24, 90 - 2 * k, 9});
    for (int e = 0; e < 12; ++e)
      take.notes.push_back({42, bar + 48 * e, 20, 60 + (e * 7 + k * 3) % 16, 9});
  }
  return take;
}

// A waltz spread over channels 1 and 2 with a tempo change in its third bar.
Take waltz() {
  Take take{"waltz on two channels", 480, {3, 4}, {{0, 500000}, {2880, 600000}}, {}, 4};
  for (int k = 0; k < 4; ++k) {
    const std::int64_t bar = k * 1440;
    take.notes.push_back({40 + (k % 2) * 5, bar + 2, 1400, 90 - k, 1});
    for (const std::int64_t beat : {485, 957})
      for (const int pitch : {52, 56})
        take.notes.push_back({pitch + (k % 2) * 5, bar + beat, 400, 70 - 2 * k + pitch % 3, 2});
  }
  return take;
}

// A plucked arpeggio in eighths at 96 ticks per beat, played a little short.
Take arpeggio() {
  Take take{"arpeggio at 96", 96, {4, 4}, {{0, 500000}}, {}, 2};
  const int pitches[] = {60, 64, 67, 72};
  for (int i = 0; i < 16; ++i)
    take.notes.push_back({pitches[i % 4], i * 48LL + (i % 3), 46, 70 + (i * 5) % 20, 0});
  return take;
}

// --- What the model does to the clip it was sent ----------------------------

// One note as sent: times in the sent unit (beats for named tuples, ticks
// for objects).
struct Sent {
  int pitch;
  double start;
  double duration;
  int velocity;
  int channel;
};

// The sent notes of one track, segments played out.
void flatten(const Json& segments, double base, double bar, std::vector<Sent>& out, bool tuples) {
  for (const Json& segment : segments) {
    const double first = base + (segment.value("start_bar", 1) - 1) * bar;
    const double unit = segment.value("unit_bars", 1) * bar;
    for (int r = 0; r < segment.value("repeats", 1); ++r) {
      if (segment.contains("segments")) {
        flatten(segment["segments"], first + r * unit, bar, out, tuples);
        continue;
      }
      for (const Json& n : segment["notes"])
        out.push_back(tuples ? Sent{n[0], first + r * unit + n[2].get<double>(), n[3], n[4],
                                    n.size() > 5 ? n[5].get<int>() : 0}
                             : Sent{n["pitch"], first + r * unit + n["start"].get<double>(), n["duration"],
                                    n["velocity"], n.value("channel", 0)});
    }
  }
}

using SentEdit = std::function<void(std::vector<Sent>&, double beat)>;

// The model's answer: the sent clip with `edit` applied to every note track,
// written flat in the sent note format.
std::string answer_from(const Json& sent, bool tuples, const SentEdit& edit) {
  const double beat = tuples ? 1.0 : sent["ticks_per_beat"].get<double>();
  const double bar = beat * sent["beats_per_bar"].get<double>();
  Json tracks = Json::array();
  for (const Json& track : sent["tracks"]) {
    std::vector<Sent> notes;
    if (track.contains("segments"))
      flatten(track["segments"], 0, bar, notes, tuples);
    else
      flatten(Json::array({{{"start_bar", 1}, {"unit_bars", 1}, {"repeats", 1}, {"notes", track["notes"]}}}),
              0, bar, notes, tuples);
    if (!notes.empty()) edit(notes, beat);
    Json out = Json::array();
    for (const Sent& n : notes) {
      const auto time = [&](double v) {
        return tuples ? Json(std::round(v * 1000) / 1000) : Json(std::llround(v));
      };
      if (tuples) {
        Json tuple = {n.pitch, midi::midi_note_name(n.pitch), time(n.start), time(n.duration), n.velocity};
        if (n.channel != 0) tuple.push_back(n.channel);
        out.push_back(tuple);
      } else {
        out.push_back({{"pitch", n.pitch},
                       {"start", time(n.start)},
                       {"duration", time(n.duration)},
                       {"velocity", n.velocity}});
      }
    }
    tracks.push_back({{"name", track["name"]}, {"notes", out}, {"segments", nullptr}});
  }
  return core::compact_json({{"midi_json",
                              {{"type", 1},
                               {"ticks_per_beat", sent["ticks_per_beat"]},
                               {"bpm", sent.value("bpm", Json())},
                               {"tracks", tracks}}},
                             {"edit_summary", "Done."},
                             {"track_creation_request", nullptr}});
}

// --- The edits, as the model makes them and as the result must show them ----

using Expect = std::function<std::vector<Note>(std::vector<Note>, int ticks_per_beat)>;

struct Edit {
  std::string name;
  std::string instruction;
  SentEdit apply;
  Expect expected;
};

std::int64_t on_grid(std::int64_t tick, int tpb) {
  return midi::snap_tick(static_cast<double>(tick), tpb, /*tuplets=*/false);
}

const Edit TRANSPOSE{"transpose up a tone", "transpose up a whole tone",
                     [](std::vector<Sent>& notes, double) {
                       for (Sent& n : notes)
                         n.pitch += 2;
                     },
                     [](std::vector<Note> notes, int) {
                       for (Note& n : notes)
                         n.pitch += 2;
                       return notes;
                     }};

const Edit LOUDER{"every note ten louder", "make every note a bit louder",
                  [](std::vector<Sent>& notes, double) {
                    for (Sent& n : notes)
                      n.velocity = std::min(127, n.velocity + 10);
                  },
                  [](std::vector<Note> notes, int) {
                    for (Note& n : notes)
                      n.velocity = std::min(127, n.velocity + 10);
                    return notes;
                  }};

const Edit OCTAVE{"an octave double", "double it an octave up",
                  [](std::vector<Sent>& notes, double) {
                    const std::size_t count = notes.size();
                    for (std::size_t i = 0; i < count; ++i) {
                      Sent copy = notes[i];
                      copy.pitch += 12;
                      notes.push_back(copy);
                    }
                  },
                  [](std::vector<Note> notes, int) {
                    const std::size_t count = notes.size();
                    for (std::size_t i = 0; i < count; ++i) {
                      Note copy = notes[i];
                      copy.pitch += 12;
                      notes.push_back(copy);
                    }
                    return notes;
                  }};

// A note never runs into the next one of its pitch.
std::vector<Note> without_overlaps(std::vector<Note> notes) {
  std::sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
    return std::tie(a.channel, a.pitch, a.start) < std::tie(b.channel, b.pitch, b.start);
  });
  for (std::size_t i = 0; i + 1 < notes.size(); ++i)
    if (notes[i].channel == notes[i + 1].channel && notes[i].pitch == notes[i + 1].pitch &&
        notes[i].start + notes[i].duration > notes[i + 1].start)
      notes[i].duration = notes[i + 1].start - notes[i].start;
  return notes;
}

// Every note a sixteenth long: its start stays as played, its new end on the grid.
const Edit STACCATO{"every note a sixteenth long", "make every note a short sixteenth",
                    [](std::vector<Sent>& notes, double beat) {
                      for (Sent& n : notes)
                        n.duration = beat / 4;
                    },
                    [](std::vector<Note> notes, int tpb) {
                      for (Note& n : notes)
                        n.duration =
                            std::max<std::int64_t>(tpb / 24, on_grid(n.start + tpb / 4, tpb) - n.start);
                      return without_overlaps(notes);
                    }};

// Swing: the offbeat eighths a sixth of a beat late, nothing else.
const Edit SWING{"swing on the offbeats", "swing the offbeat eighths",
                 [](std::vector<Sent>& notes, double beat) {
                   for (Sent& n : notes) {
                     const double in_beat = n.start - std::floor(n.start / beat) * beat;
                     if (std::abs(in_beat - beat / 2) < 1e-6) n.start += beat / 6;
                   }
                 },
                 [](std::vector<Note> notes, int tpb) {
                   for (Note& n : notes)
                     if (n.start % tpb == tpb / 2) n.start += tpb / 6;
                   return notes;
                 }};

// Quintuplets over the first beat, written where the model put them.
const Edit QUINTUPLETS{"a quintuplet pickup", "add a quintuplet run on the first beat",
                       [](std::vector<Sent>& notes, double beat) {
                         const int channel = notes.front().channel;
                         for (int k = 0; k < 5; ++k)
                           notes.push_back({84 + k, k * beat / 5, beat / 5, 70, channel});
                       },
                       [](std::vector<Note> notes, int tpb) {
                         const int channel = notes.front().channel;
                         const std::int64_t fifth = std::llround(tpb / 5.0);
                         for (int k = 0; k < 5; ++k)
                           notes.push_back({84 + k, std::llround(k * tpb / 5.0), fifth, 70, channel});
                         return notes;
                       }};

// A grace note ten ticks before every E, ten ticks long.
const Edit FLAMS{"grace notes before the Es", "add a grace note before each E",
                 [](std::vector<Sent>& notes, double beat) {
                   const std::size_t count = notes.size();
                   for (std::size_t i = 0; i < count; ++i)
                     if (notes[i].pitch == 64)
                       notes.push_back({62, notes[i].start - 10 * beat / 480, 10 * beat / 480, 40, 0});
                 },
                 [](std::vector<Note> notes, int) {
                   const std::size_t count = notes.size();
                   for (std::size_t i = 0; i < count; ++i)
                     if (notes[i].pitch == 64) notes.push_back({62, notes[i].start - 10, 10, 40, 0});
                   return notes;
                 }};

// One pad chord held over the whole clip: every start at 0.
const Edit HOLD{
    "one chord held for four bars", "replace it with one pad chord held for 4 bars",
    [](std::vector<Sent>& notes, double beat) {
      notes = {{60, 0, 16 * beat, 80, 0}, {64, 0, 16 * beat, 80, 0}, {67, 0, 16 * beat, 80, 0}};
    },
    [](std::vector<Note>, int tpb) {
      const std::int64_t whole = 16LL * tpb;
      return std::vector<Note>{{60, 0, whole, 80, 0}, {64, 0, whole, 80, 0}, {67, 0, whole, 80, 0}};
    }};

// A note from the last half bar that would ring on past the clip's end.
const Edit TAIL{"a last note cut at the clip's end", "end on a high C",
                [](std::vector<Sent>& notes, double beat) {
                  notes.push_back({72, 15 * beat, 2 * beat, 90, 0});
                },
                [](std::vector<Note> notes, int tpb) {
                  notes.push_back({72, 15LL * tpb, tpb, 90, 0});
                  return notes;
                }};

// Staccato sixteenths at 96 ticks per beat: 6 ticks each, kept as ticks.
const Edit PLUCKED{"six-tick plucks", "make it plucky and short",
                   [](std::vector<Sent>& notes, double) {
                     for (Sent& n : notes)
                       n.duration = 6;
                   },
                   [](std::vector<Note> notes, int) {
                     for (Note& n : notes)
                       n.duration = 6;
                     return notes;
                   }};

struct Case {
  std::function<Take()> take;
  const Edit* edit;
  NoteFormat format;
  midi::QuantizePolicy policy = midi::QuantizePolicy::snap_to_grid;
};

std::vector<Note> sorted(std::vector<Note> notes) {
  std::sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
    return std::tie(a.start, a.channel, a.pitch, a.duration, a.velocity) <
           std::tie(b.start, b.channel, b.pitch, b.duration, b.velocity);
  });
  return notes;
}

std::vector<Note> mido_notes(const Json& track) {
  std::vector<Note> notes;
  for (const Json& n : track["notes"])
    notes.push_back({n[2].get<int>(), n[0].get<std::int64_t>(), n[3].get<std::int64_t>(), n[4].get<int>(),
                     n[1].get<int>()});
  return sorted(notes);
}

std::string describe(const std::vector<Note>& notes) {
  std::string out;
  for (const Note& n : notes)
    out += fmt::format("{}@{}:{} v{} ch{}\n", n.pitch, n.start, n.duration, n.velocity, n.channel);
  return out;
}

TEST(EditFidelity, ExactEditsOfPlayedTakesChangeNothingElse) {
  constexpr NoteFormat TUPLES = NoteFormat::named_tuples;
  constexpr NoteFormat OBJECTS = NoteFormat::objects;
  std::vector<Case> cases;
  for (const NoteFormat format : {TUPLES, OBJECTS}) {
    for (const auto& take : {rolled_chord, legato_bars, drum_loop, waltz, arpeggio})
      for (const Edit* edit : {&TRANSPOSE, &LOUDER, &OCTAVE, &STACCATO})
        cases.push_back({take, edit, format});
    cases.push_back({drum_loop, &SWING, format});
    cases.push_back({legato_bars, &SWING, format});
    cases.push_back({rolled_chord, &QUINTUPLETS, format});
    cases.push_back({drum_loop, &QUINTUPLETS, format});
    cases.push_back({legato_bars, &FLAMS, format});
    cases.push_back({legato_bars, &HOLD, format});
    cases.push_back({legato_bars, &TAIL, format});
    cases.push_back({rolled_chord, &TRANSPOSE, format, midi::QuantizePolicy::humanize});
  }
  cases.push_back({arpeggio, &PLUCKED, OBJECTS, midi::QuantizePolicy::humanize});

  CleanLlmEnvironment clean;
  for (const Case& row : cases) {
    const Take take = row.take();
    const bool tuples = row.format == TUPLES;
    SCOPED_TRACE(fmt::format("{}: {} ({}, {})", take.name, row.edit->name,
                             tuples ? "named tuples" : "objects", midi::quantize_policy_name(row.policy)));
    const std::filesystem::path input = clean.dir() / "take.mid";
    const std::filesystem::path output = clean.dir() / "edit.mid";
    write_take(take, input);
    const midi::MidiPayload clip = midi::read_midi_payload(input);
    ClipModel model([&](const Json& sent) { return answer_from(sent, tuples, row.edit->apply); });
    EditorResult result;
    testing_support::captured_log([&] {
      result = call_openai_midi_editor(model, testing_support::shipped_skill_catalogs().editor,
                                       {.instruction = row.edit->instruction,
                                        .payload = clip,
                                        .quantize_policy = row.policy,
                                        .note_format = row.format});
    });
    EXPECT_EQ(model.calls(), 1);
    midi::write_midi_payload(result.midi_output_payload, output);

    const Json before = testing_support::mido_reading(input);
    const Json after = testing_support::mido_reading(output);
    ASSERT_EQ(after["tracks"].size(), 2u);
    // The expected notes as a file holds them: same-pitch notes that
    // overlap (a doubling onto a note of its pitch) pair as MIDI pairs them.
    midi::MidiFile ideal;
    ideal.ticks_per_beat = take.ticks_per_beat;
    ideal.tracks = {
        midi::notes_to_midi_track(row.edit->expected(mido_notes(before["tracks"][1]), take.ticks_per_beat))};
    midi::save_midi_file(ideal, clean.dir() / "expected.mid");
    const std::vector<Note> expected =
        mido_notes(testing_support::mido_reading(clean.dir() / "expected.mid")["tracks"][0]);
    const std::vector<Note> written = mido_notes(after["tracks"][1]);
    EXPECT_EQ(describe(written), describe(expected));
    EXPECT_EQ(after["time_signatures"], before["time_signatures"]);
    EXPECT_EQ(after["tempos"], before["tempos"]);
    EXPECT_EQ(after["tracks"][0]["end"], before["tracks"][0]["end"]);
    EXPECT_EQ(after["tracks"][1]["end"], before["tracks"][0]["end"]);
  }
}

}  // namespace
}  // namespace pipeline
