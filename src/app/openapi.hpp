// The service's API description: an OpenAPI 3.1 document of every route of a
// router, built from the routes themselves (path, method, token check, path
// parameters) and the request models that validate their bodies, so it
// cannot drift from what the service accepts. Served at GET /openapi.json.
#pragma once

#include "core/json.hpp"
#include "http/router.hpp"

namespace app {

// Returns the OpenAPI 3.1 document of `router`'s routes; `host` (a Host
// header, "127.0.0.1:8765") is named as the first server when given.
core::Json openapi_document(const http::Router& router, const std::string& host = "");

// Mounts GET /openapi.json (no token), which describes `router` as it is
// when asked, itself included. `router` must outlive serving.
void mount_openapi_routes(http::Router& router);

}  // namespace app
