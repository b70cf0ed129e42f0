/*
 * Runs an executable as a child process, captures its output as lines, and builds on that to start
 * a server with its own scratch directory. The constructor's reader thread fills the line list
 * under the mutex and signals each change; wait_for_line sleeps on that signal, while wait_exit
 * polls for the exit and then joins the reader, so the captured output is complete once a status
 * is known. start_server takes the port from the line the server logs, and the object it returns
 * stops the process before removing the directory.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/subprocess.hpp"
#include "support/text_match.hpp"

namespace testing_support {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                           std::optional<std::string> stdin_text) {
  core::SpawnOptions options;
  for (auto& [name, value] : env)
    options.environment[name] = value.empty() ? std::nullopt : std::optional(std::move(value));
  options.search_path = false;
  options.stdin_pipe = true;
  options.output = core::OutputMode::merge;
  // Signals the tests send reach this child alone, as they always did.
  options.new_process_group = false;
  core::SpawnedProcess child;
  try {
    child = core::spawn_process(argv, options);
  } catch (const std::system_error& error) {
    throw std::runtime_error(std::string("cannot start ") + argv.at(0) + ": " + error.code().message());
  }
  pid_ = child.pid;
  out_fd_ = child.stdout_fd;
  // Without text the pipe is closed unwritten, so a child that reads its input meets the end at
  // once instead of waiting.
  if (stdin_text) {
    // Small inputs only: written before the child reads, then closed.
    [[maybe_unused]] auto written = ::write(child.stdin_fd, stdin_text->data(), stdin_text->size());
  }
  ::close(child.stdin_fd);
  // Started last, when out_fd_ is set and the members declared after reader_, which the loop uses,
  // are constructed.
  reader_ = std::thread([this] { read_loop(); });
}

// The order matters: the exit lets the reader reach the end of the output, the join waits for
// that, and only then is the descriptor it reads from closed.
ChildProcess::~ChildProcess() {
  if (!exit_status_) stop(SIGKILL);
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

void ChildProcess::read_loop() {
  char buffer[4096];
  while (true) {
    // The read blocks outside the lock, so lines() and wait_for_line can work while the child is
    // quiet.
    ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    // At the end, or on a read error, a last line without a newline is kept too, and waiters are
    // woken to see eof_.
    if (n <= 0) {
      if (!partial_.empty()) lines_.push_back(partial_);
      partial_.clear();
      eof_ = true;
      changed_.notify_all();
      return;
    }
    partial_.append(buffer, static_cast<std::size_t>(n));
    std::size_t pos;
    // A read may end inside a line: "ab\ncd" yields "ab" and leaves "cd", and a later "e\n"
    // completes "cde".
    while ((pos = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, pos));
      partial_.erase(0, pos + 1);
    }
    changed_.notify_all();
  }
}

// Scans from the first captured line, so one that arrived before the call counts too; `checked`
// spares rescanning after each wake-up. Returns nothing at the end of the output or at the
// deadline.
std::optional<std::string> ChildProcess::wait_for_line(const std::string& needle,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::size_t checked = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (; checked < lines_.size(); ++checked) {
      if (lines_[checked].find(needle) != std::string::npos) return lines_[checked];
    }
    if (eof_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::vector<std::string> ChildProcess::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string ChildProcess::output() {
  std::string out;
  for (const auto& line : lines())
    out += line + "\n";
  return out;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  // The status is kept because waitpid can collect a child only once.
  if (exit_status_) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (reader_.joinable()) reader_.join();
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildProcess::stop(int signal) {
  // Once collected, the pid may belong to another process, so no signal is sent.
  if (exit_status_) return *exit_status_;
  ::kill(pid_, signal);
  auto status = wait_exit(std::chrono::seconds(10));
  // A child that outlasts the signal by ten seconds is killed; -1 means that even this brought no
  // exit in time.
  if (!status) {
    ::kill(pid_, SIGKILL);
    status = wait_exit(std::chrono::seconds(10));
  }
  return status.value_or(-1);
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:   1234 kB", stol skips the blanks after the prefix and stops at the unit, giving
    // 1234.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

ServerUnderTest& ServerUnderTest::operator=(ServerUnderTest&& other) {
  if (this != &other) {
    {
      // Stops the old server and removes its directory; destroying `*this`
      // in place instead would leave its members to be assigned and freed again.
      ServerUnderTest retired;
      retired.process = std::move(process);
      retired.scratch_dir = std::move(scratch_dir);
    }
    process = std::move(other.process);
    port = other.port;
    scratch_dir = std::move(other.scratch_dir);
    // A moved-from string has no guaranteed value; left non-empty, it would make the destructor of
    // `other` delete the directory now owned here.
    other.scratch_dir.clear();
  }
  return *this;
}

ServerUnderTest::~ServerUnderTest() {
  process.reset();
  if (!scratch_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_dir, ignored);
  }
}

ServerUnderTest start_server(const std::string& binary, std::map<std::string, std::string> env) {
  // emplace leaves a value the caller already gave.
  env.emplace("QUAVIX_API_PORT", "0");
  env.emplace("QUAVIX_API_HOST", "127.0.0.1");
  ServerUnderTest server;
  std::string pattern = (std::filesystem::temp_directory_path() / "quavix-server-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Set at once, so that a throw further down removes the directory through the destructor of
  // `server`.
  server.scratch_dir = pattern;
  env.emplace("HOME", pattern);
  env.emplace("TMPDIR", pattern);
  env.emplace("QUAVIX_DATA_DIR", pattern + "/data");
  server.process = std::make_unique<ChildProcess>(std::vector<std::string>{binary}, env);
  auto line = server.process->wait_for_line("listening on http://");
  if (!line) throw std::runtime_error("server did not start:\n" + server.process->output());
  const auto match = regex_search(*line, R"(:(\d+)\s*$)");
  if (!match) throw std::runtime_error("no port in: " + *line);
  server.port = std::stoi((*match)[1]);
  return server;
}

}  // namespace testing_support
