#include <iostream>

#include "score.hpp"

int main() {
  return score::run_pitches_tool(std::cin, std::cout);
}
