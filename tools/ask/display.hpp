// What quavix-ask shows while a job runs. Progress lines are printed once
// each (a line that only repeats the one before without its note in
// parentheses, such as "Intent: edit" after "Intent: edit (forced)", is
// left out). On a terminal one activity line below them names the stage
// under way and the time since the request was sent, redrawn in place; in a
// pipe nothing but the lines is written. Colour only on a terminal, and
// never when NO_COLOR is set.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace ask {

struct DisplayMode {
  bool terminal = false;  // the progress stream is a terminal
  bool colour = false;    // escape sequences for colour are welcome
  bool quiet = false;     // no progress lines and no activity line; problems still
};

// The mode of a stream: `is_terminal` of it, TERM and NO_COLOR as given
// (nothing: unset). A "dumb" terminal gets neither activity line nor colour.
DisplayMode display_mode(bool is_terminal, const std::optional<std::string>& term,
                         const std::optional<std::string>& no_color);

// Returns true when `line` only repeats `previous` without its closing
// parenthesised note.
bool repeats_previous(const std::string& previous, const std::string& line);

// What the activity line names while nothing announced a stage.
inline constexpr std::string_view WORKING_STAGE = "Working";

// The stage an activity line names after a progress line: a line that
// announces a stage ("Running MIDI edit...") without its dots, else
// WORKING_STAGE.
std::string stage_of(const std::string& line);

class ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressDisplay(std::ostream& out, DisplayMode mode, Clock::time_point started = Clock::now());
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Prints a progress line (unless it repeats the previous one).
  void line(const std::string& text);
  // Redraws the activity line (terminal only).
  void tick(Clock::time_point now = Clock::now());
  // Removes the activity line; the next output starts on a clean line.
  void clear();
  // Removes the activity line for good: the job has ended.
  void finish();
  // Prints a problem, red on a colour terminal.
  void problem(const std::string& text);
  // Prints advice that follows a problem.
  void advice(const std::string& text);

 private:
  void paint(const char* colour, const std::string& text);
  // Draws the activity line with the time of the last tick.
  void draw_activity();

  std::ostream& out_;
  DisplayMode mode_;
  Clock::time_point started_;
  Clock::time_point ticked_at_;
  std::string previous_;
  std::string stage_ = "Sending the request";
  std::string activity_{};  // the activity line last drawn
  bool activity_shown_ = false;
  bool finished_ = false;
};

}  // namespace ask
