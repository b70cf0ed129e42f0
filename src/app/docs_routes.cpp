/*
 * Serves the docs page with its scripts, styles and icons from disk, reading the file again for
 * each request. Both handlers build their paths from docs_dir(), read with read_whole() and turn a
 * failed read into the viewer_missing() answer; a successful read goes out through
 * file_response(). The asset route first looks the requested name up in ASSETS, so an unlisted
 * name ends in 404 before a file is opened.
 */
#include "app/docs_routes.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "core/paths.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

// What the page may load, and nothing else: no path from the request ever
// reaches the file system.
struct Asset {
  const char* file;  // under docs_dir(); the viewer's files under its package
  const char* content_type;
  // Chooses the folder that file is joined to: viewer_dir() when true, docs_dir() when false.
  bool viewer;
};

// The key is the {asset} part of the URL. A file added to the page needs an entry here before a
// browser can load it.
const std::map<std::string, Asset, std::less<>> ASSETS = {
    {"docs.js", {"docs.js", "text/javascript; charset=utf-8", false}},
    {"swagger-ui-bundle.js", {"swagger-ui-bundle.js", "text/javascript; charset=utf-8", true}},
    {"swagger-ui.css", {"swagger-ui.css", "text/css; charset=utf-8", true}},
    {"favicon-32x32.png", {"favicon-32x32.png", "image/png", true}},
    {"favicon-16x16.png", {"favicon-16x16.png", "image/png", true}},
};

// The page runs only what the service serves; "Try it out" calls only the
// service itself. The viewer styles elements inline.
constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'self'";

fs::path viewer_dir() {
  return docs_dir() / "node_modules" / "swagger-ui-dist";
}

// Binary mode keeps the bytes as they are, which the PNG files need. An empty file gives an empty
// string and one that cannot be opened gives nullopt, so callers must test the optional, not the
// text.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

http::Response viewer_missing() {
  http::Response response;
  response.status = 503;
  response.content_type = "text/plain; charset=utf-8";
  response.body =
      "The API docs page needs its viewer, which is not installed in " + viewer_dir().string() +
      ".\nInstall it with:\n\n  bash " + (docs_dir() / "install.sh").string() +
      "\n\n(or bash scripts/setup.sh, which runs it when npm is present; it needs node and npm).\n"
      "The API description itself is at /api/v1/openapi.json.\n";
  return response;
}

http::Response file_response(const std::string& body, const char* content_type) {
  http::Response response;
  response.content_type = content_type;
  response.body = body;
  // no-cache lets a browser keep a copy but makes it ask again before using it; nosniff holds it
  // to the declared content type. The assignment replaces the whole header list, so a caller adds
  // its own headers afterwards, as GET /docs does with its policy.
  response.headers = {{"cache-control", "no-cache"}, {"x-content-type-options", "nosniff"}};
  return response;
}

}  // namespace

fs::path docs_dir() {
  return core::resources_dir() / "api-docs";
}

void mount_docs_routes(http::Router& router) {
  // Both read files: on a worker.
  router.add("GET", "/docs", http::TokenCheck::none, http::Execution::worker, [](http::RequestContext&) {
    const std::optional<std::string> page = read_whole(docs_dir() / "docs.html");
    // The page needs the viewer's script, so a missing script is answered with the install text
    // even when docs.html itself can be read.
    if (!page || !fs::exists(viewer_dir() / "swagger-ui-bundle.js")) return viewer_missing();
    http::Response response = file_response(*page, "text/html; charset=utf-8");
    response.headers.emplace_back("content-security-policy", CONTENT_SECURITY_POLICY);
    return response;
  });
  router.add("GET", "/docs/{asset}", http::TokenCheck::none, http::Execution::worker,
             [](http::RequestContext& ctx) {
               const auto asset = ASSETS.find(ctx.path_param("asset"));
               if (asset == ASSETS.end()) return http::Response::error(404, "Not Found");
               const fs::path file = (asset->second.viewer ? viewer_dir() : docs_dir()) / asset->second.file;
               const std::optional<std::string> body = read_whole(file);
               if (!body) return viewer_missing();
               return file_response(*body, asset->second.content_type);
             });
}

}  // namespace app
