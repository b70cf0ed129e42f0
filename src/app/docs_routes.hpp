// The docs page: GET /docs shows the API description in a viewer that the
// service serves itself from resources/api-docs (installed from the npm
// registry by its install.sh), so the page works offline and loads nothing
// from elsewhere. Without the viewer both routes answer 503 with a text that
// says how to install it.
#pragma once

#include <filesystem>

#include "http/router.hpp"

namespace app {

// Returns the folder of the page and its viewer (resources/api-docs).
std::filesystem::path docs_dir();

// Mounts GET /docs and GET /docs/{asset} (no token).
void mount_docs_routes(http::Router& router);

}  // namespace app
