/*
 * Turns the growing text of a streamed answer into paced progress lines. Each callback owns one
 * shared state: a counter, the number of bytes it has read and a pacer. A call feeds the counter
 * the new tail of the text and sends a line when the count is above zero and the pacer agrees.
 * NoteScanner walks JSON a character at a time with a stack of open brackets, so it can stop and
 * resume at any byte; WordCounter needs one flag.
 */
#include "pipeline/stream_progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "midi/payload_summary.hpp"
#include "pipeline/process_result.hpp"

namespace pipeline {
namespace {

// Keys and numbers longer than this are none the scanner looks for.
constexpr std::size_t MAX_TOKEN_CHARS = 32;

bool is_blank(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Tells when a call may show its next line: not in its first interval, and
// an interval after the line before.
class Pacer {
 public:
  // `now_` has to be declared before `started_`, which is initialised by calling it.
  explicit Pacer(std::function<SteadyClock::time_point()> now)
      : now_(now ? std::move(now) : [] { return SteadyClock::now(); }), started_(now_()) {}

  // A true result also records the time, so ask only when a line will follow. Made at 0 s and
  // asked at 0.4, 1.2, 1.9 and 2.3 s, it answers no, yes, no, yes.
  bool due() {
    const SteadyClock::time_point now = now_();
    if (now - started_ < STREAM_PROGRESS_INTERVAL) return false;
    if (last_ && now - *last_ < STREAM_PROGRESS_INTERVAL) return false;
    last_ = now;
    return true;
  }

 private:
  std::function<SteadyClock::time_point()> now_;
  SteadyClock::time_point started_;
  std::optional<SteadyClock::time_point> last_;
};

// Feeds a counter the part of the text so far it has not read yet (all of
// it again, should the text ever not grow from what it read).
template <typename Counter>
void feed_growth(Counter& counter, std::size_t& read, std::string_view text_so_far) {
  // Without the reset, substr would throw for a start past the end of a shorter text.
  if (text_so_far.size() < read) {
    counter.reset();
    read = 0;
  }
  counter.feed(text_so_far.substr(read));
  read = text_so_far.size();
}

}  // namespace

NoteScanner::NoteScanner(double bar_ticks, double bar_beats)
    : bar_ticks_(bar_ticks > 0 ? bar_ticks : 1920), bar_beats_(bar_beats > 0 ? bar_beats : 4) {}

void NoteScanner::reset() {
  *this = NoteScanner(bar_ticks_, bar_beats_);
}

void NoteScanner::feed(std::string_view more) {
  for (const char c : more) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (key_string_) {
          stack_.back().key = token_;
          stack_.back().expect_key = false;
        }
        continue;
      }
      if (key_string_ && token_.size() < MAX_TOKEN_CHARS) token_ += c;
      continue;
    }
    // A number has no closing mark; the character after it ends it. This runs before the switch,
    // so the value reaches its frame before a closing bracket removes the frame or a comma moves
    // the index on.
    if (in_scalar_ && (is_blank(c) || c == ',' || c == ']' || c == '}' || c == ':')) end_token();
    if (stack_.empty() && c != '{' && c != '[') continue;  // text around the JSON
    switch (c) {
      case '"':
        in_string_ = true;
        key_string_ = !stack_.back().array && stack_.back().expect_key;
        token_.clear();
        break;
      case '{':
      case '[':
        open(c == '[');
        break;
      case '}':
      case ']':
        close();
        break;
      case ',':
        if (stack_.back().array) {
          stack_.back().index += 1;
        } else {
          stack_.back().expect_key = true;
          stack_.back().key.clear();
        }
        break;
      default:
        if (is_blank(c) || c == ':') break;
        if (!in_scalar_) token_.clear();
        in_scalar_ = true;
        if (token_.size() < MAX_TOKEN_CHARS) token_ += c;
    }
  }
}

void NoteScanner::open(bool array) {
  Frame frame{.array = array, .expect_key = !array};
  if (!stack_.empty()) {
    Frame& parent = stack_.back();
    frame.note = parent.notes_list;
    frame.notes_list = array && !parent.array && parent.key == "notes";
    if (frame.notes_list) parent.held_notes = true;
  }
  stack_.push_back(std::move(frame));
}

void NoteScanner::close() {
  // A note counts when its bracket closes, so a half-written one is left out. Popping first puts
  // its notes list on top.
  const Frame frame = std::move(stack_.back());
  stack_.pop_back();
  if (frame.note && !stack_.empty()) {
    notes_ += 1;
    if (frame.start) {
      // The notes list is on top now; below it the track or segment holding it.
      const Frame* holder = stack_.size() >= 2 ? &stack_[stack_.size() - 2] : nullptr;
      const double first_bar = holder != nullptr && holder->start_bar ? *holder->start_bar : 1;
      // Tuples count beats, objects ticks. A start of 4000 with 1920 ticks a bar under start_bar 5
      // gives 5 + floor(2.08) = bar 7.
      const double unit = frame.array ? bar_beats_ : bar_ticks_;
      const double bar = first_bar + std::floor(std::max(0.0, *frame.start) / unit);
      Frame& list = stack_.back();
      list.reached = std::max(list.reached, static_cast<long>(bar));
      // Assigned, not maximised: notes out of order do not move the bar back within a list, but
      // the next track's list starts again from its own bars.
      bar_ = list.reached;
    }
  }
  // A repeated segment reaches past its written notes: start_bar 5, unit_bars 2 and repeats 4 end
  // at 5 + 2 * 4 - 1 = bar 12.
  if (!frame.array && frame.held_notes && frame.start_bar && frame.unit_bars && frame.repeats)
    bar_ = std::max(bar_, static_cast<long>(*frame.start_bar + *frame.unit_bars * *frame.repeats - 1));
}

void NoteScanner::scalar(double value) {
  Frame& top = stack_.back();
  if (top.array) {
    if (top.note && top.index == 2) top.start = value;  // a named tuple's start_beats
    return;
  }
  if (top.key == "start") {
    if (top.note) top.start = value;
  } else if (top.key == "start_bar") {
    top.start_bar = value;
  } else if (top.key == "unit_bars") {
    top.unit_bars = value;
  } else if (top.key == "repeats") {
    top.repeats = value;
  }
}

void NoteScanner::end_token() {
  in_scalar_ = false;
  char* end = nullptr;
  const double value = std::strtod(token_.c_str(), &end);
  // The whole token has to be a number: true, false and null fail to convert, and isfinite drops
  // the "nan" and "inf" that strtod accepts.
  if (end != token_.c_str() && *end == '\0' && std::isfinite(value) && !stack_.empty()) scalar(value);
  token_.clear();
}

void WordCounter::reset() {
  *this = WordCounter();
}

void WordCounter::feed(std::string_view more) {
  for (const char c : more) {
    const bool blank = is_blank(c);
    // Words count at their first character, and the flag outlives the piece: "hel", "lo wor", "ld"
    // make two words.
    if (!blank && !in_word_) words_ += 1;
    in_word_ = !blank;
  }
}

std::string notes_progress_line(long notes, long bar, long bars) {
  return fmt::format("Writing notes: {} so far, bar {} of {}", grouped_count(notes), grouped_count(bar),
                     grouped_count(std::max(bars, bar)));
}

std::string words_progress_line(long words) {
  return fmt::format("Writing the answer: {} {} so far", grouped_count(words), words == 1 ? "word" : "words");
}

llm::StreamProgress note_progress(const StreamProgressSink& sink, const midi::MidiPayload& clip,
                                  long length_ticks) {
  if (!sink.line) return {};
  const double bar_beats = clip.beats_per_bar > 0 ? clip.beats_per_bar : 4;
  const double bar_ticks = midi::payload_ticks_per_beat(clip) * bar_beats;
  const long length = std::max(length_ticks, midi::summarize_midi_payload(clip).clip_length_ticks);
  // A started bar counts whole: 7000 ticks at 1920 a bar are 3.65, so 4 bars. An empty clip still
  // has one.
  const long bars = std::max(1L, static_cast<long>(std::ceil(static_cast<double>(length) / bar_ticks)));
  struct State {
    NoteScanner scanner;
    std::size_t read = 0;
    Pacer pacer;
  };
  // Held by pointer because the lambda cannot change its by-value captures; copies of the callback
  // share one position and one pace.
  auto state = std::make_shared<State>(State{NoteScanner(bar_ticks, bar_beats), 0, Pacer(sink.now)});
  return [state, bars, line = sink.line, prefix = sink.prefix](std::string_view text_so_far) {
    feed_growth(state->scanner, state->read, text_so_far);
    const long notes = state->scanner.notes();
    // The count is tested first, since due() would use up the interval with nothing to show.
    if (notes == 0 || !state->pacer.due()) return;
    line(prefix + notes_progress_line(notes, std::max(1L, state->scanner.bar()), bars));
  };
}

llm::StreamProgress word_progress(const StreamProgressSink& sink) {
  if (!sink.line) return {};
  struct State {
    WordCounter counter;
    std::size_t read = 0;
    Pacer pacer;
  };
  auto state = std::make_shared<State>(State{WordCounter(), 0, Pacer(sink.now)});
  return [state, line = sink.line, prefix = sink.prefix](std::string_view text_so_far) {
    feed_growth(state->counter, state->read, text_so_far);
    const long words = state->counter.words();
    if (words == 0 || !state->pacer.due()) return;
    line(prefix + words_progress_line(words));
  };
}

}  // namespace pipeline
