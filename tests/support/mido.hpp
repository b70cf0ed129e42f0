// Reads MIDI files the service wrote with python3-mido, an independent reader.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/subprocess.hpp"

namespace testing_support {

// Returns the note-ons (velocity above 0) mido reads in `file`; fails the
// test, and returns -1, when mido cannot read it.
inline int mido_note_count(const std::filesystem::path& file) {
  core::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  const core::ProcessResult run = core::run_process(
      {"/usr/bin/python3", "-c",
       "import sys, mido\nf = mido.MidiFile(sys.argv[1])\n"
       "print(sum(1 for t in f.tracks for m in t if m.type == 'note_on' and m.velocity > 0))",
       file.string()},
      options);
  EXPECT_TRUE(run.succeeded()) << file << ": " << run.err << run.error;
  return run.succeeded() ? std::stoi(run.out) : -1;
}

// What mido reads in `file`: {"ticks_per_beat", "tracks": [{"notes":
// [[start, channel, pitch, duration, velocity], ...] sorted, "end": the
// track's last tick}], "time_signatures": [[tick, numerator, denominator]],
// "tempos": [[tick, microseconds per beat]]} (meta events in file order).
// Notes pair first-in, first-out per channel and pitch. Fails the test, and
// returns null, when mido cannot read the file.
inline core::Json mido_reading(const std::filesystem::path& file) {
  constexpr const char* READER = R"PY(
import collections, json, sys, mido
f = mido.MidiFile(sys.argv[1])
out = {"ticks_per_beat": f.ticks_per_beat, "tracks": [], "time_signatures": [], "tempos": []}
for track in f.tracks:
    tick, notes, sounding = 0, [], collections.defaultdict(collections.deque)
    for m in track:
        tick += m.time
        if m.type == "note_on" and m.velocity > 0:
            sounding[(m.channel, m.note)].append((tick, m.velocity))
        elif m.type in ("note_on", "note_off") and sounding[(m.channel, m.note)]:
            start, velocity = sounding[(m.channel, m.note)].popleft()
            notes.append([start, m.channel, m.note, tick - start, velocity])
        elif m.type == "time_signature":
            out["time_signatures"].append([tick, m.numerator, m.denominator])
        elif m.type == "set_tempo":
            out["tempos"].append([tick, m.tempo])
    out["tracks"].append({"notes": sorted(notes), "end": tick})
print(json.dumps(out))
)PY";
  core::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  const core::ProcessResult run =
      core::run_process({"/usr/bin/python3", "-c", READER, file.string()}, options);
  EXPECT_TRUE(run.succeeded()) << file << ": " << run.err << run.error;
  return run.succeeded() ? core::Json::parse(run.out) : core::Json();
}

}  // namespace testing_support
