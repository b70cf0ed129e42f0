#include "app/runtime_objects.hpp"

namespace app {

void startup_event(http::AppContext&) {}

void shutdown_event(http::AppContext&) {}

}  // namespace app
