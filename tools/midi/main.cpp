/*
 * Points the log stream at standard error, away from results on standard output, then settles
 * colour and hands arguments and streams to midi_tool::run(), whose result is the exit status.
 */
#include <unistd.h>

#include <iostream>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "midi_tool.hpp"

int main(int argc, char** argv) {
  core::configure_backend_logging(core::LogLevel::warning);
  core::set_log_stream(stderr);
  const auto no_color = core::get_env("NO_COLOR");
  const bool colour = isatty(STDOUT_FILENO) == 1 && (!no_color || no_color->empty()) &&
                      core::get_env("TERM").value_or("") != "dumb";
  return midi_tool::run(std::vector<std::string>(argv + 1, argv + argc), std::cin, std::cout, std::cerr,
                        colour);
}
