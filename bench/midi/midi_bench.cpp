// Speed of the MIDI payload layer on the third-party fixtures and on a
// generated 50,000-note clip: raw byte reading (the floor), parsing, file to
// payload, file to the payload's compact JSON text (through a JSON value and
// through the typed payload), and the whole round of payload, loop
// compression and writing back.
// Run with --make-clip PATH to write the generated clip for other tools, with
// --once FILE OUT for one round of the whole work (peak memory), and with
// --payload FILE to print a file's compact payload text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "core/logging.hpp"
#include "midi/midi_file.hpp"
#include "midi/payload.hpp"
#include "midi/payload_model.hpp"
#include "midi/segments.hpp"

namespace {

std::vector<std::filesystem::path> fixtures() {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(FIXTURE_DIR))
    if (e.path().extension() == ".mid") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A four-track clip of 50,000 notes: a drum loop, a bass riff with fills, a
// chord part and a lead that rarely repeats.
core::Json generated_payload() {
  std::mt19937 rng(7);
  core::Json tracks = core::Json::array();
  const int per_track = 12500;
  for (int t = 0; t < 4; ++t) {
    core::Json notes = core::Json::array();
    for (int i = 0; i < per_track; ++i) {
      const int bar = i / 16;
      const int step = i % 16;
      int pitch = 36 + t * 12 + (step % 4) * 2;
      if (t == 1 && bar % 8 == 7) pitch += step % 3;
      if (t == 3) pitch = 60 + static_cast<int>(rng() % 24);
      core::Json n = core::Json::object();
      n["pitch"] = pitch;
      n["start"] = bar * 1920 + step * 120;
      n["duration"] = 110;
      n["velocity"] = 60 + static_cast<int>(rng() % 60);
      if (t == 0) n["channel"] = 9;
      notes.push_back(std::move(n));
    }
    tracks.push_back(core::Json{{"name", "track " + std::to_string(t)}, {"notes", std::move(notes)}});
  }
  return core::Json{{"type", 1}, {"ticks_per_beat", 480}, {"tracks", std::move(tracks)}, {"bpm", 124.0}};
}

std::filesystem::path clip_path() {
  static const std::filesystem::path path = [] {
    const auto p = std::filesystem::temp_directory_path() / "quavix_bench_50k.mid";
    midi::write_midi_payload(generated_payload(), p);
    return p;
  }();
  return path;
}

std::vector<std::filesystem::path> file_set(int which) {
  return which == 0 ? fixtures() : std::vector<std::filesystem::path>{clip_path()};
}

std::int64_t bytes_of(const std::vector<std::filesystem::path>& files) {
  std::int64_t n = 0;
  for (const auto& f : files)
    n += static_cast<std::int64_t>(std::filesystem::file_size(f));
  return n;
}

void label(benchmark::State& state, const std::vector<std::filesystem::path>& files) {
  state.SetBytesProcessed(state.iterations() * bytes_of(files));
  state.SetLabel(state.range(0) == 0 ? "32 fixtures" : "50k-note clip");
}

// Times `work` on each file of the set, or on what `prepare` made of each
// file beforehand.
template <typename Work>
void time_each_file(benchmark::State& state, Work work) {
  const auto files = file_set(static_cast<int>(state.range(0)));
  for (auto _ : state)
    for (const auto& f : files)
      benchmark::DoNotOptimize(work(f));
  label(state, files);
}

template <typename Prepare, typename Work>
void time_each_prepared(benchmark::State& state, Prepare prepare, Work work) {
  const auto files = file_set(static_cast<int>(state.range(0)));
  std::vector<decltype(prepare(files.front()))> prepared;
  for (const auto& f : files)
    prepared.push_back(prepare(f));
  for (auto _ : state)
    for (const auto& p : prepared)
      benchmark::DoNotOptimize(work(p));
  label(state, files);
}

using Path = std::filesystem::path;

void BM_ReadFileBytes(benchmark::State& state) {
  time_each_file(state, [](const Path& f) { return midi::read_file_bytes(f); });
}

void BM_ParseFile(benchmark::State& state) {
  time_each_file(state, [](const Path& f) { return midi::read_midi_file(f); });
}

void BM_FileToPayload(benchmark::State& state) {
  time_each_file(state, [](const Path& f) { return midi::midi_to_text_payload(f); });
}

// The payload's compact JSON text as the stages used to get it: a JSON value
// per note, then the text written from the value.
void BM_FileToPayloadTextViaTree(benchmark::State& state) {
  time_each_file(state, [](const Path& f) { return core::compact_json(midi::midi_to_text_payload(f)); });
}

// The same text from the typed payload, written into one buffer.
void BM_FileToPayloadText(benchmark::State& state) {
  time_each_file(state, [](const Path& f) { return midi::payload_json_text(midi::read_midi_payload(f)); });
}

// Only the writing of the text, from a JSON value built beforehand.
void BM_WriteTextFromTree(benchmark::State& state) {
  time_each_prepared(
      state, [](const Path& f) { return midi::midi_to_text_payload(f); },
      [](const core::Json& payload) { return core::compact_json(payload); });
}

// Only the writing of the text, from a typed payload read beforehand.
void BM_WriteTextFromTyped(benchmark::State& state) {
  time_each_prepared(
      state, [](const Path& f) { return midi::read_midi_payload(f); },
      [](const midi::MidiPayload& payload) { return midi::payload_json_text(payload); });
}

void BM_PayloadCompressWrite(benchmark::State& state) {
  const auto files = file_set(static_cast<int>(state.range(0)));
  const auto out = std::filesystem::temp_directory_path() / "quavix_bench_out.mid";
  for (auto _ : state) {
    for (const auto& f : files) {
      const core::Json payload = midi::midi_to_text_payload(f);
      benchmark::DoNotOptimize(midi::compress_payload(payload, midi::payload_bar_ticks(payload)));
      midi::write_midi_payload(payload, out);
    }
  }
  std::filesystem::remove(out);
  label(state, files);
}

BENCHMARK(BM_ReadFileBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileToPayload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileToPayloadTextViaTree)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileToPayloadText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteTextFromTree)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteTextFromTyped)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PayloadCompressWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  core::configure_backend_logging(core::LogLevel::warning);
  // Normalisation warnings of format-0 fixtures would flood the output.
  core::set_log_stream(std::fopen("/dev/null", "w"));
  if (argc == 3 && std::strcmp(argv[1], "--make-clip") == 0) {
    midi::write_midi_payload(generated_payload(), argv[2]);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--once") == 0) {
    // One round of the whole work, for peak-memory measurement (time -v).
    const core::Json payload = midi::midi_to_text_payload(argv[2]);
    benchmark::DoNotOptimize(midi::compress_payload(payload, midi::payload_bar_ticks(payload)));
    midi::write_midi_payload(payload, argv[3]);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--payload") == 0) {
    // The payload text of one file (whole, however large), for comparison
    // with other readers.
    std::cout << midi::payload_json_text(midi::read_midi_payload(argv[2], midi::PitchNaming::ableton, {}));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
