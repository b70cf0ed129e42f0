/*
 * Runs real shell commands to check both ways of starting a child. run_process feeds input,
 * collects output, waits, and reports every ending, including a failed start, in its result.
 * spawn_process hands the pid and pipe ends to the caller, who must close and reap them, and
 * throws when the start fails. The inputs and outputs are often larger than a pipe holds, because
 * that is where a careless order of reads and writes would hang.
 */
#include "core/subprocess.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/scoped_env.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

ProcessResult shell(const std::string& script, ProcessOptions options = {}) {
  return run_process({"/bin/sh", "-c", script}, options);
}

TEST(RunProcess, ReportsHowTheChildEnded) {
  struct Row {
    const char* name;
    std::string script;
    ProcessOutcome outcome;
    int exit_code;
    int signal;
    std::string out;
    std::string err;
  };
  // The unused field has a fixed value: a signalled child has exit code -1, and a child that
  // exited has signal 0. $$ is the shell's own pid, so the third script kills the very process
  // being watched.
  const std::vector<Row> rows = {
      {"success", "printf 'a b'; printf 'oops' >&2", ProcessOutcome::exited, 0, 0, "a b", "oops"},
      {"exit status", "echo x; exit 3", ProcessOutcome::exited, 3, 0, "x\n", ""},
      {"signal", "kill -TERM $$", ProcessOutcome::signalled, -1, SIGTERM, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult result = shell(row.script);
    EXPECT_EQ(result.outcome, row.outcome);
    EXPECT_EQ(result.exit_code, row.exit_code);
    EXPECT_EQ(result.signal, row.signal);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(result.succeeded(), row.outcome == ProcessOutcome::exited && row.exit_code == 0);
  }
}

TEST(RunProcess, ArgumentsReachTheProgramUnchanged) {
  const ProcessResult result =
      run_process({"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "$HOME", "a b", "'q'", ";", ""});
  // The argument after the script becomes $0, so "$@" starts at "$HOME". printf repeats its format
  // for each argument, and the empty last one shows as the final bar with nothing before it.
  EXPECT_EQ(result.out, "$HOME|a b|'q'|;||");
}

TEST(RunProcess, FeedsStandardInputOfAnySize) {
  // Larger than a pipe buffer, so writing and reading must interleave.
  const std::string big(1 << 20, 'z');
  ProcessOptions options;
  options.stdin_text = big;
  EXPECT_EQ(shell("cat", options).out, big);
  // Without text the child reads an empty /dev/null instead of our input.
  EXPECT_EQ(shell("wc -c | tr -d ' '").out, "0\n");
}

TEST(RunProcess, SurvivesAChildThatIgnoresItsInput) {
  ProcessOptions options;
  options.stdin_text = std::string(1 << 20, 'z');
  // The child closes its input before reading, so a megabyte can never be fully delivered. The
  // failed write must neither kill this process by SIGPIPE nor turn the child's success into a
  // failure.
  const ProcessResult result = shell("exec 0<&-; echo done", options);
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.out, "done\n");
}

TEST(RunProcess, EnvironmentChangesSetAndUnset) {
  ScopedEnv env({{"QUAVIX_SUBPROCESS_KEEP", "kept"}, {"QUAVIX_SUBPROCESS_DROP", "dropped"}});
  ProcessOptions options;
  options.environment = {{"QUAVIX_SUBPROCESS_DROP", std::nullopt}, {"QUAVIX_SUBPROCESS_NEW", "new"}};
  // The ${NAME-unset} form gives its fallback only when the variable does not exist, so a variable
  // merely set to empty would fail the test.
  const ProcessResult result = shell(
      "echo \"$QUAVIX_SUBPROCESS_KEEP,${QUAVIX_SUBPROCESS_DROP-unset},$QUAVIX_SUBPROCESS_NEW\"", options);
  EXPECT_EQ(result.out, "kept,unset,new\n");
}

TEST(RunProcess, AMissingProgramIsNotStarted) {
  const ProcessResult result = run_process({"quavix-no-such-program"});
  EXPECT_EQ(result.outcome, ProcessOutcome::not_started);
  EXPECT_EQ(result.error, "No such file or directory");
  ProcessOptions no_search;
  // Without the search, "sh" is not looked up in PATH and the start fails, though the same name
  // would normally be found.
  no_search.search_path = false;
  EXPECT_EQ(run_process({"sh", "-c", "true"}, no_search).outcome, ProcessOutcome::not_started);
  EXPECT_EQ(run_process({}).outcome, ProcessOutcome::not_started);
}

TEST(RunProcess, TimeOutKillsTheWholeProcessGroup) {
  TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  ProcessOptions options;
  options.timeout = 300ms;
  // The grandchild keeps the output pipes open and would outlive a kill of
  // the shell alone.
  const ProcessResult result =
      shell("sleep 60 & echo $! > '" + pid_file.string() + "'; echo started; wait", options);
  EXPECT_EQ(result.outcome, ProcessOutcome::timed_out);
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  // The pid is written before the shell waits, so it must be in the file well within the 300 ms
  // timeout.
  ASSERT_TRUE(in >> grandchild);
  // The grandchild is reparented, so it cannot be reaped here: wait until it
  // is gone or a zombie, under a generous deadline.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The first three fields of the stat file are pid, name in parentheses and state; reading them
  // by blanks works because "(sleep)" holds none. If the process is gone the file does not open,
  // the reads fail and the result is false.
  const auto alive = [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    return stat >> pid >> name >> state && state != "Z";
  };
  while (alive() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive());
}

TEST(RunProcess, DiscardedOutputIsNotKept) {
  ProcessOptions options;
  options.capture_output = false;
  const ProcessResult result = shell("echo out; echo err >&2", options);
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST(RunProcess, KeepsAtMostTheOutputLimit) {
  ProcessOptions options;
  options.max_output_bytes = 10;
  const ProcessResult result = shell("head -c 100000 /dev/zero | tr '\\0' x", options);
  // The child writes 100000 bytes, more than a default Linux pipe holds, and still exits with 0.
  // So output past the limit has to be read and dropped, not left to block the child.
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.out, std::string(10, 'x'));
}

TEST(SpawnProcess, MergedOutputKeepsOrderAndPipesBelongToTheCaller) {
  SpawnOptions options;
  options.output = OutputMode::merge;
  options.stdin_pipe = true;
  const SpawnedProcess child =
      spawn_process({"/bin/sh", "-c", "read line; echo \"1 $line\"; echo 2 >&2"}, options);
  ASSERT_GT(child.pid, 0);
  // Merged output arrives on stdout_fd alone, so there is no second descriptor to read or close.
  EXPECT_EQ(child.stderr_fd, -1);
  ASSERT_EQ(::write(child.stdin_fd, "x\n", 2), 2);
  ::close(child.stdin_fd);
  std::string out;
  char buffer[256];
  ssize_t n;
  // The loop ends at end of file, once the child's side of the pipe is closed. Draining before
  // waitpid keeps a child with much output from blocking while its parent waits.
  while ((n = ::read(child.stdout_fd, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(child.stdout_fd);
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  EXPECT_EQ(out, "1 x\n2\n");
}

TEST(SpawnProcess, ThrowsTheReasonForAFailedStart) {
  try {
    spawn_process({"/nonexistent/program"});
    // Reached only if the call did not throw.
    FAIL() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
}  // namespace core
