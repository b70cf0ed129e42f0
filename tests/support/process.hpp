// Starts a real executable as a child process for end-to-end tests, with its
// standard output captured line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  // Starts `argv[0]` with the current environment plus `env` (an empty value
  // unsets the variable). Standard output and error are captured together.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
               std::optional<std::string> stdin_text = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until a captured line contains `needle`; returns that line.
  std::optional<std::string> wait_for_line(const std::string& needle,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Returns every line captured so far.
  std::vector<std::string> lines();
  std::string output();
  // Sends `signal` and waits for the exit; returns the exit status (or 128+signal).
  int stop(int signal);
  // Waits for the process to exit by itself.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  void read_loop();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::optional<int> exit_status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool eof_ = false;
};

// Starts quavix-backend (or another server binary) on an ephemeral port and
// reads the port it logs. Unless `env` says otherwise, HOME, TMPDIR and
// QUAVIX_DATA_DIR point into a scratch directory removed with the server, so
// no test touches the real user's preferences or data.
struct ServerUnderTest {
  ServerUnderTest() = default;
  ServerUnderTest(ServerUnderTest&&) = default;
  ServerUnderTest& operator=(ServerUnderTest&& other);
  ~ServerUnderTest();
  std::unique_ptr<ChildProcess> process;
  int port = 0;
  std::string scratch_dir;
};
// Returns the resident memory of process `pid` in KiB (-1 when unknown).
long resident_kib(pid_t pid);

ServerUnderTest start_server(const std::string& binary, std::map<std::string, std::string> env = {});

}  // namespace testing_support
