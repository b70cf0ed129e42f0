/*
 * Turns a clip, or the difference between two clips, into a flat list of marked notes and draws
 * that list as terminal text or as SVG. Both roll_of overloads build a Roll; text_roll and
 * svg_roll only read it, so neither drawing needs to know where the notes came from. The two
 * drawings share the bar and pitch range helpers and the STYLES table, which keeps their extents,
 * marks and legends in agreement. Each draws removed notes before the others, because whatever is
 * drawn later covers what is already there.
 */
#include "piano_roll.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace midi_view {
namespace {

using midi::NoteChange;

struct MarkStyle {
  RollMark mark;
  char onset;
  const char* words;   // in the legend
  const char* colour;  // terminal escape sequence
  const char* fill;    // SVG
};

// The entries must stand in the order of the RollMark enumerators, since style_of uses the mark's
// value as an index. An empty colour means the mark is printed without any escape sequence. The
// words also serve as the SVG class and set the width of a legend entry.
constexpr std::array<MarkStyle, 8> STYLES{{
    {RollMark::plain, '#', "note", "", "#4a6fa5"},
    {RollMark::unchanged, '#', "unchanged", "", "#4a6fa5"},
    {RollMark::added, '+', "added", "\033[32m", "#2e9e44"},
    {RollMark::removed, 'x', "removed", "\033[31m", "#d0343a"},
    {RollMark::moved, 'm', "moved", "\033[33m", "#e08a00"},
    {RollMark::resized, 'r', "resized", "\033[33m", "#c9a300"},
    {RollMark::transposed, 't', "transposed", "\033[35m", "#9b45c9"},
    {RollMark::revelocitied, 'v', "velocity", "\033[36m", "#1a9fb5"},
}};
constexpr const char* RESET = "\033[0m";

const MarkStyle& style_of(RollMark mark) {
  return STYLES[static_cast<std::size_t>(mark)];
}

// Added and removed come first because such a change has only one side to compare. The order of
// the rest decides which single mark a note gets: one that was both transposed and moved shows as
// transposed.
RollMark mark_of(const NoteChange& change) {
  if (change.added()) return RollMark::added;
  if (change.removed()) return RollMark::removed;
  if (change.transposed()) return RollMark::transposed;
  if (change.moved()) return RollMark::moved;
  if (change.resized()) return RollMark::resized;
  if (change.revelocitied()) return RollMark::revelocitied;
  return RollMark::unchanged;
}

// Both factors are raised to at least 1, so the result can be used as a divisor. 480 ticks and 4
// beats give 1920.
std::int64_t bar_ticks(const Roll& roll) {
  return std::int64_t{std::max(1, roll.ticks_per_beat)} * std::max(1, roll.beats_per_bar);
}

// Whole bars up to the end of the last note; at least one.
std::int64_t bar_count(const Roll& roll) {
  // A note without duration counts as one tick long, so one that starts exactly on a bar line
  // still gets the bar it starts in.
  std::int64_t end = 0;
  for (const RollNote& n : roll.notes)
    end = std::max(end, n.note.start + std::max<std::int64_t>(1, n.note.duration));
  // Rounds up: with 1920 ticks to a bar, an end at 1920 gives one bar and an end at 1921 gives
  // two.
  return std::max<std::int64_t>(1, (end + bar_ticks(roll) - 1) / bar_ticks(roll));
}

// The pitches from the highest note to the lowest.
std::pair<int, int> pitch_range(const Roll& roll) {
  // Starts from the opposite extremes so that the first note sets both. Without notes the result
  // would be 127 and 0, which is why both drawings handle an empty roll before they call this.
  int low = 127, high = 0;
  for (const RollNote& n : roll.notes) {
    low = std::min(low, n.note.pitch);
    high = std::max(high, n.note.pitch);
  }
  return {low, high};
}

// Marks in the order the legend lists them, those the roll uses.
std::vector<RollMark> marks_used(const Roll& roll) {
  std::vector<RollMark> used;
  for (const MarkStyle& style : STYLES)
    if (std::any_of(roll.notes.begin(), roll.notes.end(),
                    [&](const RollNote& n) { return n.mark == style.mark; }))
      used.push_back(style.mark);
  return used;
}

bool is_black_key(int pitch) {
  const int pc = pitch % 12;
  return pc == 1 || pc == 3 || pc == 6 || pc == 8 || pc == 10;
}

// Works character by character, so the ampersand of an inserted entity is not escaped again.
// Apostrophes pass unchanged, which suits element text and double-quoted attributes.
std::string escape_xml(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// The notes of all tracks land in one list, so the drawing no longer tells tracks apart. A
// resolution or metre that is zero or negative falls back to 480 ticks and 4 beats.
Roll roll_of(const midi::MidiPayload& payload) {
  Roll roll{.ticks_per_beat = payload.ticks_per_beat > 0 ? payload.ticks_per_beat : 480,
            .beats_per_bar = payload.beats_per_bar > 0 ? payload.beats_per_bar : 4,
            .naming = payload.naming};
  for (const midi::PayloadTrack& track : payload.tracks)
    for (const midi::Note& note : track.notes)
      roll.notes.push_back({.note = note, .mark = RollMark::plain});
  return roll;
}

// A note present on both sides is drawn once, at its place on the chosen side; `both` uses the new
// place. Only a change without an after falls back to its before there, so each change must have
// at least one of the two.
Roll roll_of(const midi::ClipDiff& diff, RollSide side, midi::PitchNaming naming) {
  Roll roll{.ticks_per_beat = diff.ticks_per_beat, .beats_per_bar = diff.beats_per_bar, .naming = naming};
  for (const NoteChange& change : diff.notes) {
    const RollMark mark = mark_of(change);
    if (side == RollSide::before) {
      if (change.before) roll.notes.push_back({.note = *change.before, .mark = mark});
    } else if (change.after) {
      roll.notes.push_back({.note = *change.after, .mark = mark});
    } else if (side == RollSide::both) {
      roll.notes.push_back({.note = *change.before, .mark = mark});
    }
  }
  return roll;
}

std::string text_roll(const Roll& roll, bool colour) {
  if (roll.notes.empty()) return "(no notes)\n";
  const std::int64_t cell = std::max(1, roll.ticks_per_beat / 4);  // a sixteenth
  const std::int64_t cells_per_bar = (bar_ticks(roll) + cell - 1) / cell;
  const std::int64_t bars = bar_count(roll);
  const std::int64_t columns = bars * cells_per_bar;
  const auto [low, high] = pitch_range(roll);

  // One grid of marks per pitch row: what each cell shows.
  struct Cell {
    char glyph = ' ';
    RollMark mark = RollMark::plain;
    bool onset = false;
  };
  // Row 0 is the highest pitch, so a pitch's row is high minus pitch.
  std::vector<std::vector<Cell>> rows(high - low + 1, std::vector<Cell>(columns));
  // Dots the column that holds the start of a beat. At 480 ticks a cell is 120, so columns 0, 4, 8
  // and so on get a dot.
  for (std::int64_t c = 0; c < columns; ++c)
    if (c * cell % roll.ticks_per_beat < cell)
      for (auto& row : rows)
        row[c].glyph = '.';  // beat
  // Removed notes first: a note that is there is never hidden by one that is gone.
  for (const bool removed_pass : {true, false})
    for (const RollNote& n : roll.notes) {
      if ((n.mark == RollMark::removed) != removed_pass) continue;
      auto& row = rows[high - n.note.pitch];
      const std::int64_t first = n.note.start / cell;
      // The end tick is exclusive, hence the minus one: start 480 and duration 240 fill columns 4
      // and 5, not 6. The maximum keeps one cell for a note of no duration.
      const std::int64_t last = std::max(first, (n.note.start + n.note.duration - 1) / cell);
      for (std::int64_t c = first; c <= last && c < columns; ++c) {
        const bool onset = c == first;
        // This holds across the two passes as well: the x of a removed note stays visible inside a
        // held note drawn later. Where two notes start in the same cell, the later one drawn wins.
        if (row[c].onset && !onset) continue;  // a later note's sustain never hides a start
        row[c] = {.glyph = onset ? style_of(n.mark).onset : (n.mark == RollMark::removed ? '-' : '='),
                  .mark = n.mark,
                  .onset = onset};
      }
    }

  std::size_t label_width = 0;
  for (int p = low; p <= high; ++p)
    label_width = std::max(label_width, midi::midi_note_name(p, roll.naming).size());
  // The indent equals the padded label plus the space after it in each row, which lines the bar
  // numbers up with the grid.
  std::string out(label_width + 1, ' ');
  for (std::int64_t b = 0; b < bars; ++b)
    out += fmt::format("|{:<{}}", b + 1, cells_per_bar);
  out += "|\n";
  for (int p = high; p >= low; --p) {
    out += fmt::format("{:<{}} ", midi::midi_note_name(p, roll.naming), label_width);
    const auto& row = rows[high - p];
    const char* painted = "";
    for (std::int64_t c = 0; c < columns; ++c) {
      // Colour is switched off before the bar line, so the line itself stays uncoloured, and the
      // next cell sets its colour afresh.
      if (c % cells_per_bar == 0) {
        if (*painted) out += RESET;
        painted = "";
        out += '|';
      }
      const char* want =
          colour && (row[c].glyph != ' ' && row[c].glyph != '.') ? style_of(row[c].mark).colour : "";
      // Compares addresses, not text. Equal sequences at different addresses cost at most a
      // redundant reset and escape; the picture is the same.
      if (want != painted) {
        if (*painted) out += RESET;
        out += want;
        painted = want;
      }
      out += row[c].glyph;
    }
    if (*painted) out += RESET;
    out += "|\n";
  }
  std::string legend;
  for (const RollMark mark : marks_used(roll)) {
    const MarkStyle& style = style_of(mark);
    legend += fmt::format("{}{}{}{} {}", legend.empty() ? "" : "  ", colour ? style.colour : "", style.onset,
                          colour && *style.colour ? RESET : "", style.words);
  }
  return out + legend + "  = held\n";
}

std::string svg_roll(const Roll& roll) {
  constexpr int BEAT = 32, ROW = 12, LEFT = 44, TOP = 18, LEGEND = 24;
  // Pixels per tick: at 480 ticks a beat of 32 pixels makes 15 ticks one pixel, so a note at tick
  // 960 starts at x 108.
  const double per_tick = static_cast<double>(BEAT) / std::max(1, roll.ticks_per_beat);
  const std::int64_t bars = bar_count(roll);
  const std::int64_t beats = bars * std::max(1, roll.beats_per_bar);
  // An empty roll still gets one row, for pitch 60, and one bar.
  const auto [low, high] = roll.notes.empty() ? std::pair{60, 60} : pitch_range(roll);
  const int rows = high - low + 1;
  // The legend's entries: a swatch, its words, a gap.
  const auto legend_width = [](const MarkStyle& style) { return 22 + 6 * std::string(style.words).size(); };
  std::int64_t legend = LEFT;
  for (const RollMark mark : marks_used(roll))
    legend += static_cast<std::int64_t>(legend_width(style_of(mark)));
  // A short clip can be narrower than its legend, so the wider of the two decides. One bar of four
  // beats needs 44 + 128 + 8 = 180 pixels.
  const std::int64_t width = std::max(LEFT + beats * BEAT + 8, legend);
  const int height = TOP + rows * ROW + LEGEND;

  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "font-family=\"sans-serif\" font-size=\"9\">\n"
      "<rect class=\"background\" x=\"0\" y=\"0\" width=\"{0}\" height=\"{1}\" fill=\"#ffffff\"/>\n",
      width, height);
  for (int p = high; p >= low; --p) {
    const int y = TOP + (high - p) * ROW;
    if (is_black_key(p))
      out +=
          fmt::format("<rect class=\"key\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"#eef0f4\"/>\n",
                      LEFT, y, beats * BEAT, ROW);
    out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n", LEFT - 4, y + ROW - 3,
                       escape_xml(midi::midi_note_name(p, roll.naming)));
  }
  // Runs one past the last beat to draw the closing line, which gets no bar number.
  for (std::int64_t beat = 0; beat <= beats; ++beat) {
    const bool bar = beat % std::max(1, roll.beats_per_bar) == 0;
    const std::int64_t x = LEFT + beat * BEAT;
    out += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"{3}\"/>\n", x, TOP,
                       TOP + rows * ROW, bar ? "#8a8f99" : "#d8dbe0");
    if (bar && beat < beats)
      out +=
          fmt::format("<text x=\"{}\" y=\"{}\">{}</text>\n", x + 2, TOP - 5, beat / roll.beats_per_bar + 1);
  }
  // Removed notes first, as outlines, so what is there stays on top.
  for (const bool removed_pass : {true, false})
    for (const RollNote& n : roll.notes) {
      const bool removed = n.mark == RollMark::removed;
      if (removed != removed_pass) continue;
      const MarkStyle& style = style_of(n.mark);
      const double x = LEFT + static_cast<double>(n.note.start) * per_tick;
      // Very short notes are widened to two pixels so they remain visible.
      const double w = std::max(2.0, static_cast<double>(n.note.duration) * per_tick);
      // The offset of one and the height of ROW - 2 leave a pixel free above and below, which
      // separates notes on neighbouring rows.
      const int y = TOP + (high - n.note.pitch) * ROW + 1;
      // Louder notes are more opaque: velocity 0 gives 0.45, 64 gives 0.73 and 127 gives 1.00, so
      // even the quietest can be seen. Removed notes are outlines and show no velocity.
      const std::string paint =
          removed ? fmt::format("fill=\"none\" stroke=\"{}\" stroke-dasharray=\"3 2\"", style.fill)
                  : fmt::format("fill=\"{}\" fill-opacity=\"{:.2f}\"", style.fill,
                                0.45 + 0.55 * n.note.velocity / 127.0);
      out += fmt::format(
          "<rect class=\"note {}\" x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\" rx=\"2\" {}>"
          "<title>{} at {} for {} ticks, velocity {}{}</title></rect>\n",
          style.words, x, y, w, ROW - 2, paint, escape_xml(midi::midi_note_name(n.note.pitch, roll.naming)),
          n.note.start, n.note.duration, n.note.velocity,
          n.mark == RollMark::plain ? "" : std::string(" (") + style.words + ")");
    }
  double x = LEFT;
  for (const RollMark mark : marks_used(roll)) {
    const MarkStyle& style = style_of(mark);
    const int y = TOP + rows * ROW + 8;
    out += fmt::format("<rect class=\"legend\" x=\"{:.0f}\" y=\"{}\" width=\"10\" height=\"8\" {}/>\n", x, y,
                       mark == RollMark::removed
                           ? fmt::format("fill=\"none\" stroke=\"{}\" stroke-dasharray=\"3 2\"", style.fill)
                           : fmt::format("fill=\"{}\"", style.fill));
    out += fmt::format("<text x=\"{:.0f}\" y=\"{}\">{}</text>\n", x + 13, y + 8, style.words);
    // Must advance by the same legend_width that the document width was summed from, or the last
    // entries could run past the edge.
    x += static_cast<double>(legend_width(style));
  }
  return out + "</svg>\n";
}

}  // namespace midi_view
