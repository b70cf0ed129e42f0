#include <iostream>

#include "score.hpp"

int main() {
  return score::run_pitches_with_position_tool(std::cin, std::cout);
}
