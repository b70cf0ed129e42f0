#include "app/service.hpp"

#include <fmt/ranges.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/runtime_objects.hpp"
#include "app/service_routes.hpp"
#include "core/cancel.hpp"
#include "core/data_dirs.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"
#include "demo/replay.hpp"
#include "demo/settings.hpp"
#include "http/auth.hpp"
#include "http/server.hpp"
#include "llm/providers.hpp"
#include "llm/settings.hpp"
#include "llm/telemetry.hpp"
#include "net/http_client.hpp"

namespace app {

std::optional<unsigned short> parse_port(const std::string& text) {
  const auto value = core::parse_whole_number(text);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<unsigned short>(*value);
}

std::optional<core::LogLevel> parse_log_level(const std::string& text) {
  const std::string name = core::normalized(text);
  for (core::LogLevel level : {core::LogLevel::debug, core::LogLevel::info, core::LogLevel::warning,
                               core::LogLevel::error, core::LogLevel::critical})
    if (name == core::lower(core::level_name(level))) return level;
  return std::nullopt;
}

std::string resolve_bind_host(const std::string& text) {
  std::string host = core::trim(text);
  if (host.empty()) return "127.0.0.1";
  const std::string name = core::lower(host);
  if (name == "localhost" || name == "localhost.") return "127.0.0.1";
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  const auto literal = boost::asio::ip::make_address(host, error);
  if (!error) return literal.to_string();
  boost::asio::io_context context;
  boost::asio::ip::tcp::resolver resolver(context);
  const auto results = resolver.resolve(host, "", error);
  if (error || results.empty())
    throw std::runtime_error(
        fmt::format("QUAVIX_API_HOST {} is neither an address nor a host name that resolves ({}); "
                    "set it to an address of this computer (default 127.0.0.1)",
                    core::text_literal(text), error ? error.message() : "no address"));
  for (const auto& entry : results)
    if (entry.endpoint().address().is_v4()) return entry.endpoint().address().to_string();
  return results.begin()->endpoint().address().to_string();
}

std::optional<std::string> open_bind_warning(const std::string& address, const std::string& token) {
  if (!token.empty() || http::is_loopback_host(address)) return std::nullopt;
  return fmt::format(
      "QUAVIX_API_HOST {} is reachable from the network and no token is set: anyone who can reach this "
      "computer can use the service; set QUAVIX_API_TOKEN to a secret to require it (clients then send "
      "\"Authorization: Bearer <secret>\")",
      address);
}

std::optional<std::string> listen_failure_advice(const std::string& host, unsigned short port,
                                                 int error_number) {
  switch (error_number) {
    case EADDRINUSE:
      return fmt::format(
          "cannot listen on {}:{}: the port is already in use (is another quavix-backend running?); "
          "stop that process or set QUAVIX_API_PORT=0 to let the system pick a free port",
          host, port);
    case EADDRNOTAVAIL:
      return fmt::format(
          "cannot listen on {}:{}: {} is not an address of this computer; set QUAVIX_API_HOST to one "
          "(default 127.0.0.1)",
          host, port, host);
    case EACCES:
      if (port == 0 || port >= 1024) return std::nullopt;
      return fmt::format(
          "cannot listen on {}:{}: ports below 1024 need privileges; set QUAVIX_API_PORT to a port above "
          "1023, or 0 to let the system pick a free one",
          host, port);
    default:
      return std::nullopt;
  }
}

namespace {

// Configures logging at QUAVIX_LOG_LEVEL (default INFO); a value that is no
// level name is logged and INFO is used.
void configure_logging_from_environment() {
  const std::string text = core::env_trimmed("QUAVIX_LOG_LEVEL");
  const std::optional<core::LogLevel> level = text.empty() ? core::LogLevel::info : parse_log_level(text);
  core::configure_backend_logging(level.value_or(core::LogLevel::info));
  if (!level)
    core::log_warning("QUAVIX_LOG_LEVEL must be DEBUG, INFO, WARNING, ERROR or CRITICAL, got {}; using INFO",
                      core::text_literal(text));
}

// Returns what to log instead of the bare failure when it is the listener's
// system error that listen_failure_advice explains.
std::optional<std::string> listen_advice(std::exception_ptr failure, const http::ServerConfig& config) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    const auto& category = error.code().category();
    if (category == boost::system::system_category() || category == boost::system::generic_category())
      return listen_failure_advice(config.host, config.port, error.code().value());
  } catch (...) {
  }
  return std::nullopt;
}

// Returns a positive count from the environment variable, or nothing (unset,
// or not a positive whole number: logged).
std::optional<std::size_t> count_setting(const char* name) {
  const std::string text = core::env_trimmed(name);
  if (text.empty()) return std::nullopt;
  if (auto value = core::parse_whole_number(text); value && *value > 0)
    return static_cast<std::size_t>(*value);
  core::log_warning("{} must be a positive integer, got {}; using the default", name,
                    core::text_literal(text));
  return std::nullopt;
}

// Loads the demo cache and hands its hooks to the three jobs that replay.
void install_demo_hooks(Services& services) {
  const std::filesystem::path directory = demo::DemoCache::default_directory();
  services.demo_hooks =
      demo::make_demo_hooks(std::make_shared<demo::DemoCache>(directory),
                            std::make_shared<demo::TakeJournal>(directory), demo::demo_cache_enabled());
}

// Names, once at start, the keys the selected provider lacks and the .env file
// that is read for them, so that a first run without keys says what to set
// before a request fails. Never logs a key. An unknown provider name is named
// with the valid ones.
void warn_about_missing_keys() {
  std::vector<std::string> missing;
  std::string provider_text;
  try {
    const llm::LlmProvider provider = llm::resolve_provider();
    if (llm::is_proxy_mode()) return;
    provider_text = llm::provider_name(provider);
    if (llm::uses_bedrock_transport(provider)) {
      if (llm::detail::resolve_bedrock_token().empty()) missing.emplace_back("AWS_BEARER_TOKEN_BEDROCK");
    } else if (llm::uses_anthropic_api(provider)) {
      if (llm::detail::resolve_anthropic_response_key().empty()) missing.emplace_back("ANTHROPIC_API_KEY");
    } else {
      if (llm::detail::resolve_classifier_key().empty()) missing.emplace_back("OPENAI_CLASSIFIER_KEY");
      if (llm::detail::resolve_response_key().empty()) missing.emplace_back("OPENAI_RESPONSE_KEY");
      if (!missing.empty()) missing.back() += " (OPENAI_API_KEY serves both)";
    }
  } catch (const llm::UnknownLlmProviderError& error) {
    core::log_warning("{} Every AI request fails until it names one of them.", error.what());
    return;
  }
  if (missing.empty()) return;
  // Without the response key no model call can answer; without only the
  // classifier key, requests still run and their intent defaults to an edit.
  const bool classifier_only = missing.size() == 1 && missing.front().starts_with("OPENAI_CLASSIFIER_KEY");
  core::log_warning("provider {} has no {}: set it in the environment or in {}; until then {}", provider_text,
                    fmt::join(missing, " and no "), llm::dotenv_path().string(),
                    classifier_only ? "every request is taken as an edit (no intent classifier)"
                                    : "only demo-cache replays answer AI requests");
}

using Clock = std::chrono::steady_clock;

// From the signal to the exit: work in flight gets SHUTDOWN_WORK_GRACE to end
// (aborted transfers end within about a second), the telemetry rows get what
// is left of SHUTDOWN_BUDGET; the process is gone within 3 s of the signal
// whatever was in flight.
constexpr auto SHUTDOWN_WORK_GRACE = std::chrono::milliseconds(1500);
constexpr auto SHUTDOWN_BUDGET = std::chrono::milliseconds(2200);

}  // namespace

int run_service(std::function<void(http::Router&, Services&)> extra_routes) {
  configure_logging_from_environment();
  const std::string port_text = core::env_or("QUAVIX_API_PORT", "8765");
  const auto port = parse_port(port_text);
  if (!port) {
    core::log_error("QUAVIX_API_PORT must be an integer port number, got {}", core::text_literal(port_text));
    return 2;
  }
  http::ServerConfig config;
  try {
    config.host = resolve_bind_host(core::env_or("QUAVIX_API_HOST", ""));
  } catch (const std::runtime_error& error) {
    core::log_error("{}", error.what());
    return 2;
  }
  if (const auto warning = open_bind_warning(config.host, http::expected_token()))
    core::log_warning("{}", *warning);
  config.port = *port;
  // Nothing the service writes can go where it cannot write: say so now, with
  // the setting that moves it, rather than after a request paid for its calls.
  if (const std::vector<std::string> problems = core::data_dir_problems(); !problems.empty()) {
    for (const std::string& problem : problems)
      core::log_record(core::LogLevel::critical, problem);
    return 2;
  }
  config.allowed_origins = core::env_trimmed("QUAVIX_ALLOWED_ORIGINS");
  config.limits.max_connections = count_setting("QUAVIX_MAX_CONNECTIONS");
  config.limits.body_bytes_in_flight = count_setting("QUAVIX_MAX_BODY_BYTES_IN_FLIGHT");

  // Outlives the server and everything that logs; its thread starts once
  // the port is open (the start-up lines are flushed as they are written).
  std::optional<core::LogFlusher> log_flusher;
  Clock::time_point shutdown_started{};
  try {
    http::Router router;
    http::Server server(config, router);
    // Declared after the server: the pools are joined before these go away,
    // so no work outlives them.
    Services services(server.executors());
    install_demo_hooks(services);
    mount_service_routes(router, services);
    if (extra_routes) extra_routes(router, services);
    server.run({[&services, &log_flusher] {
                  log_flusher.emplace();
                  warn_about_missing_keys();
                  startup_event(services.runtime);
                },
                [&services, &shutdown_started] {
                  shutdown_started = Clock::now();
                  // Model calls and uploads in flight end now, and loops over
                  // clips stop at their next check, so the pools can be joined.
                  net::abort_transfers();
                  core::request_stop_everywhere();
                  shutdown_event(services.runtime);
                }});
    if (shutdown_started == Clock::time_point{}) shutdown_started = Clock::now();
    if (!server.join_pools(shutdown_started + SHUTDOWN_WORK_GRACE)) {
      // Something blocks past every check (a stuck disk, a parse between two
      // checks): leave without it. Files are replaced whole or not at all, so
      // nothing half-written stays behind.
      services.telemetry.stop(shutdown_started + SHUTDOWN_BUDGET);
      core::log_warning("work still running at the shut-down deadline; exiting without it");
      std::fflush(nullptr);
      std::_Exit(0);
    }
    // Model-call rows still queued are written until the deadline; the rest are counted.
    services.telemetry.stop(shutdown_started + SHUTDOWN_BUDGET);
  } catch (...) {
    if (const auto advice = listen_advice(std::current_exception(), config))
      core::log_record(core::LogLevel::critical, *advice);
    else
      core::log_record(core::LogLevel::critical, "backend failed to start", std::current_exception());
    return 1;
  }
  core::log_info("backend stopped");
  return 0;
}

}  // namespace app
