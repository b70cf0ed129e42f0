// Headless Chromium for the end-to-end tests that need a real browser.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace testing_support {

// Returns the Chromium executable, or "" when it is not installed.
inline std::string find_chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// Headless Chromium on `url` with a profile of its own, removed when it ends.
class HeadlessChromium {
 public:
  HeadlessChromium(const std::string& chromium, const std::string& url, std::vector<std::string> flags = {})
      : profile_(std::filesystem::temp_directory_path() / ("quavix-chromium-" + std::to_string(::getpid()))) {
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile_.string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(url);
    process_.emplace(argv);
  }
  ~HeadlessChromium() {
    process_->stop(SIGKILL);
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
  }
  std::string output() { return process_->output(); }

 private:
  std::filesystem::path profile_;
  std::optional<ChildProcess> process_;
};

}  // namespace testing_support
