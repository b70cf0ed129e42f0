// Time to serve a well-behaved client while hostile ones hold the service:
// SLOW connections that send their request header one line a second, and
// four that announce a 32 MiB body and send none of it. Closed hostile
// connections are opened again at once, so the pressure lasts. Each round
// sends a GET without a body and a POST with a small one, each retried on
// a fresh connection until it is answered with anything but 503.
// Usage: bench_slow_clients [slow connections] [rounds] [binary]
// (binary: another build kept for comparison). Loopback only; it stops after
// the rounds, or after 100 s whatever happens.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ANNOUNCERS = 4;
constexpr auto BOUND = std::chrono::seconds(100);
constexpr auto ATTEMPT_PAUSE = std::chrono::milliseconds(20);

// Connects (at once, on loopback), then makes the socket non-blocking.
int open_connection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// One hostile connection: what it sends first, and, for a slow one, a line a second after.
struct Hostile {
  int fd = -1;
  bool slow = true;
  int lines = 0;
};

std::string opening(const Hostile& hostile) {
  if (hostile.slow) return "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  return "POST /api/v1/audio/transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 33554432\r\n\r\n";
}

void send_text(int fd, const std::string& text) {
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Keeps every hostile connection open (opening a closed one again) until `stop`.
void hold(int port, int slow, const std::atomic<bool>& stop, std::atomic<long>& reopened) {
  std::vector<Hostile> hostiles(static_cast<std::size_t>(slow + ANNOUNCERS));
  for (std::size_t i = 0; i < hostiles.size(); ++i)
    hostiles[i].slow = i < static_cast<std::size_t>(slow);
  auto next_line = Clock::now();
  std::vector<pollfd> polled;
  while (!stop) {
    for (auto& hostile : hostiles) {
      if (hostile.fd >= 0) continue;
      hostile.fd = open_connection(port);
      hostile.lines = 0;
      if (hostile.fd >= 0) send_text(hostile.fd, opening(hostile));
      ++reopened;
    }
    if (Clock::now() >= next_line) {
      next_line += std::chrono::seconds(1);
      for (auto& hostile : hostiles) {
        if (hostile.slow && hostile.fd >= 0)
          send_text(hostile.fd, "X-Line-" + std::to_string(hostile.lines++) + ": slow\r\n");
      }
    }
    polled.clear();
    for (const auto& hostile : hostiles)
      polled.push_back({hostile.fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char scratch[4096];
      const ssize_t got = ::recv(hostiles[i].fd, scratch, sizeof scratch, 0);
      if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;  // closed next
      ::close(hostiles[i].fd);
      hostiles[i].fd = -1;
    }
  }
  for (const auto& hostile : hostiles)
    if (hostile.fd >= 0) ::close(hostile.fd);
}

// Sends the request on fresh connections until it is answered with anything
// but 503; returns the seconds that took and the attempts (0 s: never, within `until`).
std::pair<double, int> serve_time(int port, const std::string& method, const std::string& body,
                                  Clock::time_point until) {
  const auto started = Clock::now();
  int attempts = 0;
  while (Clock::now() < until) {
    ++attempts;
    try {
      testing_support::HttpConnection connection(port);
      auto response =
          connection.request(method, method == "GET" ? "/api/v1/health" : "/api/v1/audio/transcribe",
                             {{"Connection", "close"}}, body);
      if (response.status != 0 && response.status != 503)
        return {std::chrono::duration<double>(Clock::now() - started).count(), attempts};
    } catch (const std::exception&) {
      // refused or closed before an answer: try again
    }
    std::this_thread::sleep_for(ATTEMPT_PAUSE);
  }
  return {0.0, attempts};
}

}  // namespace

int main(int argc, char** argv) {
  const int slow = argc > 1 ? std::atoi(argv[1]) : 1100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string binary = argc > 3 ? argv[3] : BACKEND_BINARY;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  const auto bound = Clock::now() + BOUND;
  auto server = testing_support::start_server(
      binary, {{"QUAVIX_API_TOKEN", ""}, {"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"}});
  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  std::thread holder(hold, server.port, slow, std::cref(stop), std::ref(reopened));
  // Lets the service take every hostile connection before the first round.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::vector<double> get_times;
  std::vector<double> post_times;
  int unanswered = 0;
  for (int round = 0; round < rounds && Clock::now() < bound; ++round) {
    auto [get_s, get_attempts] = serve_time(server.port, "GET", "", bound);
    auto [post_s, post_attempts] = serve_time(server.port, "POST", R"({"file_path": 7})", bound);
    std::printf(
        "round %d: GET served after %.3f s (%d attempts), POST with a body after %.3f s (%d attempts)\n",
        round + 1, get_s, get_attempts, post_s, post_attempts);
    std::fflush(stdout);
    if (get_s == 0.0 || post_s == 0.0) ++unanswered;
    get_times.push_back(get_s);
    post_times.push_back(post_s);
  }
  stop = true;
  holder.join();
  std::sort(get_times.begin(), get_times.end());
  std::sort(post_times.begin(), post_times.end());
  if (get_times.empty()) return 1;
  std::printf("%d slow-header and %d idle 32 MiB-body connections held (%ld opened in all); %zu rounds:\n",
              slow, ANNOUNCERS, reopened.load(), get_times.size());
  std::printf("  GET: median %.3f s, worst %.3f s\n", get_times[get_times.size() / 2], get_times.back());
  std::printf("  POST with a body: median %.3f s, worst %.3f s\n", post_times[post_times.size() / 2],
              post_times.back());
  if (unanswered > 0) std::printf("  %d rounds not served within the bound (0 s above)\n", unanswered);
  return 0;
}
