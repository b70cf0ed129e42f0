// pitches: asks for a score, then lists its pitch names or converts it to MIDI.
#include <iostream>

#include "score.hpp"

int main(int argc, char** argv) {
  return score::run_listing_command(
      "pitches",
      "Asks for a MuseScore score (.mscx or .mscz) on standard input, then lists its pitch\n"
      "names into the text output directory or converts it to MIDI.\n",
      score::run_pitches_tool, {argv + 1, argv + argc}, std::cin, std::cout, std::cerr);
}
