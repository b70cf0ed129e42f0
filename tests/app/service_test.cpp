/*
 * Checks the backend service at two levels. The settings tests call the parsing and advice
 * functions directly with tables of rows, while the command-line and end-to-end tests start the
 * built binary and judge it by exit status, output and HTTP answers. The wording of the
 * port-in-use advice is thus checked twice, first as a function's return value and then as the
 * CRITICAL line of a real process.
 */
#include "app/service.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "cli/version.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace app {
namespace {

using testing_support::ChildProcess;

TEST(ServiceSettings, ReadsLogLevelNamesAsTheSettingGivesThem) {
  struct Row {
    const char* text;
    std::optional<core::LogLevel> level;
  };
  // Case and surrounding spaces do not matter, so " Warning " is read as warning. The name has to
  // be complete, though: the short form warn and the number 20 both give nullopt.
  const Row rows[] = {
      {"DEBUG", core::LogLevel::debug},
      {"info", core::LogLevel::info},
      {" Warning ", core::LogLevel::warning},
      {"error", core::LogLevel::error},
      {"CRITICAL", core::LogLevel::critical},
      {"", std::nullopt},
      {"warn", std::nullopt},
      {"20", std::nullopt},
      {"verbose", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_log_level(row.text), row.level);
  }
}

TEST(ServiceSettings, ListenFailuresSayWhatToDo) {
  struct Row {
    const char* name;
    unsigned short port;
    int error_number;
    std::optional<std::string> advice;
  };
  // The error number alone does not decide. EACCES gives the advice about privileges at port 80
  // but nullopt at 8765, which is not below 1024. nullopt means that there is no special advice
  // for the failure.
  const Row rows[] = {
      {"port in use", 8765, EADDRINUSE,
       "cannot listen on 127.0.0.1:8765: the port is already in use (is another quavix-backend running?); "
       "stop that process or set QUAVIX_API_PORT=0 to let the system pick a free port"},
      {"address of another computer", 8765, EADDRNOTAVAIL,
       "cannot listen on 127.0.0.1:8765: 127.0.0.1 is not an address of this computer; set QUAVIX_API_HOST "
       "to one (default 127.0.0.1)"},
      {"privileged port", 80, EACCES,
       "cannot listen on 127.0.0.1:80: ports below 1024 need privileges; set QUAVIX_API_PORT to a port above "
       "1023, or 0 to let the system pick a free one"},
      {"refused for another reason", 8765, EACCES, std::nullopt},
      {"anything else", 8765, EMFILE, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(listen_failure_advice("127.0.0.1", row.port, row.error_number), row.advice);
  }
}

TEST(ServiceCommandLine, HelpVersionAndUnknownOptions) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string output_start;
  };
  const Row rows[] = {
      {{"--help"}, 0, "usage: quavix-backend [--help] [--version]\n"},
      {{"-h"}, 0, "usage: quavix-backend [--help] [--version]\n"},
      {{"--version"}, 0, "quavix-backend " + cli::version_line("").substr(1)},
      {{"--port", "9000"},
       2,
       "quavix-backend: unknown option '--port'\nTry 'quavix-backend --help' for more information.\n"},
      {{"serve"}, 2, "quavix-backend: unexpected argument 'serve'\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    std::vector<std::string> argv{BACKEND_BINARY};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // Port 0 lets the system pick a free port, so a binary that wrongly went on to serve would not
    // collide with a fixed one.
    ChildProcess process(argv, {{"QUAVIX_API_PORT", "0"}});
    EXPECT_EQ(process.wait_exit(), row.status);
    // rfind from position 0 can match at the start alone, so this is a prefix test and whatever
    // follows output_start is left open.
    EXPECT_EQ(process.output().rfind(row.output_start, 0), 0u) << process.output();
  }
}

TEST(ServiceEndToEnd, ReportsItsVersionAndNamesAPortInUse) {
  auto server = testing_support::start_server(BACKEND_BINARY, {{"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"}});
  const auto version = testing_support::http_request(server.port, "GET", "/api/v1/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.json(), core::Json({{"name", "Quavix AI Backend"},
                                        {"version", std::string(cli::project_version())},
                                        {"build", std::string(cli::build_id())}}));

  // server stays in scope, and so holds its port, while the second process is told to listen on
  // the same one.
  const std::string port = std::to_string(server.port);
  ChildProcess second({BACKEND_BINARY}, {{"QUAVIX_API_PORT", port},
                                         {"QUAVIX_API_HOST", "127.0.0.1"},
                                         {"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"},
                                         {"QUAVIX_LOG_LEVEL", "warning"},
                                         {"QUAVIX_DATA_DIR", server.scratch_dir + "/data2"},
                                         {"HOME", server.scratch_dir},
                                         {"TMPDIR", server.scratch_dir}});
  // A failed listen ends with status 1, apart from the 2 that wrong arguments give.
  EXPECT_EQ(second.wait_exit(), 1);
  // At WARNING the start-up lines are left out; the advice is the whole output.
  EXPECT_EQ(second.output(),
            "[backend] CRITICAL: cannot listen on 127.0.0.1:" + port +
                ": the port is already in use (is another quavix-backend running?); stop that "
                "process or set QUAVIX_API_PORT=0 to let the system pick a free port\n");
}

TEST(ServiceEndToEnd, AnUnknownLogLevelIsSaidAndInfoUsed) {
  auto server = testing_support::start_server(
      BACKEND_BINARY, {{"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"}, {"QUAVIX_LOG_LEVEL", "loud"}});
  const std::vector<std::string> lines = server.process->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      lines[0],
      "[backend] WARNING: QUAVIX_LOG_LEVEL must be DEBUG, INFO, WARNING, ERROR or CRITICAL, got 'loud'; "
      "using INFO");
  // An INFO line proves that the fallback level is in force; at WARNING the start-up lines are
  // left out.
  EXPECT_TRUE(server.process->wait_for_line("[backend] INFO: listening on"));
}

}  // namespace
}  // namespace app
