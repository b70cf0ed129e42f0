// Event-stream fan-out: N readers follow one job; reports the delay from an
// event's append (its own timestamp) to its arrival at each reader, and the
// server's memory per connected reader. Usage: bench_sse_fanout [readers] [events]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using core::Json;

// Parses an event timestamp ("2026-12-15T06:05:09.000042+00:00").
std::chrono::system_clock::time_point _parse(const std::string& stamp) {
  std::tm tm{};
  strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (stamp.size() > 19 && stamp[19] == '.')
    when += std::chrono::microseconds(std::stol(stamp.substr(20, 6)));
  return when;
}

int _connect(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bench\r\n\r\n";
  if (::send(fd, request.data(), request.size(), 0) < 0) return -1;
  return fd;
}

double _percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const int readers = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int events = argc > 2 ? std::atoi(argv[2]) : 20;
  rlimit limit{65536, 65536};
  setrlimit(RLIMIT_NOFILE, &limit);

  auto server = testing_support::start_server(FIXTURE_SERVER, {{"QUAVIX_API_TOKEN", "bench"}});
  Json lines = Json::array();
  for (int i = 0; i < events; ++i)
    lines.push_back("line " + std::to_string(i));
  auto created = testing_support::http_request(
      server.port, "POST", "/api/v1/test/jobs", {{"Authorization", "Bearer bench"}},
      Json{{"lines", lines}, {"delay_ms", 100}, {"start_delay_ms", 4000}}.dump());
  const std::string job_id = created.json()["job_id"];
  const long rss_before = testing_support::resident_kib(server.process->pid());

  std::vector<pollfd> fds;
  std::vector<std::string> buffers(readers);
  std::vector<int> live_events(readers, 0);
  for (int i = 0; i < readers; ++i) {
    int fd = _connect(server.port, "/api/v1/jobs/" + job_id + "/events");
    if (fd < 0) return 2;
    fds.push_back({fd, POLLIN, 0});
  }
  std::vector<double> delays_ms;
  long rss_connected = -1;
  int open = readers;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    if (rss_connected < 0) rss_connected = testing_support::resident_kib(server.process->pid());
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < readers; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char chunk[16384];
      ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      buffers[i].append(chunk, static_cast<std::size_t>(n));
      std::size_t start;
      while ((start = buffers[i].find("data: ")) != std::string::npos) {
        auto end = buffers[i].find("\n\n", start);
        if (end == std::string::npos) break;
        auto event = core::parse_json(buffers[i].substr(start + 6, end - start - 6));
        buffers[i].erase(0, end + 2);
        if (event && (*event)["type"] == "log") {
          ++live_events[i];
          delays_ms.push_back(
              std::chrono::duration<double, std::milli>(now - _parse((*event)["timestamp"])).count());
        }
      }
    }
  }
  const int complete = static_cast<int>(std::count(live_events.begin(), live_events.end(), events));
  std::printf("readers %d, events %d, readers that received every event: %d\n", readers, events, complete);
  std::printf("append-to-delivery delay: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
              _percentile(delays_ms, 0.5), _percentile(delays_ms, 0.99), _percentile(delays_ms, 1.0));
  std::printf("server memory: %.1f MiB idle, %.1f KiB per connected reader\n", rss_before / 1024.0,
              static_cast<double>(rss_connected - rss_before) / readers);
  return complete == readers ? 0 : 1;
}
