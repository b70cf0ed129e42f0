// The start-up and shut-down steps of the service: they start and stop the
// long-lived runtime objects, which the services created before any route
// was mounted.
#pragma once

#include "app/services.hpp"

namespace app {

// Runs once on the event loop before the first request is served.
void startup_event(RuntimeObjects& objects);

// Runs once on the event loop when the server stops serving.
void shutdown_event(RuntimeObjects& objects);

}  // namespace app
