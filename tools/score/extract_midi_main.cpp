// extract_midi_from_mscx: see command_lines.hpp.
#include <iostream>

#include "score.hpp"

// The braces build the argument vector, leaving out the program name.
int main(int argc, char** argv) {
  return score::run_extract_midi_tool({argv + 1, argv + argc}, std::cin, std::cout, std::cerr);
}
