// The start-up and shut-down steps of the service: they create, start and
// stop the long-lived runtime objects kept in the application context.
#pragma once

#include "http/app_context.hpp"

namespace app {

// Runs once on the event loop before the first request is served.
void startup_event(http::AppContext& context);

// Runs once on the event loop when the server stops serving.
void shutdown_event(http::AppContext& context);

}  // namespace app
