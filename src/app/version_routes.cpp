/*
 * Answers the version request on the event loop with a small report built anew each time; nothing
 * in it blocks, so no worker is needed.
 */
#include "app/version_routes.hpp"

#include "app/service.hpp"
#include "cli/version.hpp"

namespace app {

core::Json version_report() {
  return {{"name", SERVICE_NAME},
          {"version", std::string(cli::project_version())},
          {"build", std::string(cli::build_id())}};
}

void mount_version_routes(http::Router& router) {
  router.add("GET", "/version", http::TokenCheck::none, http::Execution::loop,
             [](http::RequestContext&) { return http::Response::json(version_report()); });
}

}  // namespace app
