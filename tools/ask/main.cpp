// quavix-ask: see ask_client.hpp.
#include <atomic>
#include <csignal>
#include <iostream>

#include <unistd.h>

#include "ask_client.hpp"
#include "core/env.hpp"

namespace {
// At namespace scope because a signal handler takes no user pointer. The handler only sets the
// flag; run_ask receives it by reference and does the actual cancelling.
std::atomic<bool> interrupted{false};
extern "C" void on_interrupt(int) {
  interrupted.store(true);
}
}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const ask::ParsedOptions parsed = ask::parse_arguments(arguments, std::cout, std::cerr);
  if (!parsed.options) return parsed.exit_status;
  std::signal(SIGINT, on_interrupt);
  // Progress goes to stderr, so stdout can be piped while the activity line still shows.
  ask::ProgressDisplay display(std::cerr, ask::display_mode(isatty(STDERR_FILENO) == 1, core::get_env("TERM"),
                                                            core::get_env("NO_COLOR")));
  return ask::run_ask(*parsed.options, std::cout, display, interrupted);
}
