// The service's API description: an OpenAPI 3.1 document of every route of a
// router, built from the routes themselves (path, method, token check, path
// parameters) and the request models that validate their bodies, so it
// cannot drift from what the service accepts. Served at GET /openapi.json.
#pragma once

#include "core/json.hpp"
#include "http/router.hpp"

namespace app {

// Returns the OpenAPI 3.1 document of `router`'s routes.
core::Json openapi_document(const http::Router& router);

// Mounts GET /openapi.json (no token), which describes `router` as it is
// when asked, itself included. `router` must outlive serving.
void mount_openapi_routes(http::Router& router);

}  // namespace app
