// quavix-backend: the local HTTP service the desktop front end starts.
#include <iostream>

#include "app/service.hpp"
#include "cli/arguments.hpp"

namespace {

// Only the program name and the usage text are set here; the text names environment variables
// because the command line carries no service settings.
const cli::Syntax SYNTAX{
    .program = "quavix-backend",
    .usage =
        "usage: quavix-backend [--help] [--version]\n"
        "Runs the local HTTP service (routes under /api/v1) in the foreground until\n"
        "SIGINT or SIGTERM. Every setting comes from the environment, e.g.:\n"
        "  QUAVIX_API_PORT     TCP port (default 8765; 0 picks a free one)\n"
        "  QUAVIX_API_HOST     address to bind (default 127.0.0.1)\n"
        "  QUAVIX_API_TOKEN    access token clients send as a bearer token\n"
        "  QUAVIX_DATA_DIR     data root (default: project root / data)\n"
        "  QUAVIX_LOG_LEVEL    DEBUG, INFO (default), WARNING, ERROR or CRITICAL\n"
        "The README lists every setting. GET /api/v1/version reports the build.\n",
};

}  // namespace

int main(int argc, char** argv) {
  // The range starts at argv + 1, so the parser sees the options without the program name.
  const cli::Parsed parsed = cli::parse(SYNTAX, {argv + 1, argv + argc}, std::cout, std::cerr);
  // An empty `arguments` ends the process with the parser's own status, before the service is
  // started.
  if (!parsed.arguments) return parsed.exit_status;
  return app::run_service();
}
