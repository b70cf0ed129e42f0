#include "app/service_routes.hpp"

#include "jobs/jobs_routes.hpp"

namespace app {

void mount_service_routes(http::Router& router) {
  // Groups in mounting order; each group's header says what it serves.
  jobs::mount_jobs_routes(router);
}

}  // namespace app
