/*
 * Runs the tool a second time as a child that disclaims responsibility, while the parent waits and
 * passes on the exit status. The sentinel, set before the spawn and inherited through the
 * environment, keeps the child from spawning again. A failure before the child exists returns to
 * the caller, which carries on in this process.
 */
#include "relaunch.hpp"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#if defined(__APPLE__)
#include <libproc.h>
#endif

extern char** environ;

namespace transcribe {

namespace {

std::optional<std::string> own_executable_path() {
#if defined(__APPLE__)
  std::string path(PROC_PIDPATHINFO_MAXSIZE, '\0');
  const int n = ::proc_pidpath(::getpid(), path.data(), static_cast<uint32_t>(path.size()));
  if (n <= 0) return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  return path;
#else
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink truncates silently and adds no terminator, so a completely filled buffer is taken as
  // a cut-off path.
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  return path;
#endif
}

}  // namespace

RelaunchHooks system_relaunch_hooks() {
  return RelaunchHooks{
      [] {
        return reinterpret_cast<DisclaimFunction>(
            ::dlsym(RTLD_DEFAULT, "responsibility_spawnattrs_setdisclaim"));
      },
      own_executable_path,
  };
}

int relaunch_exit_status(int wait_status) {
  if ((wait_status & 0x7f) != 0) return 1;  // ended by a signal
  // The exit code sits in bits 8 to 15: 0x0300 gives 3, while 0x0009, a death by signal 9, has
  // already returned 1.
  return (wait_status >> 8) & 0xff;
}

void reexec_with_disclaimed_responsibility(const std::vector<std::string>& args, const RelaunchHooks& hooks) {
  if (std::getenv(DISCLAIM_SENTINEL) != nullptr) return;
  const DisclaimFunction disclaim = hooks.find_disclaim ? hooks.find_disclaim() : nullptr;
  if (disclaim == nullptr) return;
  const auto path = hooks.executable_path ? hooks.executable_path() : std::nullopt;
  if (!path) return;

  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) return;
  if (disclaim(&attributes, 1) != 0) {
    ::posix_spawnattr_destroy(&attributes);
    return;
  }
  ::setenv(DISCLAIM_SENTINEL, "1", 1);

  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  // These pointers lead into the strings of copies, which must stay alive and unchanged until the
  // spawn.
  for (auto& arg : copies)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t child = 0;
  if (::posix_spawn(&child, path->c_str(), nullptr, &attributes, argv.data(), environ) != 0) {
    ::posix_spawnattr_destroy(&attributes);
    return;
  }
  ::posix_spawnattr_destroy(&attributes);

  int status = 0;
  pid_t waited;
  // A caught signal can interrupt waitpid while the child still runs, so EINTR means wait again.
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // Without the child's status there is nothing true to pass on: report a failure.
  if (waited < 0) std::exit(1);
  std::exit(relaunch_exit_status(status));
}

}  // namespace transcribe
