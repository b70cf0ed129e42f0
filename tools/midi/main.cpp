/*
 * Runs the MIDI command line on the standard streams, with backend logging sent to stderr.
 */
#include <iostream>

#include "core/logging.hpp"
#include "midi_tool.hpp"

int main(int argc, char** argv) {
  core::configure_backend_logging(core::LogLevel::warning);
  core::set_log_stream(stderr);
  return midi_tool::run(std::vector<std::string>(argv + 1, argv + argc), std::cin, std::cout, std::cerr);
}
