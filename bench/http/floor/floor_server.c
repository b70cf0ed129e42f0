/* The floor of the HTTP benchmarks: a one-thread epoll server in plain C that
 * answers the benchmarked requests with the service's own bytes and does
 * nothing else (no logging, no settings, no routing beyond a string
 * compare). What the service costs beyond it is the service's own work.
 *
 *   GET  /api/v1/health            the service's answer for the throughput
 *                                  script's .env, fixed bytes
 *   POST /api/v1/test/jobs         a job that logs `lines` after
 *                                  `start_delay_ms`, `delay_ms` apart
 *   GET  /api/v1/jobs/{id}/events  its events as a chunked event stream: one
 *                                  send per reader and frame, the closing
 *                                  frame with the body's end, the closes
 *                                  after the burst
 *   anything else                  404
 *
 * With FLOOR_STREAM_WATCH=1 a stream's socket stays in the epoll set with
 * the events an Asio server keeps for a pending read (edge-triggered
 * EPOLLIN|EPOLLPRI|EPOLLERR|EPOLLHUP), to measure what that registration
 * costs a fan-out; otherwise it leaves the set.
 *
 * Reads QUAVIX_API_PORT (0: any free port) and prints the service's
 * "listening on" line, so the benchmarks start it as they start the service:
 *   bench/http/throughput.sh build 10 health build/bench/http/floor_server
 *   build/bench/http/bench_sse_fanout 1000 20 build/bench/http/floor_server
 * Requests are expected whole in one read (the benchmarks' are). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { MAX_FDS = 65536, MAX_LINES = 1000 };

static const char HEALTH[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 338\r\n\r\n"
    "{\"status\":\"ok\",\"openai_key_set\":true,\"response_provider\":\"openai\",\"classifier_key_set\":true,"
    "\"response_key_set\":true,\"anthropic_response_key_set\":false,\"compat_key_set\":false,"
    "\"llm_provider\":\"openai\",\"llm_models_by_role\":{\"classifier\":\"\",\"semantic\":\"\","
    "\"editor\":\"\",\"planner_track_chain\":\"\",\"planner_multi_clip\":\"\",\"operator\":\"\","
    "\"cowork\":\"\"}}";
static const char NOT_FOUND[] =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 22\r\n\r\n"
    "{\"detail\":\"Not Found\"}";
static const char STREAM_HEADER[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
    "Connection: keep-alive\r\nX-Accel-Buffering: no\r\nTransfer-Encoding: chunked\r\n\r\n";
static const char JOB_ID[] = "00000000-0000-4000-8000-000000000000";

/* The one job: its frames so far ("data: {...}\n\n"), and its readers. */
static char* frames[MAX_LINES + 3];
static int frame_count, job_done;
static int readers[MAX_FDS], reader_count;
static char lines[MAX_LINES][64];
static int line_count, lines_sent;
static long delay_ms, start_delay_ms;
static int timer = -1, poller;
static int stream_watch;        /* FLOOR_STREAM_WATCH: streams stay registered */
static char streaming[MAX_FDS]; /* the socket carries an event stream */

static int answer(int fd, const char* bytes, size_t size) {
  return send(fd, bytes, size, MSG_NOSIGNAL) < 0 ? -1 : 0;
}

/* One frame as its chunk, with the body's end after the closing one, in one send. */
static void send_frame(int fd, const char* frame, int last) {
  char size_line[24];
  const int size_length = snprintf(size_line, sizeof size_line, "%zx\r\n", strlen(frame));
  struct iovec parts[4] = {{size_line, (size_t)size_length},
                           {(void*)frame, strlen(frame)},
                           {"\r\n", 2},
                           {"0\r\n\r\n", last ? 5u : 0u}};
  struct msghdr message = {.msg_iov = parts, .msg_iovlen = 4};
  sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

static void stamp(char* out, size_t size) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char seconds[24];
  strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(out, size, "%s.%06ld+00:00", seconds, now.tv_nsec / 1000);
}

/* Appends an event and sends it to every reader; the closes come after the burst. */
static void append(const char* type, const char* field, const char* value) {
  char when[80], *frame = malloc(256);
  stamp(when, sizeof when);
  snprintf(frame, 256, "data: {\"type\": \"%s\", \"timestamp\": \"%s\", \"%s\": %s}\n\n", type, when, field,
           value);
  frames[frame_count++] = frame;
  const int last = strcmp(type, "done") == 0;
  for (int i = 0; i < reader_count; ++i)
    send_frame(readers[i], frame, last);
  if (!last) return;
  job_done = 1;
  for (int i = 0; i < reader_count; ++i) {
    streaming[readers[i]] = 0;
    close(readers[i]);
  }
  reader_count = 0;
}

static void arm(long ms) {
  struct itimerspec when = {.it_value = {ms / 1000, (ms % 1000) * 1000000L + 1}};
  timerfd_settime(timer, 0, &when, NULL);
}

static void on_timer(void) {
  unsigned long long expirations;
  if (read(timer, &expirations, sizeof expirations) < 0) return;
  if (lines_sent < line_count) {
    char quoted[80];
    snprintf(quoted, sizeof quoted, "\"%s\"", lines[lines_sent++]);
    append("log", "message", quoted);
    arm(delay_ms);
  } else {
    append("done", "result", "{}");
  }
}

static long number_after(const char* body, const char* key, long fallback) {
  const char* at = strstr(body, key);
  return at ? strtol(at + strlen(key), NULL, 10) : fallback;
}

static void create_job(int fd, const char* body) {
  line_count = lines_sent = frame_count = job_done = 0;
  const char* list = strstr(body, "\"lines\"");
  const char* end = list ? strchr(list, ']') : NULL;
  for (const char* at = list ? strchr(list, '[') : NULL; at && end && line_count < MAX_LINES;) {
    const char* open = strchr(at, '"');
    if (!open || open > end) break;
    const char* close_quote = strchr(open + 1, '"');
    snprintf(lines[line_count++], sizeof lines[0], "%.*s", (int)(close_quote - open - 1), open + 1);
    at = close_quote + 1;
  }
  delay_ms = number_after(body, "\"delay_ms\":", 0);
  start_delay_ms = number_after(body, "\"start_delay_ms\":", 0);
  append("status", "message", "\"queued\"");
  append("status", "message", "\"running\"");
  arm(start_delay_ms);
  char reply[256];
  const int body_length = snprintf(NULL, 0, "{\"job_id\":\"%s\"}", JOB_ID);
  const int size = snprintf(reply, sizeof reply,
                            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                            "{\"job_id\":\"%s\"}",
                            body_length, JOB_ID);
  answer(fd, reply, (size_t)size);
}

static void follow_job(int fd) {
  answer(fd, STREAM_HEADER, sizeof STREAM_HEADER - 1);
  for (int i = 0; i < frame_count; ++i)
    send_frame(fd, frames[i], job_done && i == frame_count - 1);
  if (job_done) {
    streaming[fd] = 0;
    close(fd);
    return;
  }
  readers[reader_count++] = fd;
}

/* Returns 0 to keep the connection, 1 when it was handed on or closed. */
static int on_request(int fd, char* request) {
  char* body = strstr(request, "\r\n\r\n");
  body = body ? body + 4 : request + strlen(request);
  if (strncmp(request, "GET /api/v1/health ", 19) == 0) return answer(fd, HEALTH, sizeof HEALTH - 1) ? 1 : 0;
  if (strncmp(request, "POST /api/v1/test/jobs ", 23) == 0) {
    create_job(fd, body);
    return 0;
  }
  if (strncmp(request, "GET /api/v1/jobs/", 17) == 0 && strstr(request, "/events ")) {
    if (stream_watch) {
      struct epoll_event watched = {.events = EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP | EPOLLET,
                                    .data.fd = fd};
      epoll_ctl(poller, EPOLL_CTL_MOD, fd, &watched);
      streaming[fd] = 1;
    } else {
      epoll_ctl(poller, EPOLL_CTL_DEL, fd, NULL);
    }
    follow_job(fd);
    return 1;
  }
  return answer(fd, NOT_FOUND, sizeof NOT_FOUND - 1) ? 1 : 0;
}

int main(void) {
  const char* port_text = getenv("QUAVIX_API_PORT");
  const char* watch_text = getenv("FLOOR_STREAM_WATCH");
  stream_watch = watch_text && strcmp(watch_text, "1") == 0;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  struct sockaddr_in address = {.sin_family = AF_INET,
                                .sin_port = htons((uint16_t)(port_text ? atoi(port_text) : 8765)),
                                .sin_addr = {htonl(INADDR_LOOPBACK)}};
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 4096) != 0) {
    perror("floor_server");
    return 1;
  }
  socklen_t length = sizeof address;
  getsockname(listener, (struct sockaddr*)&address, &length);
  printf("[backend] INFO: listening on http://127.0.0.1:%d\n", ntohs(address.sin_port));
  fflush(stdout);

  poller = epoll_create1(0);
  timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
  struct epoll_event interest = {.events = EPOLLIN, .data.fd = listener};
  epoll_ctl(poller, EPOLL_CTL_ADD, listener, &interest);
  interest.data.fd = timer;
  epoll_ctl(poller, EPOLL_CTL_ADD, timer, &interest);
  static struct epoll_event ready[1024];
  static char buffer[65536];
  for (;;) {
    const int count = epoll_wait(poller, ready, 1024, -1);
    for (int k = 0; k < count; ++k) {
      const int fd = ready[k].data.fd;
      if (fd == timer) {
        on_timer();
      } else if (fd == listener) {
        int client;
        while ((client = accept4(listener, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
          struct epoll_event wanted = {.events = EPOLLIN, .data.fd = client};
          epoll_ctl(poller, EPOLL_CTL_ADD, client, &wanted);
        }
      } else if (streaming[fd]) {
        /* A stream's reader sent bytes or left: what a pending read sees. */
        if (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) < 0 && errno != EAGAIN) continue;
      } else {
        const ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
        if (n <= 0) {
          if (n < 0 && errno == EAGAIN) continue;
          close(fd);
          continue;
        }
        buffer[n] = '\0';
        /* Pipelined requests: each one that begins in the buffer is answered. */
        for (char* request = buffer; request && *request;) {
          char* next = strstr(request, "\r\n\r\n");
          if (next && strncmp(request, "POST", 4) != 0)
            next += 4;
          else
            next = NULL;
          if (next) next[-1] = '\0';
          if (on_request(fd, request)) break;
          request = next;
        }
      }
    }
  }
}
