/*
 * Prints progress lines and problems to one stream and, on a terminal, keeps an activity line
 * below them that is rewritten in place. Output goes through clear(), which erases that line and
 * marks it as not shown, before any lasting text is written. The line is then rebuilt by
 * draw_activity() from the current stage and the time of the last tick(), so a caller has to keep
 * ticking for the seconds to advance.
 */
#include "display.hpp"

#include <fmt/format.h>

namespace ask {
namespace {

constexpr const char* DIM = "\033[2m";
constexpr const char* RED = "\033[31m";
constexpr const char* YELLOW = "\033[33m";
constexpr const char* RESET = "\033[0m";
constexpr const char* CLEAR_LINE = "\r\033[K";

}  // namespace

DisplayMode display_mode(bool is_terminal, const std::optional<std::string>& term,
                         const std::optional<std::string>& no_color) {
  const bool terminal = is_terminal && term.value_or("") != "dumb";
  return {.terminal = terminal, .colour = terminal && (!no_color || no_color->empty())};
}

bool repeats_previous(const std::string& previous, const std::string& line) {
  // An empty line is no repeat, so blank lines can follow one another.
  if (previous == line) return !line.empty();
  // The size test leaves room for the closing parenthesis after " (": "Intent: edit (forced)" has
  // 21 characters, more than 12 + 2.
  return !line.empty() && previous.size() > line.size() + 2 && previous.rfind(line + " (", 0) == 0 &&
         previous.back() == ')';
}

std::string stage_of(const std::string& line) {
  if (!line.ends_with("...")) return std::string(WORKING_STAGE);
  std::string stage = line;
  while (!stage.empty() && (stage.back() == '.' || stage.back() == ' '))
    stage.pop_back();
  return stage;
}

ProgressDisplay::ProgressDisplay(std::ostream& out, DisplayMode mode, Clock::time_point started)
    : out_(out), mode_(mode), started_(started), ticked_at_(started) {}

void ProgressDisplay::line(const std::string& text) {
  if (mode_.quiet || repeats_previous(previous_, text)) return;
  // Skipped lines don't get here, so a further "Intent: edit" is still compared with the line that
  // carried the note.
  previous_ = text;
  clear();
  out_ << text << "\n";
  stage_ = stage_of(text);
  draw_activity();
}

void ProgressDisplay::tick(Clock::time_point now) {
  ticked_at_ = now;
  draw_activity();
}

void ProgressDisplay::finish() {
  clear();
  finished_ = true;
}

void ProgressDisplay::draw_activity() {
  if (!mode_.terminal || mode_.quiet || finished_) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ticked_at_ - started_).count();
  const std::string text = fmt::format("  {} ({}s)", stage_, seconds);
  // Ticks within the same second give the same text and write nothing; after clear() the line is
  // drawn again even if unchanged.
  if (activity_shown_ && text == activity_) return;
  activity_ = text;
  out_ << CLEAR_LINE << (mode_.colour ? DIM : "") << text << (mode_.colour ? RESET : "") << std::flush;
  activity_shown_ = true;
}

void ProgressDisplay::clear() {
  if (activity_shown_) out_ << CLEAR_LINE;
  activity_shown_ = false;
  out_.flush();
}

void ProgressDisplay::paint(const char* colour, const std::string& text) {
  // The activity line is not redrawn here; it returns with the next tick() or line().
  clear();
  if (mode_.colour)
    out_ << colour << text << RESET << "\n";
  else
    out_ << text << "\n";
  out_.flush();
}

void ProgressDisplay::problem(const std::string& text) {
  paint(RED, text);
}

void ProgressDisplay::advice(const std::string& text) {
  paint(YELLOW, text);
}

}  // namespace ask
