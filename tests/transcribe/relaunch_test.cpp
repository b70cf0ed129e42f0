#include "relaunch.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace transcribe {
namespace {

// Code the child passes on when reexec_with_disclaimed_responsibility returns.
constexpr int RAN_IN_PROCESS = 42;

// Accepts only the value 1. A call with another value would count as a failure, and the rows that
// expect the child's status would see RAN_IN_PROCESS instead.
int disclaim_ok(posix_spawnattr_t*, int value) {
  return value == 1 ? 0 : -1;
}
int disclaim_fails(posix_spawnattr_t*, int) {
  return 1;
}

// The lambdas hold copies of both arguments, so the hooks stay usable after this function returns.
RelaunchHooks make_hooks(DisclaimFunction disclaim, std::optional<std::string> path) {
  return RelaunchHooks{[disclaim] { return disclaim; }, [path] { return path; }};
}

// Runs the re-launch in a forked process (it may exit) and returns that
// process's exit status, or 128 + signal.
int run_forked(const std::vector<std::string>& args, const RelaunchHooks& hooks, bool sentinel_set) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The environment is changed after the fork, so the test process keeps its own and the rows
    // cannot affect each other.
    if (sentinel_set)
      ::setenv(DISCLAIM_SENTINEL, "", 1);
    else
      ::unsetenv(DISCLAIM_SENTINEL);
    // If this call returns, _exit ends the forked copy at once, without running the test program's
    // exit handlers or flushing its buffered output a second time.
    reexec_with_disclaimed_responsibility(args, hooks);
    ::_exit(RAN_IN_PROCESS);
  }
  int status = 0;
  // A wait interrupted by a signal is tried again.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Relaunch, FallsBackOrPassesOnTheChildsStatus) {
  // The exit code differs from RAN_IN_PROCESS, so the status tells whether the shell ran or the
  // call fell back.
  const std::vector<std::string> exits_7 = {"sh", "-c", "exit 7"};
  // Exits with 5 only if the marker is exactly 1; otherwise the shell ends with the failed test's
  // status, 1.
  const std::vector<std::string> checks_marker = {"sh", "-c",
                                                  "test \"$ORVANE_TRANSCRIBE_DISCLAIMED\" = 1 && exit 5"};
  const std::vector<std::string> killed = {"sh", "-c", "kill -9 $$"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    RelaunchHooks hooks;
    bool sentinel_set;
    int status;
  };
  const std::vector<Case> cases = {
      {"marker already set (any value)", exits_7, make_hooks(disclaim_ok, "/bin/sh"), true, RAN_IN_PROCESS},
      {"no disclaim function", exits_7, make_hooks(nullptr, "/bin/sh"), false, RAN_IN_PROCESS},
      {"no executable path", exits_7, make_hooks(disclaim_ok, std::nullopt), false, RAN_IN_PROCESS},
      {"disclaim fails", exits_7, make_hooks(disclaim_fails, "/bin/sh"), false, RAN_IN_PROCESS},
      {"spawn fails", exits_7, make_hooks(disclaim_ok, "/no/such/program"), false, RAN_IN_PROCESS},
      {"child's exit code", exits_7, make_hooks(disclaim_ok, "/bin/sh"), false, 7},
      {"child sees the marker", checks_marker, make_hooks(disclaim_ok, "/bin/sh"), false, 5},
      {"child killed by a signal", killed, make_hooks(disclaim_ok, "/bin/sh"), false, 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run_forked(row.args, row.hooks, row.sentinel_set), row.status);
  }
}

TEST(Relaunch, ThisSystemHasNoDisclaimFunction) {
  // On Linux the tool always runs in-process.
  EXPECT_EQ(system_relaunch_hooks().find_disclaim(), nullptr);
  const auto path = system_relaunch_hooks().executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->front(), '/');
}

TEST(Relaunch, ExitStatusFromTheWaitStatus) {
  EXPECT_EQ(relaunch_exit_status(0), 0);
  // The wait status keeps the exit code in its second byte, so 3 << 8, or 768, gives 3. A signal
  // number sits in the low seven bits: 0x8b is the core flag 0x80 plus signal 11.
  EXPECT_EQ(relaunch_exit_status(3 << 8), 3);
  EXPECT_EQ(relaunch_exit_status(9), 1);     // SIGKILL
  EXPECT_EQ(relaunch_exit_status(0x8b), 1);  // SIGSEGV with a core dump
}

}  // namespace
}  // namespace transcribe
