/*
 * Tests the tool's stream and file modes from arguments to output lines and exit status, with a
 * scripted speech platform in place of a real one. run_tool_with sends the output to a temporary
 * file, turns the exit into an exception and returns what was written; the tests compare that with
 * the calls and audio buffers in the fake's record. The framing and reader tests skip the tool and
 * feed read_stdin_frames or StdinReader through a Pipe. Other threads may add to the record, so
 * tests read it under its mutex.
 */
#include "modes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "fake_speech.hpp"

namespace transcribe_test {
namespace {

using std::chrono::milliseconds;

// Thrown by the exit function that run_tool_with installs, so that an exit unwinds to the test
// instead of ending the test program.
struct Exited {
  int status;
};

// What one run of the tool's core left behind.
struct ToolRun {
  // Stays -1 when the tool returns without calling its exit function, which no test accepts.
  int status = -1;
  std::vector<std::string> lines;
};

// Stands in for the tool's standard input. The write end closes separately, because closing it is
// how a test ends the input.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    close_write();
    ::close(fds_[0]);
  }
  int read_end() const { return fds_[0]; }
  void write(const std::string& bytes) {
    // ASSERT macros need a function returning void and leave only that function. Some tests write
    // before anything reads, so the bytes have to fit in the pipe's own buffer; a few samples do.
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    // Makes a second close, such as the destructor's, do nothing.
    fds_[1] = -1;
  }
  // Waits (generously) until the reader has taken every byte written so far.
  void wait_drained() const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int unread = 0;
    // FIONREAD gives the count of bytes still in the pipe. Zero means the reader has taken them,
    // not that it has finished with them, which is enough to keep the next write out of the same
    // read.
    while (::ioctl(fds_[0], FIONREAD, &unread) == 0 && unread > 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(unread, 0) << "the reader left bytes in the pipe";
  }

 private:
  int fds_[2];
};

// Returns the samples as raw bytes in the machine's own order, four for each: three samples make
// 12 bytes.
std::string floats(const std::vector<float>& samples) {
  std::string bytes(samples.size() * 4, '\0');
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// Runs the tool's core with `args` against the scripted platform.
ToolRun run_tool_with(FakePlatform& platform, const std::shared_ptr<RunLoop>& loop,
                      const std::vector<std::string>& args, int input_fd,
                      milliseconds deadline = milliseconds(3000)) {
  std::FILE* out = std::tmpfile();
  ToolContext context(platform, *loop);
  context.input_fd = input_fd;
  // The tool writes through the descriptor while this function reads back through the stream, so
  // the rewind below is needed to return their shared position to the start.
  context.output_fd = fileno(out);
  // One deadline serves both modes, so a test that expects a time-out can shorten it without
  // knowing which applies.
  context.stream_deadline = deadline;
  context.file_deadline = deadline;
  context.exit_fn = [](int status) { throw Exited{status}; };
  ToolRun run;
  try {
    run_tool(context, args);
  } catch (const Exited& exited) {
    run.status = exited.status;
  }
  std::fflush(out);
  std::rewind(out);
  char line[4096];
  // fgets takes at most 4095 characters at a time, so a longer line would come back as several
  // entries.
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    run.lines.push_back(text);
  }
  std::fclose(out);
  return run;
}

// Waits up to five seconds for `ready` to hold over the fake's record.
template <typename Predicate>
bool wait_for_record(FakePlatform& platform, Predicate ready) {
  const auto limit = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < limit) {
    {
      // `ready` runs with the mutex held and must not call add or snapshot_calls, which lock it
      // again. The lock is dropped before the sleep so that the fake can record.
      std::lock_guard lock(platform.record().mutex);
      if (ready(platform.record())) return true;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

// Gives each test a new run loop and an input pipe that stays open until the test closes it.
class ModesTest : public ::testing::Test {
 protected:
  std::shared_ptr<RunLoop> loop_ = std::make_shared<RunLoop>();
  Pipe input_;
};

TEST_F(ModesTest, ChecksRunInTheirOrder) {
  // A directory is enough here: the rows that use it need a path that exists, and they fail before
  // any recognition.
  const std::string existing = std::filesystem::temp_directory_path().string();
  struct Case {
    const char* name;
    FakeScript script;
    std::vector<std::string> args;
    std::string line;
    std::vector<std::string> calls;
  };
  FakeScript denied;
  denied.status = AuthorizationStatus::denied;
  FakeScript restricted;
  restricted.status = AuthorizationStatus::restricted;
  FakeScript undetermined;
  undetermined.status = AuthorizationStatus::not_determined;
  FakeScript no_recognizer;
  no_recognizer.has_recognizer = false;
  FakeScript unavailable;
  unavailable.available = false;
  // Each row stops at one check and lists the calls made up to it, so moving a check shows even
  // where the error line stays the same. The missing file, for example, is paired with a denied
  // status and no calls, which proves that the file is looked up before authorisation is asked
  // for.
  const std::vector<Case> cases = {
      {"usage before anything", denied, {"t"}, R"({"error":"usage"})", {}},
      {"missing file before authorisation",
       denied,
       {"t", "/no/such/file.wav"},
       R"({"error":"file_not_found"})",
       {}},
      {"denied", denied, {"t", existing}, R"({"error":"auth_denied"})", {"authorize"}},
      {"restricted", restricted, {"t", "--stream"}, R"({"error":"auth_denied"})", {"authorize"}},
      {"not determined", undetermined, {"t", "--stream"}, R"({"error":"auth_denied"})", {"authorize"}},
      {"no recognizer",
       no_recognizer,
       {"t", "--stream"},
       R"({"error":"recognizer_unavailable"})",
       {"authorize", "recognizer"}},
      {"recognizer not available",
       unavailable,
       {"t", existing},
       R"({"error":"recognizer_unavailable"})",
       {"authorize", "recognizer"}},
      {"bad format after the recognizer",
       FakeScript{},
       {"t", "--stream", "--rate", "inf"},
       R"({"error":"bad_format"})",
       {"authorize", "recognizer", "buffer_request"}},
      {"rate too low for a format",
       FakeScript{},
       {"t", "--stream", "--rate", "1"},
       R"({"error":"bad_format"})",
       {"authorize", "recognizer", "buffer_request"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    FakePlatform platform(row.script, loop_);
    const ToolRun run = run_tool_with(platform, loop_, row.args, input_.read_end());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines, std::vector<std::string>{row.line});
    EXPECT_EQ(platform.record().snapshot_calls(), row.calls);
  }
}

TEST_F(ModesTest, StreamWritesPartialsThenTheFinal) {
  FakeScript script;
  script.partials = {"play", "play the bass"};
  script.final_text = "Play the bass line.";
  FakePlatform platform(script, loop_);
  // The 12 bytes and the end of the input are in place before the tool starts, so one read takes
  // all three samples and they arrive as one buffer.
  input_.write(floats({0.1f, -0.2f, 0.3f}));
  input_.close_write();
  const ToolRun run = run_tool_with(platform, loop_, {"t", "--stream"}, input_.read_end());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.lines, (std::vector<std::string>{R"({"partial":"play"})", R"({"partial":"play the bass"})",
                                                 R"({"final":"Play the bass line."})"}));
  auto& record = platform.record();
  std::lock_guard lock(record.mutex);
  ASSERT_TRUE(record.options.has_value());
  EXPECT_TRUE(record.options->should_report_partial_results);
  // The script leaves on_device at true, so the request has to demand it; the next test covers the
  // other case.
  EXPECT_TRUE(record.options->requires_on_device_recognition);
  EXPECT_EQ(record.buffers, (std::vector<std::vector<float>>{{0.1f, -0.2f, 0.3f}}));
  EXPECT_EQ(record.end_audio_calls, 1);
}

TEST_F(ModesTest, StreamAsksForOnDeviceOnlyWhereSupported) {
  FakeScript script;
  script.on_device = false;
  // An empty final text is still an answer: it must be written as such and not be taken for a
  // missing one.
  script.final_text = "";
  FakePlatform platform(script, loop_);
  input_.close_write();
  const ToolRun run = run_tool_with(platform, loop_, {"t", "--stream"}, input_.read_end());
  EXPECT_EQ(run.lines, std::vector<std::string>{R"({"final":""})"});
  std::lock_guard lock(platform.record().mutex);
  EXPECT_FALSE(platform.record().options->requires_on_device_recognition);
}

TEST_F(ModesTest, StreamEndsWithTheRecognizersAnswer) {
  struct Case {
    const char* name;
    std::optional<std::string> final_text;
    std::optional<std::string> error;
    std::string line;
    int status;
  };
  const std::vector<Case> cases = {
      {"error", std::nullopt, "No speech detected",
       R"({"detail":"No speech detected","error":"recognition_failed"})", 1},
      {"final wins over an error in the same call", "go", "ignored", R"({"final":"go"})", 0},
      // A callback with neither gives no signal: the wait runs into its deadline.
      {"neither", std::nullopt, std::nullopt, R"({"detail":"timeout","error":"recognition_failed"})", 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    FakeScript script;
    script.final_text = row.final_text;
    script.error = row.error;
    FakePlatform platform(script, loop_);
    // Each row closes its input, so it needs a pipe of its own rather than the fixture's.
    Pipe input;
    input.close_write();
    // The short deadline is for the row without an answer, which has to wait it out.
    const ToolRun run =
        run_tool_with(platform, loop_, {"t", "--stream"}, input.read_end(), milliseconds(300));
    EXPECT_EQ(run.lines, std::vector<std::string>{row.line});
    EXPECT_EQ(run.status, row.status);
  }
}

TEST_F(ModesTest, StdinFramingKeepsPartialFramesForTheNextRead) {
  // 10 bytes in one write: one buffer of 2 frames; the last 2 bytes wait.
  auto platform = std::make_shared<FakePlatform>(FakeScript{}, loop_);
  auto recognizer = platform->make_default_recognizer();
  auto buffers = recognizer->make_buffer_request({});
  const auto format = AudioFormat::standard(48000, 1);
  ASSERT_TRUE(format.has_value());

  std::string bytes = floats({0.5f, -0.25f, 0.125f});
  // read_stdin_frames blocks until the input ends, so it runs on its own thread while the test
  // writes.
  std::thread reader([&] { read_stdin_frames(input_.read_end(), *format, *buffers); });
  input_.write(bytes.substr(0, 10));
  // The rest of the third frame and one stray byte arrive after that read.
  input_.wait_drained();
  input_.write(bytes.substr(10) + "\x01");
  input_.close_write();
  // After the join nothing more is recorded, so the checks see the final state.
  reader.join();

  auto& record = platform->record();
  std::lock_guard lock(record.mutex);
  // The first 10 bytes hold two frames and leave 2 bytes. With the 3 bytes of the second write
  // that makes 5: one more frame, 0.125, and a stray byte that is dropped at the end.
  EXPECT_EQ(record.buffers, (std::vector<std::vector<float>>{{0.5f, -0.25f}, {0.125f}}));
  EXPECT_EQ(record.end_audio_calls, 1);
}

TEST_F(ModesTest, StdinFramingTable) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::size_t> frames_per_buffer;
  };
  // Each entry of `writes` is one read, and the numbers are the frames in each buffer that
  // results. Four single bytes give one buffer, at the fourth read; ten then six give two frames
  // with 2 bytes over, then 2 + 6 = 8 bytes, two frames more. Zero bytes are built with a count
  // because a literal would end at the first of them.
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"under one frame", {"\x01\x02\x03"}, {}},
      {"one byte at a time", {"\x01", "\x02", "\x03", "\x04"}, {1}},
      {"exact frames", {std::string(16, '\0')}, {4}},
      {"ten bytes", {std::string(10, '\0')}, {2}},
      {"ten then six", {std::string(10, '\0'), std::string(6, '\0')}, {2, 2}},
  };
  const auto format = AudioFormat::standard(16000, 1);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    FakePlatform platform(FakeScript{}, loop_);
    auto recognizer = platform.make_default_recognizer();
    auto buffers = recognizer->make_buffer_request({});
    Pipe input;
    std::thread reader([&] { read_stdin_frames(input.read_end(), *format, *buffers); });
    for (const auto& bytes : row.writes) {
      input.write(bytes);
      input.wait_drained();  // one read per write
    }
    input.close_write();
    reader.join();
    std::lock_guard lock(platform.record().mutex);
    std::vector<std::size_t> frames;
    for (const auto& buffer : platform.record().buffers)
      frames.push_back(buffer.size());
    EXPECT_EQ(frames, row.frames_per_buffer);
    // The audio is ended once in each row, even when no whole frame came.
    EXPECT_EQ(platform.record().end_audio_calls, 1);
  }
}

// Stream mode's reader must never outlive the mode: stop() wakes it while it
// waits on input that is still open, and ends nothing it did not see end.
TEST_F(ModesTest, StdinReaderStopsThroughItsPipe) {
  struct Case {
    const char* name;
    bool close_input_first;
    int end_audio_calls;
  };
  // Stopping must not pass for the end of the input: it leaves the count at 0 while the input is
  // open, and adds nothing to the 1 of an input that did end.
  const std::vector<Case> cases = {
      {"input still open", false, 0},
      {"input ended before the stop", true, 1},
  };
  const auto format = AudioFormat::standard(16000, 1);
  ASSERT_TRUE(format.has_value());
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    FakePlatform platform(FakeScript{}, loop_);
    auto recognizer = platform.make_default_recognizer();
    Pipe input;
    StdinReader reader(input.read_end(), *format, recognizer->make_buffer_request({}));
    input.write(floats({0.5f, 0.25f}));
    // Without this wait the stop could come before the reader has taken the samples, and the
    // buffer check below would depend on timing.
    ASSERT_TRUE(wait_for_record(platform, [](const auto& record) { return !record.buffers.empty(); }));
    if (row.close_input_first) {
      input.close_write();
      ASSERT_TRUE(wait_for_record(platform, [](const auto& record) { return record.end_audio_calls > 0; }));
    }
    const auto stop_started = Clock::now();
    reader.stop();
    reader.stop();  // a second stop is harmless
    // With the input still open, a stop that waited for more bytes or for the end would not
    // return; the bound also catches a slow wake-up.
    EXPECT_LT(Clock::now() - stop_started, std::chrono::seconds(1));
    std::lock_guard lock(platform.record().mutex);
    EXPECT_EQ(platform.record().buffers, (std::vector<std::vector<float>>{{0.5f, 0.25f}}));
    EXPECT_EQ(platform.record().end_audio_calls, row.end_audio_calls);
  }
}

TEST_F(ModesTest, StreamTimesOutAndCancelsWhenTheRecognizerNeverAnswers) {
  FakeScript script;
  script.answers = false;
  FakePlatform platform(script, loop_);
  input_.write(floats({0.0f, 0.0f}));  // audio keeps the stream open
  const auto start = Clock::now();
  const ToolRun run = run_tool_with(platform, loop_, {"t", "--stream"}, input_.read_end(), milliseconds(250));
  // Shows that the tool waited out its whole deadline and did not fail early for another reason.
  EXPECT_GE(Clock::now() - start, milliseconds(250));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.lines, std::vector<std::string>{R"({"detail":"timeout","error":"recognition_failed"})"});
  const auto calls = platform.record().snapshot_calls();
  ASSERT_FALSE(calls.empty());
  // The cancel comes last, after the task was started and left unanswered.
  EXPECT_EQ(calls.back(), "cancel");
  // The mode stopped and joined its reader before ending: the input is still
  // open, yet the reader is gone without having ended the audio.
  std::lock_guard lock(platform.record().mutex);
  EXPECT_EQ(platform.record().end_audio_calls, 0);
}

TEST_F(ModesTest, FileModeWritesTheText) {
  // TESTDATA_DIR must be a string literal, since it is joined to the file name at compile time.
  const std::string path = TESTDATA_DIR "/double_the_tempo.wav";
  FakeScript script;
  script.partials = {"ignored"};  // a file result that is not final is ignored
  script.final_text = "Double the tempo.";
  FakePlatform platform(script, loop_);
  const ToolRun run = run_tool_with(platform, loop_, {"t", path}, input_.read_end());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.lines, std::vector<std::string>{R"({"text":"Double the tempo."})"});
  std::lock_guard lock(platform.record().mutex);
  EXPECT_EQ(platform.record().file_path, path);
  // File mode asks for no partial results, and run.lines above shows that it writes none even when
  // the fake sends one.
  EXPECT_FALSE(platform.record().options->should_report_partial_results);
}

TEST_F(ModesTest, FileModeTakesRelativePathsAgainstTheCurrentDirectory) {
  FakeScript script;
  script.final_text = "x";
  FakePlatform platform(script, loop_);
  const auto previous = std::filesystem::current_path();
  // The current directory belongs to the whole process, so it is put back right after the run,
  // before any check can leave the test.
  std::filesystem::current_path(TESTDATA_DIR);
  const ToolRun run = run_tool_with(platform, loop_, {"t", "double_the_tempo.wav"}, input_.read_end());
  std::filesystem::current_path(previous);
  EXPECT_EQ(run.status, 0);
  std::lock_guard lock(platform.record().mutex);
  // The recogniser has to be given the full path, not the relative one from the arguments.
  EXPECT_EQ(platform.record().file_path, std::string(TESTDATA_DIR) + "/double_the_tempo.wav");
}

TEST_F(ModesTest, FileModeErrorsAndTimeout) {
  struct Case {
    const char* name;
    FakeScript script;
    std::string line;
  };
  // Neither script sets a final text: one answers with an error, the other never calls back and so
  // runs into the 200 ms deadline.
  FakeScript failing;
  failing.error = "The file could not be read.";
  FakeScript silent;
  silent.answers = false;
  const std::vector<Case> cases = {
      {"recognizer error", failing,
       R"({"detail":"The file could not be read.","error":"recognition_failed"})"},
      {"no answer", silent, R"({"detail":"timeout","error":"recognition_failed"})"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    FakePlatform platform(row.script, loop_);
    // The directory itself serves as the file, since the path only has to exist and the fake
    // supplies the outcome.
    const ToolRun run =
        run_tool_with(platform, loop_, {"t", TESTDATA_DIR}, input_.read_end(), milliseconds(200));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines, std::vector<std::string>{row.line});
    // The file task is not cancelled on time-out.
    const auto calls = platform.record().snapshot_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "cancel"), 0);
  }
}

}  // namespace
}  // namespace transcribe_test
