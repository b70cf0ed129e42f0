// pitches_with_position: asks for a score, then lists each pitch with its measure and beat.
#include <iostream>

#include "score.hpp"

int main(int argc, char** argv) {
  return score::run_listing_command(
      "pitches_with_position",
      "Asks for a MuseScore score (.mscx or .mscz) on standard input, then lists each pitch\n"
      "with its measure and beat into the text output directory.\n",
      score::run_pitches_with_position_tool, {argv + 1, argv + argc}, std::cin, std::cout, std::cerr);
}
