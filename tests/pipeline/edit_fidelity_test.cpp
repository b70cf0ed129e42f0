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
#include "llm/scripted_llm_client.hpp"
#include "midi/events.hpp"
#include "midi/writer.hpp"
#include "pipeline/editor.hpp"
#include "pipeline/multi_track.hpp"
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

// The nearest line of the editor's grid, 24 to a beat (each rounded to a
// tick; a tie goes to the even line).
std::int64_t on_grid(std::int64_t tick, int tpb) {
  const double step = tpb / 24.0;
  return std::llround(std::nearbyint(static_cast<double>(tick) / step) * step);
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

// A note the edit changed never runs into the next one of its pitch, nor
// does the one before it run into it; notes it left keep their overlaps.
std::vector<Note> without_overlaps(const std::vector<Note>& notes, const std::vector<bool>& changed) {
  std::vector<std::size_t> order(notes.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(notes[a].channel, notes[a].pitch, notes[a].start) <
           std::tie(notes[b].channel, notes[b].pitch, notes[b].start);
  });
  std::vector<Note> out = notes;
  for (std::size_t k = 0; k + 1 < order.size(); ++k) {
    Note& here = out[order[k]];
    const Note& next = out[order[k + 1]];
    if (here.channel == next.channel && here.pitch == next.pitch &&
        (changed[order[k]] || changed[order[k + 1]]) && next.start > here.start &&
        here.start + here.duration > next.start)
      here.duration = next.start - here.start;
  }
  return out;
}

// Every note a sixteenth long: its start stays as played, its new end on the grid.
const Edit STACCATO{"every note a sixteenth long", "make every note a short sixteenth",
                    [](std::vector<Sent>& notes, double beat) {
                      for (Sent& n : notes)
                        n.duration = beat / 4;
                    },
                    [](std::vector<Note> notes, int tpb) {
                      // A note already a sixteenth long is left as it was.
                      std::vector<bool> changed;
                      for (Note& n : notes) {
                        changed.push_back(n.duration != tpb / 4);
                        if (changed.back())
                          n.duration =
                              std::max<std::int64_t>(tpb / 24, on_grid(n.start + tpb / 4, tpb) - n.start);
                      }
                      return without_overlaps(notes, changed);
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
                   std::vector<bool> changed;
                   for (Note& n : notes) {
                     changed.push_back(n.start % tpb == tpb / 2);
                     if (changed.back()) n.start += tpb / 6;
                   }
                   return without_overlaps(notes, changed);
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

// The notes of each track as a file holds them: same-pitch notes that
// overlap (a doubling onto a note of its pitch) pair as MIDI pairs them.
std::vector<std::vector<Note>> as_a_file_holds_them(const std::vector<std::vector<Note>>& tracks,
                                                    int ticks_per_beat, const std::filesystem::path& file) {
  midi::MidiFile ideal;
  ideal.ticks_per_beat = ticks_per_beat;
  for (const std::vector<Note>& notes : tracks)
    ideal.tracks.push_back(midi::notes_to_midi_track(notes));
  midi::save_midi_file(ideal, file);
  const Json reading = testing_support::mido_reading(file);
  std::vector<std::vector<Note>> held;
  for (const Json& track : reading["tracks"])
    held.push_back(mido_notes(track));
  return held;
}

// The length a clip read by mido is kept at: the bar line at or after its
// last event (a bar is the first meter's numerator other than 4 in beats).
std::int64_t clip_length(const Json& reading) {
  int beats = 4;
  for (const Json& meter : reading["time_signatures"])
    if (beats == 4 && meter[1].get<int>() != 0) beats = meter[1].get<int>();
  const std::int64_t bar = reading["ticks_per_beat"].get<std::int64_t>() * beats;
  std::int64_t end = 0;
  for (const Json& track : reading["tracks"])
    end = std::max(end, track["end"].get<std::int64_t>());
  return (end + bar - 1) / bar * bar;
}

// One row of an edit table: the clip at `input` edited through the editor's
// acceptance path by a model that makes exactly `edit`, the written file read
// back with mido, note by note on every track, against the input with only
// that edit applied; meter, tempo events and length as the input's.
void expect_exact_edit(const std::filesystem::path& input, const Edit& edit, NoteFormat format,
                       midi::QuantizePolicy policy, const std::filesystem::path& dir) {
  const bool tuples = format == NoteFormat::named_tuples;
  const std::filesystem::path output = dir / "edit.mid";
  const midi::MidiPayload clip = midi::read_midi_payload(input);
  ClipModel model([&](const Json& sent) { return answer_from(sent, tuples, edit.apply); });
  EditorResult result;
  try {
    testing_support::captured_log([&] {
      result = call_openai_midi_editor(model, testing_support::shipped_skill_catalogs().editor,
                                       {.instruction = edit.instruction,
                                        .payload = clip,
                                        .quantize_policy = policy,
                                        .note_format = format});
    });
  } catch (const std::exception& refusal) {
    ADD_FAILURE() << "the exact answer was refused: " << refusal.what();
    return;
  }
  EXPECT_EQ(model.calls(), 1);
  midi::write_midi_payload(result.midi_output_payload, output);

  const Json before = testing_support::mido_reading(input);
  const Json after = testing_support::mido_reading(output);
  ASSERT_EQ(after["tracks"].size(), before["tracks"].size());
  const int ticks_per_beat = before["ticks_per_beat"].get<int>();
  std::vector<std::vector<Note>> wanted;
  for (const Json& track : before["tracks"]) {
    std::vector<Note> notes = mido_notes(track);
    wanted.push_back(notes.empty() ? notes : edit.expected(std::move(notes), ticks_per_beat));
  }
  const std::vector<std::vector<Note>> expected =
      as_a_file_holds_them(wanted, ticks_per_beat, dir / "expected.mid");
  const std::int64_t length = clip_length(before);
  for (std::size_t t = 0; t < expected.size(); ++t) {
    SCOPED_TRACE(fmt::format("track {}", t));
    EXPECT_EQ(describe(mido_notes(after["tracks"][t])), describe(expected[t]));
    EXPECT_EQ(after["tracks"][t]["end"], length);
  }
  EXPECT_EQ(after["time_signatures"], before["time_signatures"]);
  EXPECT_EQ(after["tempos"], before["tempos"]);
}

TEST(EditFidelity, ExactEditsOfPlayedTakesChangeNothingElse) {
  struct Case {
    std::function<Take()> take;
    const Edit* edit;
    NoteFormat format;
    midi::QuantizePolicy policy = midi::QuantizePolicy::snap_to_grid;
  };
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
    SCOPED_TRACE(fmt::format("{}: {} ({}, {})", take.name, row.edit->name,
                             row.format == TUPLES ? "named tuples" : "objects",
                             midi::quantize_policy_name(row.policy)));
    const std::filesystem::path input = clean.dir() / "take.mid";
    write_take(take, input);
    expect_exact_edit(input, *row.edit, row.format, row.policy, clean.dir());
  }
}

// Played files as DAWs and sequencers wrote them: human timing, velocities
// that change from one repetition of a bar to the next, drums on channel 10,
// 3/4 and 6/8, 96 to 1024 ticks per beat, tracks on several channels.
TEST(EditFidelity, ExactEditsOfPlayedFilesChangeNothingElse) {
  const std::filesystem::path clips = editor_testing::EDITOR_DATA / "clips";
  struct Case {
    const char* file;
    const Edit* edit;
  };
  std::vector<Case> cases;
  for (const char* file : {"music21-test17.mid", "webern-logic_pro.mid", "freedoom-d_e1m2-32-bars.mid",
                           "abc2midi-coleraine.mid"})
    for (const Edit* edit : {&TRANSPOSE, &LOUDER, &OCTAVE, &STACCATO})
      cases.push_back({file, edit});
  cases.push_back({"freedoom-d_e1m2-32-bars.mid", &SWING});

  CleanLlmEnvironment clean;
  for (const NoteFormat format : {NoteFormat::named_tuples, NoteFormat::objects})
    for (const Case& row : cases) {
      SCOPED_TRACE(fmt::format("{}: {} ({})", row.file, row.edit->name,
                               format == NoteFormat::named_tuples ? "named tuples" : "objects"));
      expect_exact_edit(clips / row.file, *row.edit, format, midi::QuantizePolicy::snap_to_grid, clean.dir());
    }
}

// --- New layers through the multi-track chain --------------------------------

// A layer as its writer writes it into a clip of `bars` bars of `beats`
// beats: notes on the clip's grid in ticks, on the layer's own channel.
using Layer = std::function<std::vector<Note>(int ticks_per_beat, int beats, int bars)>;

// Ticks of `n` 24ths of a beat, rounded.
std::int64_t twenty_fourths(double n, int ticks_per_beat) {
  return std::llround(n * ticks_per_beat / 24.0);
}

// Drums on channel 10, every hit short (the longest a twelfth of a beat,
// eight ticks at 96): kick on each beat, hats on the eighths with a
// changing touch, a snare with a flam before it on the second beat.
std::vector<Note> drum_layer(int tpb, int beats, int bars) {
  std::vector<Note> notes;
  const std::int64_t hit = twenty_fourths(2, tpb);
  for (int bar = 0; bar < bars; ++bar)
    for (int beat = 0; beat < beats; ++beat) {
      const std::int64_t at = std::int64_t{tpb} * (bar * beats + beat);
      notes.push_back({36, at, hit, 100 - 3 * beat + bar, 9});
      for (int half = 0; half < 2; ++half)
        notes.push_back({42, at + twenty_fourths(12 * half, tpb), twenty_fourths(1, tpb),
                         55 + (beat * 7 + bar * 3 + half * 5) % 20, 9});
      if (beat == 1) {
        notes.push_back({38, at, hit, 96 - bar, 9});
        notes.push_back({38, at - std::llround(tpb / 32.0), std::llround(tpb / 48.0), 45 + bar, 9});
      }
    }
  return notes;
}

// A bass on channel 2: a root held through most of each bar, a quintuplet
// run up to the second bar, and a last note that rings a beat past the end.
std::vector<Note> bass_layer(int tpb, int beats, int bars) {
  std::vector<Note> notes;
  const std::int64_t bar_ticks = std::int64_t{tpb} * beats;
  for (int bar = 0; bar < bars; ++bar) {
    const bool last = bar + 1 == bars;
    notes.push_back({bar % 2 ? 43 : 36, bar * bar_ticks, last ? bar_ticks + tpb : bar_ticks - tpb / 2,
                     88 + (bar * 5) % 11, 1});
  }
  const std::int64_t run = bar_ticks - tpb;
  for (int k = 0; k < 5; ++k)
    notes.push_back({48 + 2 * k, run + std::llround(k * tpb / 5.0), std::llround(tpb / 5.0), 70 + 4 * k, 1});
  return notes;
}

std::string writer_answer(const std::vector<Note>& notes, int ticks_per_beat) {
  Json out = Json::array();
  for (const Note& n : notes)
    out.push_back({{"channel", n.channel},
                   {"pitch", n.pitch},
                   {"name", midi::midi_note_name(n.pitch)},
                   {"start", n.start},
                   {"duration", n.duration},
                   {"velocity", n.velocity}});
  return core::compact_json({{"midi_json",
                              {{"type", 1},
                               {"ticks_per_beat", ticks_per_beat},
                               {"tracks", Json::array({{{"name", "Layer"}, {"notes", out}}})}}},
                             {"edit_summary", "Wrote the layer."}});
}

// The chain's writers write new layers beside a clip: each written file
// holds exactly the notes its writer wrote (channels, flams and tuplets as
// written; a note past the clip's end cut there), with the clip's meter,
// tempo events and length.
TEST(EditFidelity, ChainLayersAreWrittenAsTheirWritersWroteThem) {
  const std::filesystem::path clips = editor_testing::EDITOR_DATA / "clips";
  CleanLlmEnvironment clean;
  struct Case {
    std::string name;
    std::function<std::filesystem::path()> source;
  };
  const auto take_file = [&](const Take& take) {
    const std::filesystem::path path = clean.dir() / "source.mid";
    write_take(take, path);
    return path;
  };
  const std::vector<Case> cases = {
      {"waltz on two channels", [&] { return take_file(waltz()); }},
      {"drums in 6/8 at 96", [&] { return take_file(drum_loop()); }},
      {"music21-test17.mid", [&] { return clips / "music21-test17.mid"; }},
      {"freedoom-d_e1m2-32-bars.mid", [&] { return clips / "freedoom-d_e1m2-32-bars.mid"; }},
  };
  const std::vector<std::pair<std::string, Layer>> layers = {{"Drums", drum_layer}, {"Bass", bass_layer}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path input = row.source();
    const Json before = testing_support::mido_reading(input);
    const int tpb = before["ticks_per_beat"].get<int>();
    const std::int64_t length = clip_length(before);
    int beats = 4;
    for (const Json& meter : before["time_signatures"])
      if (beats == 4 && meter[1].get<int>() != 0) beats = meter[1].get<int>();
    const int bars = static_cast<int>(std::min<std::int64_t>(4, length / (std::int64_t{tpb} * beats)));

    const midi::MidiPayload source = midi::read_midi_payload(input);
    llm_testing::ScriptedLlmClient client;
    client.then_model_answer(
        {.text =
             Json{{"tracks",
                   Json::array({{{"track_name", "Drums"}, {"role", "drums"}, {"brief", "A light groove."}},
                                {{"track_name", "Bass"}, {"role", "bass"}, {"brief", "Roots."}}})},
                  {"shared",
                   {{"key", "C major"},
                    {"length_ticks", length},
                    {"harmonic_rhythm", "C"},
                    {"anchor_grid", "beats"}}}}
                 .dump()});
    for (const auto& [name, layer] : layers)
      client.then_model_answer({.text = writer_answer(layer(tpb, beats, bars), tpb)});
    llm::OpenAICallBudget budget{.used = 0, .max = 14};
    ChainResult chain;
    try {
      testing_support::captured_log([&] {
        chain = run_multi_track_chain(
            client, testing_support::shipped_skill_catalogs().editor,
            {.instruction = "add drums and a bassline", .source_payload = source, .budget = &budget});
      });
    } catch (const std::exception& refusal) {
      ADD_FAILURE() << "the layers were refused: " << refusal.what();
      continue;
    }
    ASSERT_EQ(chain.tracks.size(), layers.size());
    for (std::size_t k = 0; k < layers.size(); ++k) {
      SCOPED_TRACE(layers[k].first);
      const std::filesystem::path output = clean.dir() / fmt::format("layer{}.mid", k + 1);
      midi::write_midi_payload(chain.tracks[k].midi_output_payload, output);
      const Json after = testing_support::mido_reading(output);
      // Only the clip's length cuts what the writer wrote.
      std::vector<Note> wanted = layers[k].second(tpb, beats, bars);
      std::erase_if(wanted, [&](const Note& n) { return n.start >= length; });
      for (Note& n : wanted)
        n.duration = std::min(n.duration, length - n.start);
      const std::vector<std::vector<Note>> expected =
          as_a_file_holds_them(std::vector<std::vector<Note>>{wanted}, tpb, clean.dir() / "expected.mid");
      ASSERT_EQ(expected.size(), 1u);
      std::vector<Note> written;
      for (const Json& track : after["tracks"]) {
        const std::vector<Note> notes = mido_notes(track);
        written.insert(written.end(), notes.begin(), notes.end());
        EXPECT_EQ(track["end"], length);
      }
      EXPECT_EQ(describe(sorted(written)), describe(expected[0]));
      EXPECT_EQ(after["time_signatures"], before["time_signatures"]);
      EXPECT_EQ(after["tempos"], before["tempos"]);
    }
  }
}

}  // namespace
}  // namespace pipeline
