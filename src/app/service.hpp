// The service entry: logging, settings from the environment, the HTTP
// application with every route group and the runtime start-up/shut-down.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/services.hpp"
#include "http/router.hpp"

namespace app {

inline constexpr const char* SERVICE_NAME = "Quavix AI Backend";
inline constexpr const char* SERVICE_VERSION = "1.0.0";

// Parses QUAVIX_API_PORT's value: a decimal integer from 0 to 65535 (blanks
// around it allowed); nothing otherwise.
std::optional<unsigned short> parse_port(const std::string& text);

// Runs quavix-backend until SIGINT/SIGTERM; returns the process exit status.
// `extra_routes` lets test-only servers mount routes of their own.
int run_service(std::function<void(http::Router&, Services&)> extra_routes = nullptr);

}  // namespace app
