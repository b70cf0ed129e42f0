// Helpers shared by the editor stage's tests: test data, model answers in
// both providers' shapes, a clean LLM environment with the data and
// application directories in a temporary folder, and the read-back of a
// written result with python3-mido.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/subprocess.hpp"
#include "llm/client.hpp"
#include "llm/scoped_env.hpp"
#include "midi/payload.hpp"
#include "midi/payload_model.hpp"
#include "pipeline/editor.hpp"
#include "provider_shapes.hpp"
#include "support/scoped_env.hpp"

namespace pipeline::editor_testing {

inline const std::filesystem::path EDITOR_DATA = std::filesystem::path(TESTDATA_DIR) / "editor";

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing test data " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline core::Json read_json(const std::filesystem::path& path) {
  return core::Json::parse(read_text(path));
}

// An OpenAI Responses answer carrying `text`.
inline core::Json openai_answer(const std::string& text) {
  return core::Json::parse(
      pipeline_testing::answer_body(pipeline_testing::ProviderShape::openai_direct, text));
}

// An Anthropic Messages answer carrying `text`.
inline core::Json anthropic_answer(const std::string& text) {
  return core::Json::parse(
      pipeline_testing::answer_body(pipeline_testing::ProviderShape::anthropic_direct, text));
}

// No provider, proxy or key settings; telemetry and .env in a temporary folder.
class CleanLlmEnvironment {
 public:
  CleanLlmEnvironment() {
    llm_testing::clear_llm_environment(env_);
    env_.set("QUAVIX_DATA_DIR", dir_.path().string());
    env_.set("QUAVIX_APP_DIR", dir_.path().string());
  }
  testing_support::ScopedEnv& env() { return env_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  testing_support::TempDir dir_;
  testing_support::ScopedEnv env_;
};

// One note as both readers see it: start, channel, pitch, duration, velocity.
using NoteKey = std::vector<long long>;

// The notes of every note track of a payload, in payload track order, sorted.
inline std::vector<std::vector<NoteKey>> payload_note_keys(const core::Json& payload) {
  std::vector<std::vector<NoteKey>> tracks;
  for (const auto& track : payload.at("tracks")) {
    std::vector<NoteKey> notes;
    for (const auto& note : track.at("notes"))
      notes.push_back({note.at("start").get<long long>(), note.value("channel", 0LL),
                       note.at("pitch").get<long long>(), note.at("duration").get<long long>(),
                       note.value("velocity", 64LL)});
    std::sort(notes.begin(), notes.end());
    tracks.push_back(std::move(notes));
  }
  return tracks;
}

// A clip given as JSON (a fixture, a clip read and then changed by a test)
// as the stages take it.
inline midi::MidiPayload typed(const core::Json& clip,
                               midi::PitchNaming naming = midi::PitchNaming::ableton) {
  return midi::payload_from_json(clip, naming);
}

inline std::vector<std::vector<NoteKey>> payload_note_keys(const midi::MidiPayload& payload) {
  return payload_note_keys(midi::to_json(payload));
}

// Writes `payload` as the service would and reads the file back with mido:
// it must read cleanly, with the payload's division and notes, track by
// track (mido sees the payload's note tracks in order).
inline void expect_mido_reads_back(const core::Json& payload, const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "edit.mid";
  midi::write_midi_payload(payload, file);
  // Pairs notes exactly as the MIDI layer's own mido cross-check does.
  constexpr const char* READER = R"PY(
import json, sys
sys.path.insert(0, sys.argv[2])
import mido
from mido_cross_check import notes_of
f = mido.MidiFile(sys.argv[1])
print(json.dumps({"ticks_per_beat": f.ticks_per_beat, "tracks": [notes_of(track) for track in f.tracks]}))
)PY";
  core::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  const core::ProcessResult run =
      core::run_process({"/usr/bin/python3", "-c", READER, file.string(), MIDI_TESTS_DIR}, options);
  ASSERT_TRUE(run.succeeded()) << run.err << run.error;
  const core::Json read = core::Json::parse(run.out);
  EXPECT_EQ(read["ticks_per_beat"], payload.value("ticks_per_beat", 480));
  EXPECT_EQ(read["tracks"].get<std::vector<std::vector<NoteKey>>>(), payload_note_keys(payload));
}

inline void expect_mido_reads_back(const midi::MidiPayload& payload, const std::filesystem::path& dir) {
  expect_mido_reads_back(midi::to_json(payload), dir);
}

// A model that answers from what it was sent: the clip block of the request
// (the JSON after the header line) goes through `answer`, whose text is the
// model's reply.
class ClipModel final : public llm::LlmClient {
 public:
  explicit ClipModel(std::function<std::string(const core::Json& sent_clip)> answer)
      : answer_(std::move(answer)) {}

  llm::ModelAnswer call(const llm::ModelCall& call) override {
    ++calls_;
    for (const std::string& text : call.user_parts) {
      if (text.starts_with("Input MIDI JSON") || text.starts_with("Target clip MIDI JSON"))
        return llm::ModelAnswer{.text = answer_(core::Json::parse(text.substr(text.find('\n') + 1)))};
    }
    throw std::logic_error("no clip block in the request");
  }
  int calls() const { return calls_; }

 private:
  std::function<std::string(const core::Json&)> answer_;
  int calls_ = 0;
};

}  // namespace pipeline::editor_testing
