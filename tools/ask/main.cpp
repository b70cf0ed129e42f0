// quavix-ask: see ask_client.hpp.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>

#include "ask_client.hpp"
#include "core/env.hpp"

namespace {
std::atomic<bool> interrupted{false};
std::atomic<int> caught_signal{0};
extern "C" void on_interrupt(int signal) {
  // The number is stored before the flag, so code that sees `interrupted` set also finds the
  // signal.
  caught_signal.store(signal);
  interrupted.store(true);
}
}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  ask::ParsedOptions parsed = ask::parse_arguments(arguments, std::cout, std::cerr);
  if (!parsed.options) return parsed.exit_status;
  ask::AskOptions& options = *parsed.options;
  // This runs before the handlers below are installed, so Ctrl-C during a read from standard input
  // does not become a cancel flag.
  if (const int status = ask::load_instruction(options, std::cin, std::cerr); status != ask::EXIT_OK)
    return status;
  // Ctrl-C, a closed terminal and a polite kill all cancel the job.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    std::signal(signal, on_interrupt);
  const auto term = core::get_env("TERM");
  const auto no_color = core::get_env("NO_COLOR");
  // Answers and progress are judged apart: with standard output sent to a file, the answer loses
  // its colour while the activity line on standard error stays.
  options.colour = ask::display_mode(isatty(STDOUT_FILENO) == 1, term, no_color).colour;
  ask::DisplayMode mode = ask::display_mode(isatty(STDERR_FILENO) == 1, term, no_color);
  mode.quiet = options.verbosity == ask::Verbosity::quiet;
  ask::ProgressDisplay display(std::cerr, mode);
  const int status = ask::run_ask(options, std::cout, display, interrupted);
  // Follows the shell's convention: SIGINT (2) gives 130, SIGTERM (15) gives 143.
  if (status == ask::EXIT_INTERRUPTED && caught_signal.load() != 0) return 128 + caught_signal.load();
  return status;
}
