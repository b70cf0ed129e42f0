// quavix-ask: see ask_client.hpp.
#include <atomic>
#include <csignal>
#include <iostream>

#include "ask_client.hpp"

namespace {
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
  return ask::run_ask(*parsed.options, std::cout, std::cerr, std::cerr, interrupted);
}
