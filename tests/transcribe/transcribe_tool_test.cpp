// End-to-end tests: the real orvane-transcribe with the offline recogniser,
// real speech on standard input or in files, JSON lines on standard output.
#include <gtest/gtest.h>
#include <soxr.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/version.hpp"
#include "core/json.hpp"
#include "pocketsphinx_recognizer.hpp"
#include "support/process.hpp"

namespace {

using testing_support::ChildProcess;

const std::string TOOL = TRANSCRIBE_BINARY;
const std::string DATA = TESTDATA_DIR;

// The test writes all of standard input before it reads; a tool that stops
// reading early must not kill the test with SIGPIPE.
const bool sigpipe_ignored = [] {
  // With the signal ignored, a write to a closed pipe fails with EPIPE instead. As a
  // namespace-scope constant this is set up before main() runs any test.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// The status is -1 when wait_exit() yields none within its 90 seconds, which matches neither of
// the exit codes the tests expect, 0 and 1.
struct ToolRun {
  int status = -1;
  std::vector<std::string> lines;
};

// Runs the tool once to its end and returns its exit status and output lines. `args` leaves out
// the program name, which is put in front here.
ToolRun run_tool(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                 std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), TOOL);
  // emplace() does not replace an existing key, so the "1" from the marker row in
  // CommandLineAndCheckOrder survives.
  env.emplace("ORVANE_TRANSCRIBE_DISCLAIMED", "");  // unset unless a test sets it
  ChildProcess child(args, env, std::move(input));
  ToolRun run;
  run.status = child.wait_exit(std::chrono::seconds(90)).value_or(-1);
  run.lines = child.lines();
  return run;
}

// Returns the words of `text`, lower-cased, without punctuation.
std::vector<std::string> word_list(const std::string& text) {
  // Every other character becomes a space, so "Quantize the hi-hat." gives "quantize", "the",
  // "hi-hat". The hyphen stays because dictionary words such as "hi-hat" contain it. The cast to
  // unsigned char is needed because isalnum() is undefined for negative values.
  std::string cleaned;
  for (char c : text)
    cleaned += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '\''
                   ? static_cast<char>(std::tolower(c))
                   : ' ';
  std::istringstream in(cleaned);
  std::vector<std::string> words;
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

// Reads in binary mode, byte for byte. A file that cannot be opened gives an empty string, not an
// error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "go forward ten meters" as raw float32 mono at `rate`.
std::string goforward_float(double rate) {
  const std::string pcm = read_file(DATA + "/goforward.raw");
  std::vector<float> samples(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    int16_t value;
    std::memcpy(&value, pcm.data() + 2 * i, 2);
    samples[i] = static_cast<float>(value) / 32768.0f;
  }
  if (rate != 16000) {
    // At 48000 the output needs three times as many samples as the input; the 16 extra leave room
    // for rounding. The vector is cut to the number really produced afterwards.
    std::vector<float> out(static_cast<std::size_t>(static_cast<double>(samples.size()) * rate / 16000) + 16);
    std::size_t produced = 0;
    // Null specifications select soxr's defaults, which take and return interleaved float32, the
    // layout of these vectors.
    soxr_error_t error = soxr_oneshot(16000, rate, 1, samples.data(), samples.size(), nullptr, out.data(),
                                      out.size(), &produced, nullptr, nullptr, nullptr);
    // soxr reports an error as a C string, with null for success, so it can serve as the exception
    // text.
    if (error != nullptr) throw std::runtime_error(error);
    out.resize(produced);
    samples.swap(out);
  }
  std::string bytes(samples.size() * 4, '\0');
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// Parses one output line and insists on an object whose members are all strings. It throws because
// a gtest ASSERT cannot be used in a function that returns a value; gtest reports the exception as
// a failure of the running test.
core::Json parse_line(const std::string& line) {
  auto parsed = core::parse_json(line);
  if (!parsed || !parsed->is_object()) throw std::runtime_error("not a JSON object: " + line);
  for (const auto& [name, value] : parsed->items()) {
    if (!value.is_string()) throw std::runtime_error("member " + name + " is not a string: " + line);
  }
  return *parsed;
}

// Checks a successful stream run: partial lines, then one final line, and returns the final text.
std::string final_of_stream(const ToolRun& run) {
  EXPECT_EQ(run.status, 0);
  if (run.lines.empty()) throw std::runtime_error("no output");
  // Stops before the last line, which has to be the final one. A run without partials has a single
  // line and skips the loop.
  for (std::size_t i = 0; i + 1 < run.lines.size(); ++i) {
    const auto object = parse_line(run.lines[i]);
    EXPECT_EQ(object.size(), 1u) << run.lines[i];
    EXPECT_TRUE(object.contains("partial")) << run.lines[i];
  }
  const auto last = parse_line(run.lines.back());
  if (!last.contains("final")) throw std::runtime_error("last line is not final: " + run.lines.back());
  return last["final"].get<std::string>();
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directories.
    empty_model_dir_ =
        std::filesystem::temp_directory_path() / ("transcribe-no-model-" + std::to_string(::getpid()));
    std::filesystem::create_directories(empty_model_dir_);
  }
  // Also removes what a test has built inside. remove_all() deletes symbolic links themselves and
  // does not follow them, so the stock files linked by the damaged-model test stay.
  void TearDown() override { std::filesystem::remove_all(empty_model_dir_); }

  std::filesystem::path empty_model_dir_;
};

TEST_F(ToolTest, CommandLineAndCheckOrder) {
  // Points the tool at a directory that exists but holds no model.
  const std::map<std::string, std::string> no_model = {
      {"ORVANE_TRANSCRIBE_MODEL_DIR", empty_model_dir_.string()}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;
    int status;
  };
  // Some rows carry two faults at once to pin which one is reported. A missing file comes before a
  // missing model, and a missing model before a bad rate. "inf" is accepted as a number and then
  // refused as a format, while "abc" is already a usage error.
  const std::vector<Case> cases = {
      {"no arguments", {}, {}, R"({"error":"usage"})", 1},
      {"two paths", {"a.wav", "b.wav"}, {}, R"({"error":"usage"})", 1},
      {"missing file", {"/no/such/memo.wav"}, {}, R"({"error":"file_not_found"})", 1},
      {"missing file before the recognizer",
       {"/no/such/memo.wav"},
       no_model,
       R"({"error":"file_not_found"})",
       1},
      {"no model, stream", {"--stream"}, no_model, R"({"error":"recognizer_unavailable"})", 1},
      {"no model, file",
       {DATA + "/double_the_tempo.wav"},
       no_model,
       R"({"error":"recognizer_unavailable"})",
       1},
      {"recognizer before the format",
       {"--stream", "--rate", "inf"},
       no_model,
       R"({"error":"recognizer_unavailable"})",
       1},
      {"infinite rate", {"--stream", "--rate", "inf"}, {}, R"({"error":"bad_format"})", 1},
      {"rate too low", {"--stream", "--rate", "100"}, {}, R"({"error":"bad_format"})", 1},
      {"rate too high", {"--stream", "--rate", "1e7"}, {}, R"({"error":"bad_format"})", 1},
      {"directory",
       {DATA},
       {},
       R"({"detail":"The audio file could not be read: it is a directory.","error":"recognition_failed"})",
       1},
      {"empty input", {"--stream"}, {}, R"({"final":""})", 0},
      {"stream wins over a path", {DATA + "/double_the_tempo.wav", "--stream"}, {}, R"({"final":""})", 0},
      {"an unusable rate is a usage error", {"--stream", "--rate", "abc"}, {}, R"({"error":"usage"})", 1},
      {"a rate without its value", {"--stream", "--rate"}, {}, R"({"error":"usage"})", 1},
      {"marker set: no re-launch, same output",
       {"a.wav", "b.wav"},
       {{"ORVANE_TRANSCRIBE_DISCLAIMED", "1"}},
       R"({"error":"usage"})",
       1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const ToolRun run = run_tool(row.args, std::nullopt, row.env);
    // Compares the whole output, so a second line or a different member order fails too.
    EXPECT_EQ(run.lines, std::vector<std::string>{row.line});
    EXPECT_EQ(run.status, row.status);
  }
}

TEST_F(ToolTest, HelpAndVersionGoToStandardOutput) {
  const ToolRun help = run_tool({"--help"});
  EXPECT_EQ(help.status, 0);
  ASSERT_FALSE(help.lines.empty());
  EXPECT_EQ(help.lines[0], "Usage: orvane-transcribe --stream [--rate HZ]");
  EXPECT_EQ(help.lines[1], "       orvane-transcribe FILE");
  const ToolRun version = run_tool({"--version"});
  EXPECT_EQ(version.status, 0);
  // The expected text is built from the same functions the project provides for its version, so a
  // new version or build needs no change here.
  EXPECT_EQ(version.lines,
            std::vector<std::string>{"orvane-transcribe " + std::string(cli::project_version()) + " (build " +
                                     std::string(cli::build_id()) + ")"});
}

TEST_F(ToolTest, DamagedModelMakesTheRecognizerUnavailable) {
  // The stock model with one acoustic file cut short.
  const std::filesystem::path stock = transcribe::DEFAULT_MODEL_DIR;
  // Builds a model directory out of links to the stock files, with a real file only for the
  // damaged part.
  const auto model = empty_model_dir_ / "damaged";
  std::filesystem::create_directories(model / "en-us");
  for (const char* file : {"en-us.lm.bin", "cmudict-en-us.dict"})
    std::filesystem::create_symlink(stock / file, model / file);
  for (const auto& entry : std::filesystem::directory_iterator(stock / "en-us")) {
    // "means" must not be linked: opening the link for writing below would follow it and truncate
    // the stock file.
    if (entry.path().filename() != "means")
      std::filesystem::create_symlink(entry.path(), model / "en-us" / entry.path().filename());
  }
  // Keeps the first 1000 bytes. Each file is still present under its own name, so a check that the
  // files exist cannot notice the damage; it shows only when the contents are loaded.
  std::ofstream(model / "en-us" / "means", std::ios::binary)
      << read_file(stock / "en-us" / "means").substr(0, 1000);

  const ToolRun run = run_tool({"--stream"}, std::nullopt, {{"ORVANE_TRANSCRIBE_MODEL_DIR", model.string()}});
  EXPECT_EQ(run.lines, std::vector<std::string>{R"({"error":"recognizer_unavailable"})"});
  EXPECT_EQ(run.status, 1);
}

TEST_F(ToolTest, UnreadableFileIsARecognitionFailure) {
  const ToolRun run = run_tool({DATA + "/not_audio.wav"});
  // An ASSERT, because the next line indexes the first element.
  ASSERT_EQ(run.lines.size(), 1u);
  const auto object = parse_line(run.lines[0]);
  EXPECT_EQ(object["error"], "recognition_failed");
  // Only the start of the detail is fixed; the reason that follows it is left open.
  EXPECT_EQ(object["detail"].get<std::string>().rfind("The audio file could not be read: ", 0), 0u)
      << run.lines[0];
  EXPECT_EQ(run.status, 1);
}

TEST_F(ToolTest, StreamsRealSpeechAt48kHz) {
  // No --rate is given, so the words come out right only if the tool takes its input as 48 kHz by
  // default.
  const ToolRun run = run_tool({"--stream"}, goforward_float(48000));
  const std::string final_text = final_of_stream(run);
  EXPECT_EQ(word_list(final_text), (std::vector<std::string>{"go", "forward", "ten", "meters"}));
  ASSERT_GE(run.lines.size(), 2u) << "no partial line";
  // Each partial carries the whole transcript so far, which starts with the first word.
  EXPECT_EQ(word_list(parse_line(run.lines[run.lines.size() - 2])["partial"].get<std::string>()).front(),
            "go");
}

TEST_F(ToolTest, StreamsRealSpeechAtAGivenRate) {
  // At 16000 goforward_float() skips the resampler, so the tool gets the recorded samples merely
  // converted to float.
  const ToolRun run = run_tool({"--stream", "--rate", "16000"}, goforward_float(16000));
  EXPECT_EQ(word_list(final_of_stream(run)), (std::vector<std::string>{"go", "forward", "ten", "meters"}));
}

TEST_F(ToolTest, StreamDropsATrailingPartialFrame) {
  // A mono float32 frame is 4 bytes, so these 3 can never complete one. The tool must still finish
  // with the normal transcript and status 0.
  const ToolRun run = run_tool({"--stream"}, goforward_float(48000) + "\x7f\x7f\x7f");
  EXPECT_EQ(word_list(final_of_stream(run)), (std::vector<std::string>{"go", "forward", "ten", "meters"}));
}

TEST_F(ToolTest, SilenceAndGarbageSamplesEndWithAnEmptyFinal) {
  struct Case {
    const char* name;
    float value;
  };
  const std::vector<Case> cases = {
      {"digital silence", 0.0f},
      {"not a number", std::numeric_limits<float>::quiet_NaN()},
      {"infinity", std::numeric_limits<float>::infinity()},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Two seconds at 48 kHz: 96000 samples, or 384000 bytes.
    const std::vector<float> samples(48000 * 2, row.value);
    std::string bytes(samples.size() * 4, '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    const ToolRun run = run_tool({"--stream"}, bytes);
    // The final is the only line allowed, so these samples must not lead to a partial either.
    EXPECT_EQ(run.lines, std::vector<std::string>{R"({"final":""})"});
    EXPECT_EQ(run.status, 0);
  }
}

TEST_F(ToolTest, TranscribesFiles) {
  struct Case {
    const char* file;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"goforward-44k-stereo.flac", {"go", "forward", "ten", "meters"}},
      {"remove_the_last_four_bars.wav", {"remove", "the", "last", "four", "bars"}},
      {"double_the_tempo.wav", {"double", "the", "tempo"}},
      // Producer words the stock dictionary lacks.
      {"quantize_the_hi-hat.wav", {"quantize", "the", "hi-hat"}},
  };
  // Unlike a stream, a file gives one line with a "text" member and no partials. word_list() takes
  // case and punctuation out of the comparison.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.file);
    const ToolRun run = run_tool({DATA + "/" + row.file});
    ASSERT_EQ(run.lines.size(), 1u);
    const auto object = parse_line(run.lines[0]);
    ASSERT_TRUE(object.contains("text")) << run.lines[0];
    EXPECT_EQ(word_list(object["text"].get<std::string>()), row.words);
    EXPECT_EQ(run.status, 0);
  }
}

TEST_F(ToolTest, RelativePathsAreTakenAgainstTheCurrentDirectory) {
  const auto previous = std::filesystem::current_path();
  // The working directory belongs to the whole process and is inherited by the child. It is put
  // back before the check, so later tests start from the usual place whether or not this one
  // fails.
  std::filesystem::current_path(DATA);
  const ToolRun run = run_tool({"double_the_tempo.wav"});
  std::filesystem::current_path(previous);
  EXPECT_EQ(run.lines, std::vector<std::string>{R"({"text":"double the tempo"})"});
}

}  // namespace
