// Start-up to the first answered request, and idle resident memory, of
// quavix-backend. Usage: bench_startup [runs] [binary]; the binary defaults to
// the one built beside the benchmark (another one: a build kept for comparison).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string binary = argc > 2 ? argv[2] : BACKEND_BINARY;
  std::vector<double> startup_ms;
  long rss = 0;
  for (int i = 0; i < runs; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto server = testing_support::start_server(binary, {{"QUAVIX_API_TOKEN", "t"}});
    auto response = testing_support::http_request(server.port, "GET", "/api/v1/jobs/none",
                                                  {{"Authorization", "Bearer t"}});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (response.status != 404) return 1;
    startup_ms.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    if (i == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rss = testing_support::resident_kib(server.process->pid());
    }
  }
  std::sort(startup_ms.begin(), startup_ms.end());
  std::printf("start-up to first answer over %d runs: median %.1f ms, worst %.1f ms\n", runs,
              startup_ms[startup_ms.size() / 2], startup_ms.back());
  std::printf("idle resident memory: %.1f MiB\n", static_cast<double>(rss) / 1024.0);
}
