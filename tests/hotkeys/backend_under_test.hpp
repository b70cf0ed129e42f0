// Starts the real quavix-backend on port 0 with its own temporary home,
// temporary directory and data directory, so that the real user's
// preferences are never read or written.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "hotkeys/desktop_test_support.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace desktop_test {

// Call start() before port(), process(), request() or json(): they use server_ without a check,
// and it is null before the first start and after stop().
class BackendUnderTest {
 public:
  BackendUnderTest() {
    fs::create_directories(home());
    fs::create_directories(tmp());
    fs::create_directories(home() / "Documents");
  }
  // The body of a destructor runs before the members are destroyed, so the service is stopped
  // while root_ still exists.
  ~BackendUnderTest() { stop(); }

  fs::path home() const { return root_ / "home"; }
  fs::path tmp() const { return root_ / "tmp"; }
  fs::path data() const { return root_ / "data"; }
  fs::path midi_output() const { return data() / "outputs" / "midi"; }
  fs::path prefs() const { return home() / ".orvane_app_prefs"; }
  fs::path request_file() const { return tmp() / "orvane_hotkey_request.txt"; }

  // Starts (or restarts) the service; `env` adds to or overrides the defaults.
  void start(std::map<std::string, std::string> env = {}) {
    // The old process ends before the new one starts, so two services never share these
    // directories. The directories themselves stay, and a restarted service finds what the earlier
    // one saved.
    stop();
    std::map<std::string, std::string> full = {{"HOME", home().string()},
                                               {"TMPDIR", tmp().string()},
                                               {"QUAVIX_DATA_DIR", data().string()},
                                               {"QUAVIX_API_TOKEN", ""},
                                               {"QUAVIX_DISABLE_HOTKEY_RUNTIME", ""},
                                               {"QUAVIX_ABLETON_OUTPUT_DIR", ""},
                                               {"ORVANE_BETA_TARGET_DAW", ""}};
    for (auto& [name, value] : env)
      full[name] = value;
    server_ = std::make_unique<testing_support::ServerUnderTest>(
        testing_support::start_server(BACKEND_BINARY, std::move(full)));
  }

  // Stops the service with SIGTERM (its shut-down steps run).
  void stop() {
    // The null check allows stop() before the first start and several times in a row.
    if (server_) server_->process->stop(15);
    server_.reset();
  }

  int port() const { return server_->port; }
  testing_support::ChildProcess& process() { return *server_->process; }

  testing_support::HttpResponse request(const std::string& method, const std::string& path,
                                        const std::string& body = "",
                                        std::map<std::string, std::string> headers = {}) {
    // emplace leaves an existing entry alone, so a Content-Type given by the caller under this
    // exact spelling wins.
    if (!body.empty()) headers.emplace("Content-Type", "application/json");
    // Callers pass the path below the version prefix, with its leading slash: /x is requested as
    // /api/v1/x.
    return testing_support::http_request(port(), method, "/api/v1" + path, headers, body);
  }
  core::Json json(const std::string& method, const std::string& path, const std::string& body = "") {
    return request(method, path, body).json();
  }

 private:
  // Members are destroyed in reverse order, so root_ must stay declared before server_ to outlive
  // it.
  TempDir root_;
  std::unique_ptr<testing_support::ServerUnderTest> server_;
};

}  // namespace desktop_test
