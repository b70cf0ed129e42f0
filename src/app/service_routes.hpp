// Every endpoint group of the service, mounted under /api/v1 in order.
#pragma once

#include "app/services.hpp"
#include "http/router.hpp"

namespace app {

void mount_service_routes(http::Router& router, Services& services);

}  // namespace app
