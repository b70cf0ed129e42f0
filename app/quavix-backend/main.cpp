// quavix-backend: the local HTTP service the desktop front end starts.
#include <cstdio>
#include <cstdlib>

#include "app/service.hpp"

int main() {
  const int status = app::run_service();
  std::fflush(stdout);
  // Blocking work still running on a worker is abandoned with the process.
  std::_Exit(status);
}
