// The HTTP server: one event-loop thread that runs every handler, session and
// the job registry; a worker pool for blocking work; graceful stop on SIGINT
// or SIGTERM. Sessions read with header/body limits and time-outs; event
// streams have no read time-out, and a client that goes away is noticed at
// once by a pending read on the socket. An event stream is chunked, or, to an
// HTTP/1.0 client, ends with the connection. The Host and Origin checks of
// http/auth.hpp run before anything else; QUAVIX_ALLOWED_ORIGINS is read at
// start, and so are QUAVIX_HEADER_TIMEOUT and QUAVIX_BODY_IDLE_TIMEOUT
// (seconds), which, when set, replace those two time-outs of Limits. The
// open-file limit is raised to its hard limit at start, and a failing accept
// (no descriptors left) is logged once and retried on a timer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/executors.hpp"
#include "http/router.hpp"

namespace http {

struct Limits {
  std::size_t body_bytes = 32 * 1024 * 1024;  // larger bodies: 413
  std::size_t header_bytes = 16 * 1024;       // larger headers: 431
  // A whole request header, from the accept (a new connection) or from its
  // first byte (a kept-alive one); then the connection is closed.
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::seconds idle_timeout{60};  // a kept-alive connection's wait for its next request
  // Each stretch of a body without a byte received, and the whole body.
  std::chrono::milliseconds body_idle_timeout{10000};
  std::chrono::seconds body_timeout{60};
  std::chrono::seconds write_timeout{30};  // one response, or one event-stream frame
  // Open connections served at once. At the cap, the connection that has
  // waited longest for a request header is closed to make room; when every
  // one is busy with a request, a new connection is answered 503 and closed.
  // Unset: 1,000 or the open-file limit less a reserve for the service's own
  // files, whichever is smaller.
  std::optional<std::size_t> max_connections;
  // Request body bytes held at once across all connections (received and not
  // yet answered), counted as they arrive; a body that would go beyond is
  // answered 503. Unset: 128 MiB.
  std::optional<std::size_t> body_bytes_in_flight;
};

struct ServerConfig {
  std::string host = "127.0.0.1";
  unsigned short port = 8765;
  Limits limits;
  // Browser origins allowed besides the local ones: comma-separated, "*" for any.
  std::string allowed_origins;
  // Threads of each lane (see core::Executors): short blocking handlers, job
  // bodies, and model calls a client waits for.
  std::size_t worker_threads = 8;
  std::size_t job_threads = 8;
  std::size_t call_threads = 4;
};

// The start-up and shut-down steps; both run on the event loop, once each.
struct Lifecycle {
  std::function<void()> startup;
  std::function<void()> shutdown;
};

class Server {
 public:
  Server(ServerConfig config, const Router& router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the start-up step, binds, logs "listening on http://HOST:PORT" and
  // serves until stop() or a signal; then runs the shut-down step. Returns
  // once the loop has stopped; the pools' running work is waited for by
  // join_pools() (or the destructor). A failure of the start-up step or of
  // binding propagates.
  void run(Lifecycle lifecycle = {});
  // Drops the pools' queued work and waits until `deadline` for the running
  // work to end. Returns false when work was still running at the deadline
  // (the pools then stay alive; the caller decides what to do).
  bool join_pools(std::chrono::steady_clock::time_point deadline);
  // Asks the server to stop; safe from any thread.
  void stop();

  // Posts to this server's event loop and worker pool; valid while it lives.
  core::Executors executors();

  struct State;  // opaque: the loop, the pool, the acceptor and the sessions

 private:
  std::unique_ptr<State> state_;
};

}  // namespace http
