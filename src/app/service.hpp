// The service entry: logging, settings from the environment, the HTTP
// application with every route group and the runtime start-up/shut-down.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/services.hpp"
#include "core/logging.hpp"
#include "http/router.hpp"

namespace app {

// The service's name; its version is the project's (cli::project_version).
inline constexpr const char* SERVICE_NAME = "Quavix AI Backend";

// Parses QUAVIX_API_PORT's value: a decimal integer from 0 to 65535 (blanks
// around it allowed); nothing otherwise.
std::optional<unsigned short> parse_port(const std::string& text);

// Reads QUAVIX_LOG_LEVEL's value: DEBUG, INFO, WARNING, ERROR or CRITICAL,
// trimmed, in any letter case; nothing for anything else.
std::optional<core::LogLevel> parse_log_level(const std::string& text);

// Returns the address to bind for QUAVIX_API_HOST's value `text` (trimmed):
// empty is the default 127.0.0.1, "localhost" the loopback address 127.0.0.1,
// an address literal itself (IPv6 with or without brackets), and any other
// host name the first address it resolves to, IPv4 before IPv6. Throws
// std::runtime_error naming the value when a name does not resolve.
std::string resolve_bind_host(const std::string& text);

// Returns the start-up warning for a service bound to `address` without a
// token, or nothing when the address is a loopback one or a token is set.
std::optional<std::string> open_bind_warning(const std::string& address, const std::string& token);

// Returns what to log when the listener cannot be opened on `host`:`port`
// with the system error `error_number` (a port in use, an address of another
// computer, a port below 1024 that needs privileges), or nothing for other
// errors.
std::optional<std::string> listen_failure_advice(const std::string& host, unsigned short port,
                                                 int error_number);

// Runs quavix-backend until SIGINT/SIGTERM; returns the process exit status.
// `extra_routes` lets test-only servers mount routes of their own.
int run_service(std::function<void(http::Router&, Services&)> extra_routes = nullptr);

}  // namespace app
