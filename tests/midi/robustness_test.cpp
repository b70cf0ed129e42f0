// Deterministic mutations of real files (truncations, byte flips, huge
// lengths, random splices) fed to the reader, the loader's repair and the
// payload conversions: none may crash, hang or allocate without bound, and
// the payload text must match the JSON value's. The sanitizer build runs
// this under AddressSanitizer and UBSan.
#include <gtest/gtest.h>

#include <random>

#include "midi/loading.hpp"
#include "midi/note_format.hpp"
#include "midi/payload.hpp"
#include "midi/payload_model.hpp"
#include "midi/segments.hpp"
#include "smf_bytes.hpp"

namespace midi {
namespace {

// Runs the whole loading path over bytes as the service would.
void exercise(const std::string& bytes) {
  ReadResult result = read_midi_bytes(bytes);
  if (result.error == ReadError::running_status_at_track_start) {
    if (const auto repaired = repair_midi_cross_track_running_status(bytes))
      result = read_midi_bytes(*repaired);
  }
  if (!result.ok()) {
    EXPECT_FALSE(result.message.empty());
    return;
  }
  const MidiPayload typed = midi_payload(result.file);
  const core::Json payload = to_json(typed);
  // Whatever the file held (odd divisions, tempos, names), the text written
  // from the typed payload is the JSON value's text.
  EXPECT_EQ(payload_json_text(typed), core::compact_json(payload));
  const core::Json compressed = compress_payload(payload, payload_bar_ticks(payload));
  const core::Json tuples = midi_payload_with_named_tuple_notes(compressed, PitchNaming::ableton);
  EXPECT_FALSE(core::compact_json(tuples).empty());
  try {
    expand_payload(compressed, payload_bar_ticks(payload));
  } catch (const PayloadError&) {
  }
}

std::vector<std::string> seed_files() {
  std::vector<std::string> out;
  for (const char* name :
       {"valid/jazz-test-karaoke-kar.mid", "valid/music21-test16.mid",
        "valid/jazz-test-sysex-7x-08-0x-scale-tuning.mid", "valid/webern-ave_maris_stella.mid",
        "tolerated/jazz-test-running-status-sysex.mid"})
    out.push_back(read_file_bytes(midi_test::testdata(name)));
  return out;
}

TEST(Robustness, SurvivesTruncationsAtEveryLength) {
  for (const std::string& seed : seed_files())
    for (std::size_t n = 0; n <= seed.size(); ++n)
      exercise(seed.substr(0, n));
}

TEST(Robustness, SurvivesByteFlipsAndHugeLengths) {
  std::mt19937 rng(1234);
  for (const std::string& seed : seed_files()) {
    for (int round = 0; round < 400; ++round) {
      std::string bytes = seed;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) {
        const std::size_t at = rng() % bytes.size();
        switch (rng() % 4) {
          case 0:
            bytes[at] = static_cast<char>(rng());
            break;
          case 1:
            bytes[at] = static_cast<char>(0xFF);
            break;
          case 2:
            bytes[at] = static_cast<char>(bytes[at] & 0x7F);
            break;
          default:
            if (at + 4 <= bytes.size()) bytes.replace(at, 4, midi_test::bytes({0x7F, 0xFF, 0xFF, 0xFF}));
        }
      }
      exercise(bytes);
    }
  }
}

TEST(Robustness, SurvivesSplicedAndRandomInput) {
  std::mt19937 rng(99);
  const auto seeds = seed_files();
  for (int round = 0; round < 300; ++round) {
    const std::string& a = seeds[rng() % seeds.size()];
    const std::string& b = seeds[rng() % seeds.size()];
    const std::size_t cut_a = rng() % a.size();
    const std::size_t cut_b = rng() % b.size();
    exercise(a.substr(0, cut_a) + b.substr(cut_b));
    std::string noise =
        midi_test::header(static_cast<int>(rng() % 3), 1 + static_cast<int>(rng() % 3), 96) + "MTrk";
    noise += midi_test::be32(static_cast<std::uint32_t>(rng() % 64));
    for (int i = 0; i < 64; ++i)
      noise += static_cast<char>(rng());
    exercise(noise);
  }
}

TEST(Robustness, ConvertsHostileTuplesAndSegmentsWithoutCrashing) {
  const std::vector<std::string> inputs = {
      R"({"tracks":[{"notes":[[1e300,"C4",1e300,-1e300,1e300]]}]})",
      R"({"tracks":[{"notes":[[-1e300,"x",0,1,1,1e300]]}]})",
      R"({"tracks":[{"segments":[{"start_bar":9223372036854775807,"unit_bars":1,"repeats":1,"notes":[[60,"C4",0,1,1]]}]}]})",
      R"({"tracks":[{"notes":[[60,"C4",1e-300,1e308,1]]}]})",
  };
  for (const auto& text : inputs) {
    SCOPED_TRACE(text);
    try {
      const core::Json converted =
          convert_named_tuple_midi_json(core::Json::parse(text), 480, PitchNaming::ableton);
      expand_payload(converted, 1920);
    } catch (const PayloadError&) {
    }
  }
}

}  // namespace
}  // namespace midi
