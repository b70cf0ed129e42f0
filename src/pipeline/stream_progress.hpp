// Progress lines while a model's answer streams in: the editor and the
// multi-track writers tell how many notes the answer holds so far and the
// bar it has reached, the semantic stage how many words. At most one line a
// second per call, and none for an answer that arrives within its first
// second. The partial answer is scanned once, a piece at a time as it grows,
// never parsed whole.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/event_stream.hpp"
#include "midi/payload_model.hpp"

namespace pipeline {

using SteadyClock = std::chrono::steady_clock;

// Where the streamed calls of a request report.
struct StreamProgressSink {
  std::function<void(const std::string&)> line{};  // none: the calls report nothing
  std::string prefix{};                            // before every line ("[logic] " in Logic Pro sessions)
  std::function<SteadyClock::time_point()> now{};  // none: the steady clock
};

// The least time before a call's first line and between two of its lines.
inline constexpr std::chrono::seconds STREAM_PROGRESS_INTERVAL{1};

// Counts the notes of a partial note answer as it grows: each completed
// element of an array under "notes", a named tuple [pitch, name,
// start_beats, ...] or an object {pitch, start (ticks), ...}, wherever it
// sits (tracks, segments). Text around the JSON (a code fence, a sentence)
// is skipped.
class NoteScanner {
 public:
  // A bar is `bar_ticks` ticks for object notes and `bar_beats` beats for
  // named tuples.
  NoteScanner(double bar_ticks, double bar_beats);

  // Reads the next piece of the answer.
  void feed(std::string_view more);
  // Forgets everything read, to read an answer from its start.
  void reset();

  long notes() const { return notes_; }
  // The bar (from 1) the notes have reached: the latest bar of the notes
  // list being written, a segment's last bar once it closes; 0 before the
  // first note with a start.
  long bar() const { return bar_; }

 private:
  struct Frame {
    bool array = false;
    bool notes_list = false;  // an array under "notes"
    bool note = false;        // an element of a notes list
    bool expect_key = false;  // objects: the next string is a key
    bool held_notes = false;  // objects: a notes list was read in this one
    std::string key{};        // objects: the key of the value being read
    int index = 0;            // arrays: the element being read
    long reached = 0;         // notes lists: the latest bar of their notes
    std::optional<double> start{};
    std::optional<double> start_bar{}, unit_bars{}, repeats{};
  };

  void open(bool array);
  void close();
  void scalar(double value);
  void end_token();

  double bar_ticks_;
  double bar_beats_;
  std::vector<Frame> stack_;
  bool in_string_ = false;
  bool escaped_ = false;
  bool key_string_ = false;
  bool in_scalar_ = false;
  std::string token_;
  long notes_ = 0;
  long bar_ = 0;
};

// Counts the words of a partial prose answer as it grows.
class WordCounter {
 public:
  void feed(std::string_view more);
  void reset();
  long words() const { return words_; }

 private:
  bool in_word_ = false;
  long words_ = 0;
};

// Returns "Writing notes: {notes} so far, bar {bar} of {bars}" (the bars
// raised to the bar reached when the answer runs past the clip).
std::string notes_progress_line(long notes, long bar, long bars);

// Returns "Writing the answer: {words} words so far".
std::string words_progress_line(long words);

// Returns the progress callback of one editor or writer call that rewrites
// `clip`, whose new clip may run to `length_ticks` (0: the clip's own
// length); empty when the sink takes no lines. Make one per call: its
// first second starts when it is made.
llm::StreamProgress note_progress(const StreamProgressSink& sink, const midi::MidiPayload& clip,
                                  long length_ticks = 0);

// Returns the progress callback of one prose answer; empty when the sink
// takes no lines.
llm::StreamProgress word_progress(const StreamProgressSink& sink);

}  // namespace pipeline
