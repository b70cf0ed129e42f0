// GET /version: which service answers and which build of it, for clients
// and bug reports. No token: it tells nothing about the user.
#pragma once

#include "core/json.hpp"
#include "http/router.hpp"

namespace app {

// Returns {"name", "version", "build"}: the service's name, the project
// version and the build id.
core::Json version_report();

void mount_version_routes(http::Router& router);

}  // namespace app
