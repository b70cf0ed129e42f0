// The opaque origin over real sockets: a sandboxed frame or a data: page of
// any web site sends "Origin: null", so the service answers it only when
// QUAVIX_ALLOWED_ORIGINS lists "null", preflights and simple requests alike.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using core::Json;
using testing_support::http_request;

// Compared byte for byte with the refused bodies, so it is dumped the same compact way.
const std::string NULL_REFUSED = Json{{"detail",
                                       "Origin not allowed: 'null' (pages may call this service only from "
                                       "localhost; QUAVIX_ALLOWED_ORIGINS adds origins)"}}
                                     .dump();

// Sends the same four requests under each setting and then reads the service's state, so a refusal
// is shown to have stopped the work and not merely to have changed the answer.
TEST(OpaqueOrigin, IsRefusedUnlessTheSettingListsIt) {
  struct Case {
    const char* name;
    const char* setting;
    bool allowed;
  };
  // Listing other origins does not let "null" in. Entries are split at commas with blanks ignored,
  // and case does not matter.
  const Case cases[] = {
      {"default", "", false},
      {"other origins listed", "https://studio.example, http://lan-box:8080", false},
      {"listed", "https://studio.example, null", true},
      {"listed in capitals", "NULL", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A fresh server for each row, since the setting is passed in the process's environment and
    // the watch state must not carry over from the row before.
    auto server = testing_support::start_server(BACKEND_BINARY, {{"QUAVIX_API_TOKEN", ""},
                                                                 {"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"},
                                                                 {"QUAVIX_ALLOWED_ORIGINS", row.setting}});
    const std::filesystem::path folder = std::filesystem::path(server.scratch_dir) / "exports";
    std::filesystem::create_directories(folder);
    const std::map<std::string, std::string> from_null = {{"Origin", "null"}};

    // What a sandboxed frame's fetch sends: the preflight, then the PUT itself;
    // and a simple request, which a browser sends without asking first.
    auto preflight = http_request(server.port, "OPTIONS", "/api/v1/settings/watch",
                                  {{"Origin", "null"},
                                   {"Access-Control-Request-Method", "PUT"},
                                   {"Access-Control-Request-Headers", "content-type"}});
    auto repoint = http_request(server.port, "PUT", "/api/v1/settings/watch", from_null,
                                Json{{"watch_folder", folder.string()}, {"output_format", "midi"}}.dump());
    // A text/plain POST needs no preflight under the CORS rules, so a browser sends it at once.
    // Refusing the preflight alone would not stop it; the request itself has to be refused.
    auto start = http_request(server.port, "POST", "/api/v1/watch/start",
                              {{"Origin", "null"}, {"Content-Type", "text/plain;charset=UTF-8"}}, "{}");
    auto read = http_request(server.port, "GET", "/api/v1/watch/status", from_null);
    // Sent without an Origin header, so it is answered in both kinds of row and reports the real
    // state.
    const Json status = http_request(server.port, "GET", "/api/v1/watch/status").json();

    if (row.allowed) {
      // The header is needed on the actual answers as well as on the preflight, or the browser
      // keeps the response from the page.
      for (const auto* response : {&preflight, &repoint, &start, &read}) {
        EXPECT_EQ(response->status, 200) << response->body;
        EXPECT_EQ(response->header("access-control-allow-origin"), "null");
      }
      EXPECT_EQ(status["watch_folder"], folder.string());
      EXPECT_EQ(status["watching_requested"], true);
    } else {
      // Even the plain read is refused, and no allowed origin is named.
      for (const auto* response : {&preflight, &repoint, &start, &read}) {
        EXPECT_EQ(response->status, 403);
        EXPECT_EQ(response->body, NULL_REFUSED);
        EXPECT_EQ(response->header("access-control-allow-origin"), "");
      }
      // Neither the PUT nor the POST had any effect.
      EXPECT_NE(status["watch_folder"], folder.string());
      EXPECT_EQ(status["watching_requested"], false);
      // The log comes from another process, so the test waits for the line instead of reading the
      // output once.
      EXPECT_TRUE(server.process->wait_for_line(
          "[backend] WARNING: refused OPTIONS /api/v1/settings/watch: Origin 'null' is not allowed"));
      EXPECT_TRUE(server.process->wait_for_line(
          "[backend] WARNING: refused POST /api/v1/watch/start: Origin 'null' is not allowed"));
    }
  }
}

}  // namespace
