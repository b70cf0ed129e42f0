// libFuzzer target: any model text through the editor stage's answer
// acceptance (JSON extraction, the bare-payload wrap, named-tuple conversion,
// segment expansion, beat-fraction repair, quantizing, writability and the
// bar/tick guard, track-request normalisation), in one of its eight ways (note
// format, quantize mode, pitch naming) per execution. pipeline_test replays
// the corpus in every way under any compiler. The only accepted failures are
// the stage's runtime errors and a value the MIDI event model refuses (a tempo
// beyond its range); a snapped result starts every note on the grid or where
// the input had one, and carries no empty summary.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "midi/answer_fidelity.hpp"
#include "midi/events.hpp"
#include "midi/payload_model.hpp"
#include "pipeline/editor.hpp"

namespace {

// The clip the answers edit: two repeated bars and a fill, a drum note on
// channel 9, 480 ticks per beat.
const midi::MidiPayload& input_clip() {
  static const midi::MidiPayload clip =
      midi::payload_from_json(core::Json::parse(R"({"type":1,"ticks_per_beat":480,"beats_per_bar":4,"tracks":[
    {"name":"Keys","notes":[
      {"pitch":60,"name":"C4","start":0,"duration":480,"velocity":100},
      {"pitch":64,"name":"E4","start":480,"duration":240,"velocity":90},
      {"pitch":60,"name":"C4","start":1920,"duration":480,"velocity":101},
      {"pitch":64,"name":"E4","start":2400,"duration":240,"velocity":91},
      {"pitch":36,"name":"C2","start":3840,"duration":120,"velocity":110,"channel":9},
      {"pitch":67,"name":"G4","start":4080,"duration":960,"velocity":80}]}],"bpm":120.0})"));
  return clip;
}

// A start the grid allows: on it (24ths, fifths, sevenths of a beat), an
// input note's own start (a note the answer left in place), or an ornament's
// (shorter than a grid step, beside another note).
bool start_allowed(const midi::Note& note) {
  if (midi::snap_tick(static_cast<double>(note.start), 480) == note.start || note.duration < 20) return true;
  for (const midi::Note& original : input_clip().tracks[0].notes)
    if (original.start == note.start) return true;
  return false;
}

void check_snapped(const pipeline::EditorResult& result) {
  if (result.edit_summary && result.edit_summary->empty()) __builtin_trap();
  for (const midi::PayloadTrack& track : result.midi_output_payload.tracks)
    for (const midi::Note& note : track.notes)
      if (!start_allowed(note) || note.duration < 1) __builtin_trap();
}

// One run of the stage on `text` in one of its ways.
void take(std::string_view text, pipeline::NoteFormat format, bool snapped, midi::PitchNaming naming) {
  try {
    const pipeline::EditorResult result = pipeline::detail::accept_editor_answer_text(
        text, format, input_clip(), naming,
        snapped ? midi::QuantizePolicy::snap_to_grid : midi::QuantizePolicy::humanize);
    if (snapped) check_snapped(result);
  } catch (const std::runtime_error&) {
    // the stage's refusals
  } catch (const midi::EventError&) {
  }
}

}  // namespace

// Keeps the stage's log records out of the way.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core::set_log_stream(std::fopen("/dev/null", "w"));
  return 0;
}

// Every way at once: what the suite runs over the corpus.
void take_editor_answer_every_way(std::string_view text) {
  for (const pipeline::NoteFormat format :
       {pipeline::NoteFormat::named_tuples, pipeline::NoteFormat::objects})
    for (const bool snapped : {true, false})
      for (const midi::PitchNaming naming : {midi::PitchNaming::ableton, midi::PitchNaming::logic})
        take(text, format, snapped, naming);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input's size picks one of the eight ways the stage can take a text
  // (note format, quantize mode, pitch naming), so that each execution is one
  // run of the stage and a mutation that changes the size tries another way.
  take(std::string_view(reinterpret_cast<const char*>(data), size),
       size % 2 == 0 ? pipeline::NoteFormat::named_tuples : pipeline::NoteFormat::objects,
       (size / 2) % 2 == 0, (size / 4) % 2 == 0 ? midi::PitchNaming::ableton : midi::PitchNaming::logic);
  return 0;
}
