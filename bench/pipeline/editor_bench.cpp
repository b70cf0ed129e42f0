// The local work of one MIDI editor run on a clip at the 28,000-character
// target-clip limit: loop compression and the limit check, the prompt
// (named tuples, system text, input list, response contract), reading the
// answer (extraction, named-tuple conversion), expansion, quantizing and the
// output checks. The model is a client that hands back a prepared answer at
// once, so no HTTP, JSON writing of the request or telemetry is timed.
//
// The clip: the first notes of freedoom-d_dm24.mid (2,916 notes that never
// repeat a bar, so compression finds nothing to fold), as many as keep its
// compressed compact JSON within the limit. The answer moves every note up
// a semitone and writes them all back, as large as answers get.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>

#include "core/logging.hpp"
#include "llm/client.hpp"
#include "midi/note_format.hpp"
#include "midi/payload.hpp"
#include "midi/payload_model.hpp"
#include "pipeline/context.hpp"
#include "pipeline/editor.hpp"
#include "pipeline/skills.hpp"

namespace {

using pipeline::NoteFormat;

// The longest prefix of the source clip's notes whose text, as the editor
// sends it (without `bar`, loop-compressed), is within the limit.
const midi::MidiPayload& limit_clip() {
  static const midi::MidiPayload clip = [] {
    const midi::MidiPayload full = midi::read_midi_payload(SOURCE_CLIP);
    long low = 0, high = static_cast<long>(full.note_count());
    const auto fits = [&](long notes) {
      return midi::payload_json_text(pipeline::trim_context_payload_notes(full, notes),
                                     {.bar = false, .compressed = true})
                 .size() <= pipeline::LLM_INPUT_TARGET_MIDI_MAX_JSON_CHARS;
    };
    while (low < high) {  // largest note count whose text fits
      const long mid = (low + high + 1) / 2;
      if (fits(mid))
        low = mid;
      else
        high = mid - 1;
    }
    return pipeline::trim_context_payload_notes(full, low);
  }();
  return clip;
}

// The model's answer text: every note a semitone up, flat, in `format`.
std::string answer_text(NoteFormat format) {
  const core::Json clip = midi::to_json(limit_clip(), {.bar = false});
  core::Json midi_json = {{"type", 1}, {"ticks_per_beat", clip["ticks_per_beat"]}, {"bpm", clip["bpm"]}};
  core::Json tracks = core::Json::array();
  for (const auto& track : clip["tracks"]) {
    core::Json notes = core::Json::array();
    for (core::Json note : track["notes"]) {
      note["pitch"] = std::min(127, note["pitch"].get<int>() + 1);
      note["name"] = midi::midi_note_name(note["pitch"].get<int>());
      notes.push_back(
          format == NoteFormat::named_tuples
              ? midi::note_dict_to_named_tuple(note, limit_clip().ticks_per_beat, midi::PitchNaming::ableton)
              : core::Json{{"pitch", note["pitch"]},
                           {"start", note["start"]},
                           {"duration", note["duration"]},
                           {"velocity", note["velocity"]}});
    }
    tracks.push_back({{"name", track["name"]}, {"notes", std::move(notes)}, {"segments", nullptr}});
  }
  midi_json["tracks"] = std::move(tracks);
  return core::compact_json(
      {{"midi_json", midi_json}, {"edit_summary", "Up a semitone."}, {"track_creation_request", nullptr}});
}

// Answers every call at once with the prepared OpenAI Responses answer.
class ReadyModel final : public llm::LlmClient {
 public:
  explicit ReadyModel(std::string text)
      : answer_(
            {{"id", "resp_bench"},
             {"status", "completed"},
             {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", text}}}}}}}}) {
  }
  // Renders the wire request and reads the answer as the real client does,
  // so both stay in the measured cost.
  llm::ModelAnswer call(const llm::ModelCall& call) override {
    const llm::WireRequest request = llm::render_wire_request(call);
    return llm::read_wire_answer(request, answer_);
  }

 private:
  core::Json answer_;
};

pipeline::SkillCatalog& editor_skills() {
  static pipeline::SkillCatalog catalog(pipeline::SkillKind::editor,
                                        pipeline::shipped_skill_directory(pipeline::SkillKind::editor));
  return catalog;
}

pipeline::EditorRequest editor_request(NoteFormat format) {
  return {.instruction = "move everything up a semitone",
          .payload = limit_clip(),
          .edit_log = {"Doubled the hats", "Tightened the fill"},
          .quantize_policy = midi::QuantizePolicy::snap_to_grid,
          .note_format = format};
}

void BM_EditorRun(benchmark::State& state) {
  const NoteFormat format = state.range(0) == 0 ? NoteFormat::named_tuples : NoteFormat::objects;
  ReadyModel model(answer_text(format));
  const pipeline::EditorRequest request = editor_request(format);
  for (auto _ : state) {
    pipeline::EditorResult result = pipeline::call_openai_midi_editor(model, editor_skills(), request);
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(format == NoteFormat::named_tuples ? "named_tuples" : "objects");
}

// The prompt side alone: a client that fails at once ends the run after the
// request is built.
void BM_PromptOnly(benchmark::State& state) {
  class Refusing final : public llm::LlmClient {
   public:
    llm::ModelAnswer call(const llm::ModelCall&) override { throw std::runtime_error("stop"); }
  } model;
  const NoteFormat format = state.range(0) == 0 ? NoteFormat::named_tuples : NoteFormat::objects;
  const pipeline::EditorRequest request = editor_request(format);
  for (auto _ : state) {
    try {
      (void)pipeline::call_openai_midi_editor(model, editor_skills(), request);
    } catch (const std::runtime_error&) {
    }
  }
  state.SetLabel(format == NoteFormat::named_tuples ? "named_tuples" : "objects");
}

// The answer side alone: extraction, conversion, expansion, quantizing, checks.
void BM_AnswerOnly(benchmark::State& state) {
  const NoteFormat format = state.range(0) == 0 ? NoteFormat::named_tuples : NoteFormat::objects;
  const std::string text = answer_text(format);
  for (auto _ : state) {
    pipeline::EditorResult result = pipeline::detail::accept_editor_answer_text(
        text, format, limit_clip(), midi::PitchNaming::ableton, midi::QuantizePolicy::snap_to_grid);
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(format == NoteFormat::named_tuples ? "named_tuples" : "objects");
}

BENCHMARK(BM_EditorRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PromptOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  core::set_log_stream(std::fopen("/dev/null", "w"));
  const midi::MidiPayload& clip = limit_clip();
  std::cout << "clip: " << clip.note_count() << " notes, "
            << midi::payload_json_text(clip, {.bar = false}).size() << " compact JSON characters (limit "
            << pipeline::LLM_INPUT_TARGET_MIDI_MAX_JSON_CHARS
            << "); answer: " << answer_text(NoteFormat::named_tuples).size() << " characters (named tuples), "
            << answer_text(NoteFormat::objects).size() << " (objects)\n";
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
