// Event-stream fan-out: N readers follow one job; reports the delay from an
// event's append (its own timestamp) to its arrival at each reader, the
// spread of the last event's arrival (first reader to last), the same for
// the closing event that ends every stream, and the server's memory per
// connected reader.
// Usage: bench_sse_fanout [readers] [events] [fixture server binary]
//
// One thread waits on every socket through epoll and does no more per read
// than receive the bytes and stamp them; frames are found and their
// timestamps read after the stream ends, so that the reader's own turn-around
// stays small beside the server's (a reader that parsed each frame as it came
// and polled all sockets on every turn added several milliseconds).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using core::Json;

// Parses an event timestamp ("2026-12-15T06:05:09.000042+00:00").
std::chrono::system_clock::time_point parse_timestamp(const std::string& stamp) {
  std::tm tm{};
  strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (stamp.size() > 19 && stamp[19] == '.')
    when += std::chrono::microseconds(std::stol(stamp.substr(20, 6)));
  return when;
}

int connect_reader(int port, const std::string& target) {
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

// Returns the text of the string member `name` in a frame written with blanks
// after colons ("timestamp": "..."), or "".
std::string member(const std::string& frame, const std::string& name) {
  const std::string key = "\"" + name + "\": \"";
  const auto start = frame.find(key);
  if (start == std::string::npos) return "";
  const auto end = frame.find('"', start + key.size());
  return end == std::string::npos ? "" : frame.substr(start + key.size(), end - start - key.size());
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int readers = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int events = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string server_binary = argc > 3 ? argv[3] : FIXTURE_SERVER;
  rlimit limit{65536, 65536};
  setrlimit(RLIMIT_NOFILE, &limit);

  auto server = testing_support::start_server(server_binary, {{"QUAVIX_API_TOKEN", "bench"}});
  Json lines = Json::array();
  for (int i = 0; i < events; ++i)
    lines.push_back("line " + std::to_string(i));
  auto created = testing_support::http_request(
      server.port, "POST", "/api/v1/test/jobs", {{"Authorization", "Bearer bench"}},
      Json{{"lines", lines}, {"delay_ms", 100}, {"start_delay_ms", 4000}}.dump());
  const std::string job_id = created.json()["job_id"];
  const long rss_before = testing_support::resident_kib(server.process->pid());

  // What one reader received, and when each piece of it arrived.
  struct Reader {
    int fd = -1;
    std::string bytes;
    std::vector<std::pair<std::size_t, std::chrono::system_clock::time_point>> arrivals;  // end offset, time
  };
  std::vector<Reader> streams(readers);
  const int poller = ::epoll_create1(0);
  for (int i = 0; i < readers; ++i) {
    streams[i].fd = connect_reader(server.port, "/api/v1/jobs/" + job_id + "/events");
    if (streams[i].fd < 0) return 2;
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(poller, EPOLL_CTL_ADD, streams[i].fd, &interest);
  }
  using Clock = std::chrono::system_clock;
  long rss_connected = -1;
  int open = readers;
  std::vector<epoll_event> ready(static_cast<std::size_t>(readers));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    const int count = ::epoll_wait(poller, ready.data(), readers, 1000);
    if (count <= 0) continue;
    if (rss_connected < 0) rss_connected = testing_support::resident_kib(server.process->pid());
    for (int k = 0; k < count; ++k) {
      Reader& stream = streams[ready[k].data.u32];
      char chunk[16384];
      const ssize_t n = ::recv(stream.fd, chunk, sizeof chunk, 0);
      const auto now = Clock::now();
      if (n <= 0) {
        ::epoll_ctl(poller, EPOLL_CTL_DEL, stream.fd, nullptr);
        ::close(stream.fd);
        stream.fd = -1;
        --open;
        continue;
      }
      stream.bytes.append(chunk, static_cast<std::size_t>(n));
      stream.arrivals.emplace_back(stream.bytes.size(), now);
    }
  }
  ::close(poller);

  // Each live event's append time and its arrival at each reader: the time
  // of the read that completed its frame.
  std::vector<double> delays_ms;
  std::vector<Clock::time_point> appended(events), first_arrival(events, Clock::time_point::max()),
      last_arrival(events, Clock::time_point::min());
  std::vector<int> live_events(readers, 0);
  // The closing event, which ends each reader's stream.
  Clock::time_point closing_appended{}, closing_first = Clock::time_point::max(),
                                        closing_last = Clock::time_point::min();
  int closed_readers = 0;
  for (int i = 0; i < readers; ++i) {
    const Reader& stream = streams[i];
    std::size_t start = 0;
    auto arrival = stream.arrivals.begin();
    while ((start = stream.bytes.find("data: ", start)) != std::string::npos) {
      const auto end = stream.bytes.find("\n\n", start);
      if (end == std::string::npos) break;
      const std::string frame = stream.bytes.substr(start + 6, end - start - 6);
      start = end + 2;
      while (arrival != stream.arrivals.end() && arrival->first < start)
        ++arrival;
      if (arrival == stream.arrivals.end()) break;
      const std::string type = member(frame, "type");
      if (type == "done" || type == "error") {
        closing_appended = parse_timestamp(member(frame, "timestamp"));
        closing_first = std::min(closing_first, arrival->second);
        closing_last = std::max(closing_last, arrival->second);
        ++closed_readers;
      }
      if (type == "log" && live_events[i] < events) {
        const int index = live_events[i]++;
        const auto now = arrival->second;
        appended[index] = parse_timestamp(member(frame, "timestamp"));
        first_arrival[index] = std::min(first_arrival[index], now);
        last_arrival[index] = std::max(last_arrival[index], now);
        delays_ms.push_back(std::chrono::duration<double, std::milli>(now - appended[index]).count());
      }
    }
  }
  const int complete = static_cast<int>(std::count(live_events.begin(), live_events.end(), events));
  std::printf("readers %d, events %d, readers that received every event: %d\n", readers, events, complete);
  std::printf("append-to-delivery delay: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
              percentile(delays_ms, 0.5), percentile(delays_ms, 0.99), percentile(delays_ms, 1.0));
  std::vector<double> spreads_ms;
  for (int i = 0; i < events; ++i)
    if (last_arrival[i] >= first_arrival[i])
      spreads_ms.push_back(
          std::chrono::duration<double, std::milli>(last_arrival[i] - first_arrival[i]).count());
  if (!spreads_ms.empty()) {
    const auto last = static_cast<std::size_t>(events - 1);
    const double last_spread = spreads_ms.back();
    const double last_delay =
        std::chrono::duration<double, std::milli>(last_arrival[last] - appended[last]).count();
    std::printf(
        "last event: spread of its arrival %.2f ms, append to the last reader %.2f ms; "
        "spread over all events: median %.2f ms, max %.2f ms\n",
        last_spread, last_delay, percentile(spreads_ms, 0.5), percentile(spreads_ms, 1.0));
  }
  if (closed_readers > 0)
    std::printf(
        "closing event (%d readers): spread of its arrival %.2f ms, from the event to the last reader %.2f "
        "ms\n",
        closed_readers, std::chrono::duration<double, std::milli>(closing_last - closing_first).count(),
        std::chrono::duration<double, std::milli>(closing_last - closing_appended).count());
  std::printf("server memory: %.1f MiB idle, %.1f KiB per connected reader\n",
              static_cast<double>(rss_before) / 1024.0,
              static_cast<double>(rss_connected - rss_before) / readers);
  return complete == readers ? 0 : 1;
}
