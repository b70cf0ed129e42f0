// The service's own time for exact edits. Each operation runs on a clip of
// 2,000 notes over 8 tracks (one of them drums on channel 10, chords of
// three in the others, 120 bpm, 4/4 at 480 ticks per beat); the grammar
// reads a phrase; and a whole local edit (process_midi_request on an exact
// instruction: parse, read the file, apply, write the output) runs on the
// first 313 notes of freedoom-d_dm24.mid.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/logging.hpp"
#include "llm/client.hpp"
#include "midi/payload.hpp"
#include "midi/payload_model.hpp"
#include "pipeline/context.hpp"
#include "pipeline/orchestrator.hpp"
#include "pipeline/skills.hpp"
#include "transform/grammar.hpp"
#include "transform/operations.hpp"

namespace {

using namespace transform;

// Built once on first use and then shared, so every operation works on the same notes. It is
// const, and operations get it by const reference.
const midi::MidiPayload& big_clip() {
  static const midi::MidiPayload clip = [] {
    midi::MidiPayload payload{
        .type = 1, .ticks_per_beat = 480, .beats_per_bar = 4, .tracks = {}, .bpm = 120.0};
    for (int t = 0; t < 8; ++t) {
      midi::PayloadTrack track{"Track " + std::to_string(t + 1), {}, {}};
      for (int i = 0; i < 250; ++i) {
        const bool drums = t == 7;
        // Chords share i / 3, and the second term pulls their notes slightly apart. Notes 9, 10
        // and 11 start at 720 + 6, 720 + 9 and 720 + 12 ticks, and on the first track have pitches
        // 48, 52 and 56. This gives operations that work on timing something to move.
        const std::int64_t start = (i / 3) * 240 + (i % 7) * 3;  // a little off the grid
        track.notes.push_back({.pitch = drums ? 36 + i % 12 : 48 + t * 3 + (i % 3) * 4,
                               .start = drums ? i * 120 : start,
                               .duration = 200,
                               .velocity = 40 + i % 80,
                               .channel = drums ? DRUM_CHANNEL : t});
      }
      payload.tracks.push_back(std::move(track));
    }
    return payload;
  }();
  return clip;
}

// The clip is fetched before the timed loop, so building it does not count. DoNotOptimize keeps
// the compiler from dropping a result nobody reads. Items are notes, so the reported rate is notes
// a second: ten iterations count as 20,000 items.
void run_operation(benchmark::State& state, const Operation& operation) {
  const midi::MidiPayload& clip = big_clip();
  for (auto _ : state)
    benchmark::DoNotOptimize(apply_operation(clip, operation, std::nullopt));
  state.SetItemsProcessed(state.iterations() * static_cast<long>(clip.note_count()));
}

// The operation is variadic because braces do not protect commas from the preprocessor:
// Quantize{{16}, 50, 10} arrives as three arguments and is joined again by __VA_ARGS__. The name
// becomes the label in the report.
#define OPERATION(name, ...) \
  BENCHMARK_CAPTURE(run_operation, name, Operation{__VA_ARGS__})->Unit(benchmark::kMicrosecond)

OPERATION(transpose, Transpose{7, "a perfect fifth"});
OPERATION(diatonic, DiatonicTranspose{2, 2, Mode::minor});
OPERATION(invert, Invert{60});
OPERATION(octave_double, OctaveDouble{1});
OPERATION(quantize, Quantize{{16}, 50, 10});
OPERATION(swing, Swing{60, 8});
OPERATION(shift, Shift{1, TimeUnit::bars});
OPERATION(double_time, TimeScale{true});
OPERATION(reverse, Reverse{});
OPERATION(legato, Legato{});
OPERATION(staccato, Staccato{50});
OPERATION(fixed_length, FixedLength{{8}});
OPERATION(set_velocity, SetVelocity{100});
OPERATION(add_velocity, AddVelocity{10});
OPERATION(scale_velocity, ScaleVelocity{80});
OPERATION(compress_velocity, VelocitySpread{50, false, std::nullopt});
OPERATION(velocity_ramp, VelocityRamp{40, 100, {}, {}});
OPERATION(accent, Accent{{2, 4}, 20});
OPERATION(humanize, Humanize{10, 8, 42});
OPERATION(strum, Strum{25, true});

// One iteration parses both phrases, so the figure is their sum, not the time of one.
void BM_Grammar(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_instruction("could you quantize the drums to 1/16 at 50% please?"));
    benchmark::DoNotOptimize(parse_instruction("make it happier"));
  }
}
BENCHMARK(BM_Grammar)->Unit(benchmark::kMicrosecond);

// A client that must never be called: a local edit makes no model call.
class NoClient : public llm::LlmClient {
 public:
  // Throwing instead of answering means no made-up model reply can end up in the time of a local
  // edit.
  llm::ModelAnswer call(const llm::ModelCall&) override {
    throw std::logic_error("a local edit called a model");
  }
};

// Everything up to the loop is preparation outside the timing: the scratch folder, the trimmed
// clip and the skill catalogs. The library may call this function several times while it settles
// on an iteration count, so each call builds its folder anew and removes it at the end.
void BM_LocalEdit313Notes(benchmark::State& state) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quavix-transform-bench";
  std::filesystem::create_directories(dir / "data");
  // The last argument replaces a value the caller's environment may already hold, so the run uses
  // the scratch folder.
  setenv("QUAVIX_DATA_DIR", (dir / "data").c_str(), 1);
  const std::filesystem::path input = dir / "clip313.mid";
  midi::write_midi_payload(pipeline::trim_context_payload_notes(midi::read_midi_payload(SOURCE_CLIP), 313),
                           input);
  NoClient client;
  pipeline::SkillCatalog editor(pipeline::SkillKind::editor,
                                pipeline::shipped_skill_directory(pipeline::SkillKind::editor));
  pipeline::SkillCatalog semantic(pipeline::SkillKind::semantic,
                                  pipeline::shipped_skill_directory(pipeline::SkillKind::semantic));
  const pipeline::SkillCatalogs skills{editor, semantic};
  const pipeline::ProcessRequest request{.file_path = input.string(),
                                         .instructions = "transpose it up a fifth"};
  for (auto _ : state)
    benchmark::DoNotOptimize(pipeline::process_midi_request(client, skills, request));
  // Runs after the loop, so the cleanup is not timed.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LocalEdit313Notes)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Set before the benchmarks run, so that messages below a warning do not add to the timings or
  // clutter the table.
  core::configure_backend_logging(core::LogLevel::warning);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
