#include "app/service.hpp"

#include "app/runtime_objects.hpp"
#include "app/service_routes.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"
#include "http/server.hpp"
#include "jobs/job_runner.hpp"

namespace app {

std::optional<unsigned short> parse_port(const std::string& text) {
  const std::string trimmed = core::trim(text);
  if (trimmed.empty() || trimmed.size() > 6) return std::nullopt;
  std::size_t i = trimmed[0] == '+' ? 1 : 0;
  if (i >= trimmed.size()) return std::nullopt;
  long value = 0;
  for (; i < trimmed.size(); ++i) {
    if (trimmed[i] < '0' || trimmed[i] > '9') return std::nullopt;
    value = value * 10 + (trimmed[i] - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

int run_service(std::function<void(http::Router&)> extra_routes) {
  core::configure_backend_logging();
  const std::string port_text = core::env_or("QUAVIX_API_PORT", "8765");
  const auto port = parse_port(port_text);
  if (!port) {
    core::log_error("QUAVIX_API_PORT must be an integer port number, got {}", core::py_repr(port_text));
    return 2;
  }
  http::ServerConfig config;
  config.host = core::env_or("QUAVIX_API_HOST", "127.0.0.1");
  config.port = *port;

  http::Router router;
  mount_service_routes(router);
  if (extra_routes) extra_routes(router);

  try {
    http::Server server(config, router, {startup_event, shutdown_event});
    jobs::set_job_executors(server.loop_executor(), server.worker_executor());
    // Event streams that poll (the watch stream) time their waits on the loop.
    server.context().set("loop_executor",
                         std::make_shared<boost::asio::any_io_executor>(server.loop_executor()));
    server.run();
  } catch (...) {
    core::log_record(core::LogLevel::critical, "backend failed to start", std::current_exception());
    return 1;
  }
  core::log_info("backend stopped");
  return 0;
}

}  // namespace app
