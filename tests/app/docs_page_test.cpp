// The docs page: in headless Chromium it loads offline from the service
// alone, lists the routes and runs a "try it" call against the service; its
// files are only those it names; without the viewer it says how to install it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "support/chromium.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testing_support::http_request;

// Looks for the viewer's script bundle in the source tree's docs directory; the tests that need
// the viewer skip themselves when it is absent.
bool viewer_installed() {
  return fs::exists(fs::path(DOCS_DIR) / "node_modules" / "swagger-ui-dist" / "swagger-ui-bundle.js");
}

TEST(DocsPage, ChromiumShowsEveryRouteAndTriesOneAgainstTheService) {
  const std::string chromium = testing_support::find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  if (!viewer_installed()) GTEST_SKIP() << "the viewer is not installed (resources/api-docs/install.sh)";
  auto server = testing_support::start_server(
      FIXTURE_SERVER, {{"QUAVIX_API_TOKEN", ""}, {"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"}});
  // Declared outside the block so that the report outlives the browser, which is closed before the
  // checks below run.
  Json report;
  {
    // No proxy and no resolver: the page has nothing but the service to load from.
    testing_support::HeadlessChromium browser(
        chromium, "http://127.0.0.1:" + std::to_string(server.port) + "/api/v1/test/docs-harness",
        {"--no-proxy-server", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"});
    // The harness page leaves its report with the fixture server, which answers null until then.
    // 1200 tries with 50 ms pauses allow about 60 seconds, plus the time the requests take.
    for (int i = 0; i < 1200 && report.is_null(); ++i) {
      report = http_request(server.port, "GET", "/api/v1/test/report").json()["report"];
      if (report.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Checked inside the block because the message needs the browser's output.
    ASSERT_FALSE(report.is_null()) << "no report from the browser:\n" << browser.output();
  }
  ASSERT_FALSE(report.contains("error")) << report.dump(2);
  EXPECT_NE(report["title"].get<std::string>().find("Quavix AI Backend"), std::string::npos) << report.dump();
  const Json& operations = report["operations"];
  for (const char* operation : {"POST /api/v1/ai/openai/process", "GET /api/v1/jobs/{job_id}/events",
                                "GET /api/v1/health", "GET /api/v1/version", "GET /api/v1/docs"})
    EXPECT_NE(std::find(operations.begin(), operations.end(), operation), operations.end()) << operation;
  // The one described route the fixture adds nothing to: every product route is listed.
  const Json document = http_request(server.port, "GET", "/api/v1/openapi.json").json();
  // A path with both GET and POST counts as two operations, so the methods are summed over the
  // paths. Equal totals show that the page lists as many operations as the description holds.
  std::size_t described = 0;
  for (const auto& [path, methods] : document["paths"].items())
    described += methods.size();
  EXPECT_EQ(operations.size(), described);

  EXPECT_EQ(report["status"], "200");
  EXPECT_NE(report["body"].get<std::string>().find("\"name\": \"Quavix AI Backend\""), std::string::npos)
      << report["body"];
  // The service's own log confirms that the "try it" call reached it, independently of what the
  // page reported.
  EXPECT_TRUE(server.process->wait_for_line("GET /api/v1/version -> 200"));
  // Compared with an empty array rather than tested for emptiness, so a report without this entry,
  // which reads as null, fails too.
  EXPECT_EQ(report["violations"], Json::array());
}

TEST(DocsPage, ServesOnlyTheFilesThePageNames) {
  if (!viewer_installed()) GTEST_SKIP() << "the viewer is not installed (resources/api-docs/install.sh)";
  auto server = testing_support::start_server(FIXTURE_SERVER, {{"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"}});
  const auto page = http_request(server.port, "GET", "/api/v1/docs");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.header("content-security-policy").find("script-src 'self'"), std::string::npos);
  struct Row {
    std::string target;
    int status;
    std::string content_type;
  };
  // Besides the page itself, the three named assets are served with their own content types. Any
  // other name gets a JSON 404, including one that hides a parent directory step behind an encoded
  // slash (%2F) and the plain index.html.
  const std::vector<Row> rows = {
      {"/api/v1/docs/swagger-ui-bundle.js", 200, "text/javascript; charset=utf-8"},
      {"/api/v1/docs/swagger-ui.css", 200, "text/css; charset=utf-8"},
      {"/api/v1/docs/docs.js", 200, "text/javascript; charset=utf-8"},
      {"/api/v1/docs/package.json", 404, "application/json"},
      {"/api/v1/docs/..%2Fpackage.json", 404, "application/json"},
      {"/api/v1/docs/index.html", 404, "application/json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const auto answer = http_request(server.port, "GET", row.target);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.header("content-type"), row.content_type);
  }
}

// A copy of the service in a root of its own whose resources lack the viewer.
TEST(DocsPage, WithoutTheViewerThePageSaysHowToInstallIt) {
  // The process id keeps test processes running at the same time out of each other's directory;
  // the removal that follows clears what an earlier run with the same id may have left.
  const fs::path root = fs::temp_directory_path() / ("quavix-docs-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  // The temporary stream creates an empty marker file and closes it at the end of the statement.
  std::ofstream(root / ".quavix-root");
  fs::copy(fs::path(DOCS_DIR).parent_path(), root / "resources", fs::copy_options::recursive);
  // Removing the viewer from the copy makes the test independent of whether it is installed in the
  // source tree, so no skip is needed; remove_all accepts a missing directory.
  fs::remove_all(root / "resources" / "api-docs" / "node_modules");
  fs::copy_file(BACKEND_BINARY, root / "bin" / "quavix-backend");
  // Starts the copied binary, not BACKEND_BINARY: the install path expected below lies under
  // `root`, so the service has to work from this tree.
  auto server = testing_support::start_server((root / "bin" / "quavix-backend").string(),
                                              {{"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"}});
  // The page and its script must give the same plain-text 503 answer, so a missing viewer is not
  // mistaken for an unknown file, which would be a 404.
  for (const char* target : {"/api/v1/docs", "/api/v1/docs/swagger-ui-bundle.js"}) {
    SCOPED_TRACE(target);
    const auto answer = http_request(server.port, "GET", target);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_NE(
        answer.body.find("Install it with:\n\n  bash " + (root / "resources/api-docs/install.sh").string()),
        std::string::npos)
        << answer.body;
  }
  // The description itself needs no viewer.
  EXPECT_EQ(http_request(server.port, "GET", "/api/v1/openapi.json").status, 200);
  // Lets go of the server before its root is deleted, since its binary and resources live there.
  server = {};
  fs::remove_all(root);
}

}  // namespace
