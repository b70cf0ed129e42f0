/*
 * Starts children with posix_spawn and, for run_process, moves their input and output through
 * pipes until they end. spawn_process prepares the pipes, attributes, arguments and environment,
 * then hands the parent's pipe ends to the caller. run_process builds on it in three stages: start
 * the child, serve all open pipes from one poll loop, then reap the child. One deadline spans the
 * last two stages, and passing it in either leads to the same kill and reap.
 */
#include "core/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/unique_fd.hpp"

extern char** environ;

namespace core {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Close-on-exec keeps both ends out of any other child started meanwhile; a stray copy of a write
// end would hold back end of file from the reader. The copies that dup2 makes in the child lack
// the flag, so its standard streams survive the exec.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    // Every name in `changes` is dropped here, whether it is to be set or unset, so the loop below
    // adds a new value without leaving a duplicate entry.
    if (!changes.contains(name)) out.emplace_back(text);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// The result points into `strings` and ends with the null that the exec family requires. `strings`
// must outlive it and stay unmodified, since a reallocation would leave the pointers dangling.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Blocks SIGPIPE in this thread while a child's standard input is written, so
// that a child which exits without reading cannot kill the whole process; a
// SIGPIPE raised meanwhile is taken back before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else, so the destructor then leaves it
    // in place.
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_set_);
  }
  ~SigpipeGuard() {
    if (!already_pending_) {
      const timespec zero{0, 0};
      // The zero time-out makes this a poll: it takes what is pending and returns at once when
      // there is nothing. It has to run before the old mask returns, because unblocking would
      // deliver the signal.
      while (sigtimedwait(&pipe_set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_set_{};
  sigset_t old_set_{};
  bool already_pending_ = false;
};

// A negative pid addresses a process group. That works here because a child started with
// new_process_group leads a group whose id is its own pid.
void kill_group(pid_t pid, bool group) {
  if (group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

SpawnedProcess spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty argument vector");
  SpawnSetup setup;
  std::optional<Pipe> in, out, err;
  if (options.stdin_pipe) {
    in = make_pipe();
    posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  switch (options.output) {
    case OutputMode::capture:
      out = make_pipe();
      err = make_pipe();
      posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);
      break;
    case OutputMode::merge:
      out = make_pipe();
      posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDERR_FILENO);
      break;
    case OutputMode::discard:
      posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      break;
  }
  short flags = 0;
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group numbered after the child's own pid.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  // The child starts with default signal dispositions and an empty mask,
  // whatever this process ignores or blocks.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setflags(&setup.attributes, flags);

  // posix_spawn takes pointers to mutable characters, so `argv` is copied; both string vectors
  // must live until the call returns.
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = child_environment(options.environment);
  auto argument_pointers = pointers(arguments);
  auto environment_pointers = pointers(environment);
  pid_t pid = -1;
  const int code = options.search_path
                       ? ::posix_spawnp(&pid, arguments[0].c_str(), &setup.actions, &setup.attributes,
                                        argument_pointers.data(), environment_pointers.data())
                       : ::posix_spawn(&pid, arguments[0].c_str(), &setup.actions, &setup.attributes,
                                       argument_pointers.data(), environment_pointers.data());
  // posix_spawn returns its error code instead of setting errno.
  if (code != 0) throw std::system_error(code, std::generic_category(), arguments[0]);
  SpawnedProcess spawned;
  spawned.pid = pid;
  // Only the parent's ends are released to the caller. The child's ends stay in the Pipe objects
  // and close on return; an output write end left open here would keep the reader from ever seeing
  // end of file.
  if (in) spawned.stdin_fd = in->write.release();
  if (out) spawned.stdout_fd = out->read.release();
  if (err) spawned.stderr_fd = err->read.release();
  return spawned;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  SpawnOptions spawn_options;
  spawn_options.environment = options.environment;
  spawn_options.search_path = options.search_path;
  spawn_options.stdin_pipe = options.stdin_text.has_value();
  spawn_options.output = options.capture_output ? OutputMode::capture : OutputMode::discard;
  SpawnedProcess child;
  try {
    child = spawn_process(argv, spawn_options);
  } catch (const std::system_error& error) {
    // The outcome is left at its initial not_started, which is how the caller tells a failed start
    // from a child that ran and failed.
    result.error = std::strerror(error.code().value());
    return result;
  }
  UniqueFd in(child.stdin_fd), out(child.stdout_fd), err(child.stderr_fd);
  std::optional<SigpipeGuard> sigpipe_guard;
  // Non-blocking writes stop this thread from stalling on a full input pipe while the child is
  // itself stalled on a full output pipe that nobody is reading.
  if (in.get() >= 0) {
    sigpipe_guard.emplace();
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  }
  const std::string_view input =
      options.stdin_text ? std::string_view(*options.stdin_text) : std::string_view();
  std::size_t input_sent = 0;
  // With nothing to send, closing now gives the child end of file at once and keeps the loop from
  // polling for a pointless write.
  if (input.empty()) in.reset();

  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline =
      options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;
  const auto left_ms = [&]() -> int {
    // -1 tells poll to wait without limit.
    if (!deadline) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // The cap keeps the value within an int. With 90 s left, poll waits at most 60,000 ms, returns
    // 0, and the next pass waits for the remainder.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
  };
  const auto expired = [&] { return deadline && Clock::now() >= *deadline; };

  std::array<std::pair<UniqueFd*, std::string*>, 2> streams{std::pair{&out, &result.out},
                                                            std::pair{&err, &result.err}};
  bool timed_out = false;
  // Runs until all pipes are closed, not until the child exits: a process the child started may
  // still hold an output pipe open.
  while (in.get() >= 0 || out.get() >= 0 || err.get() >= 0) {
    if (expired()) {
      timed_out = true;
      break;
    }
    // poll skips entries with a negative descriptor and sets their revents to 0, so closed streams
    // can keep their places and the indexes stay fixed.
    std::array<pollfd, 3> fds{pollfd{in.get(), POLLOUT, 0}, pollfd{out.get(), POLLIN, 0},
                              pollfd{err.get(), POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), left_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      const ssize_t n = ::write(in.get(), input.data() + input_sent, input.size() - input_sent);
      if (n > 0) input_sent += static_cast<std::size_t>(n);
      // A child that closes its input early makes the write fail with EPIPE. That only ends the
      // sending; its output is still collected. EINTR and EAGAIN leave the pipe open for another
      // try.
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || input_sent == input.size()) in.reset();
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const pollfd& polled = fds[i + 1];
      // Testing for any event, not just POLLIN, lets a hang-up reach read, which returns the
      // remaining data and then 0.
      if (polled.fd < 0 || polled.revents == 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(polled.fd, buffer, sizeof buffer);
      if (n > 0) {
        std::string& kept = *streams[i].second;
        // `kept` cannot outgrow the limit, so the subtraction does not wrap. With a limit of
        // 10,000 and two full reads, 8,192 bytes are kept, then 1,808, then none. Reading goes on
        // past the limit so that the child does not block on a full pipe.
        kept.append(buffer, std::min(static_cast<std::size_t>(n), options.max_output_bytes - kept.size()));
      } else if (n == 0 || errno != EINTR) {
        streams[i].first->reset();
      }
    }
  }
  in.reset();

  // Output is closed; the child may still be finishing. Keep to the deadline.
  int status = 0;
  while (!timed_out) {
    // waitpid has no time-out of its own, so with a deadline it is polled every 2 ms; without one
    // it simply blocks.
    const pid_t done = ::waitpid(child.pid, &status, deadline ? WNOHANG : 0);
    if (done == child.pid) break;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      result.error = std::strerror(errno);
      return result;
    }
    if (expired()) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Waiting after the kill reaps the child, so no zombie remains. Output read before the time-out
  // stays in the result.
  if (timed_out) {
    kill_group(child.pid, spawn_options.new_process_group);
    wait_blocking(child.pid);
    result.outcome = ProcessOutcome::timed_out;
    return result;
  }
  if (WIFEXITED(status)) {
    result.outcome = ProcessOutcome::exited;
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.outcome = ProcessOutcome::signalled;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return result;
}

}  // namespace core
