/*
 * Checks the tool's line output: the JSON text, the exit status derived from the fields, the
 * writing of a line, and emit, which joins all three. line_text and exit_status_for are compared
 * by value, while write_line and emit go to the descriptor of a temporary file that contents()
 * reads back.
 */
#include "output.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.hpp"

namespace transcribe {
namespace {

// Returns what was written to `file` from its start.
std::string contents(std::FILE* file) {
  std::fflush(file);
  // The tests write through the file's descriptor, which leaves the shared offset behind the last
  // line, so reading starts with a rewind.
  std::rewind(file);
  std::string text;
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    text.append(chunk, n);
  return text;
}

TEST(Output, WritesCompactJsonOfStrings) {
  struct Case {
    const char* name;
    Fields fields;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"final", {{"final", "go forward ten meters"}}, R"({"final":"go forward ten meters"})"},
      {"empty partial", {{"partial", ""}}, R"({"partial":""})"},
      {"usage", {{"error", "usage"}}, R"({"error":"usage"})"},
      {"failure with detail",
       {{"error", "recognition_failed"}, {"detail", "timeout"}},
       R"({"detail":"timeout","error":"recognition_failed"})"},
      {"quotes, slash and control", {{"text", "a \"b\"/c\n\td"}}, R"({"text":"a \"b\"/c\n\td"})"},
      {"non-ASCII escaped", {{"text", "caf\xc3\xa9"}}, R"({"text":"caf\u00e9"})"},
      {"invalid UTF-8 replaced", {{"text", "a\xff"}}, R"({"text":"a\ufffd"})"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(line_text(row.fields), row.line);
    // Whatever the escaping, a reader gets the object back.
    auto parsed = core::parse_json(line_text(row.fields));
    // A failed parse has no object to ask for its size, so this check has to stop the test.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->size(), row.fields.size());
  }
}

// The presence of an error member decides, not its text: an empty final still gives 0.
TEST(Output, ExitStatusFollowsTheErrorMember) {
  EXPECT_EQ(exit_status_for({{"final", ""}}), 0);
  EXPECT_EQ(exit_status_for({{"text", "x"}}), 0);
  EXPECT_EQ(exit_status_for({{"error", "usage"}}), 1);
  EXPECT_EQ(exit_status_for({{"error", "recognition_failed"}, {"detail", "timeout"}}), 1);
}

TEST(Output, WriteLineEndsWithOneLineFeed) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  write_line({{"partial", "go"}}, fileno(file));
  write_line({{"final", "go forward"}}, fileno(file));
  EXPECT_EQ(contents(file), "{\"partial\":\"go\"}\n{\"final\":\"go forward\"}\n");
  std::fclose(file);
}

TEST(Output, ConcurrentWritersNeverMixLines) {
  // Lines longer than a pipe's atomic write, from many threads at once.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  constexpr int THREADS = 8;
  constexpr int LINES = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    writers.emplace_back([t, fd] {
      // Each thread repeats its own letter 9000 times, so a line pieced together from two threads
      // shows as broken JSON, a wrong length or a second letter.
      const std::string value(9000, static_cast<char>('a' + t));
      for (int i = 0; i < LINES; ++i)
        write_line({{"partial", value}}, fd);
    });
  }
  // All writers must be done before the file is read, or the count below would come up short.
  for (auto& writer : writers)
    writer.join();

  std::istringstream lines(contents(file));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    auto parsed = core::parse_json(line);
    ASSERT_TRUE(parsed.has_value()) << "mixed line " << count;
    const std::string value = (*parsed)["partial"].get<std::string>();
    ASSERT_EQ(value.size(), 9000u);
    ASSERT_EQ(value.find_first_not_of(value.front()), std::string::npos);
  }
  // 8 threads with 200 lines each make 1600. A line lost as a whole would pass the checks in the
  // loop and show up here.
  EXPECT_EQ(count, THREADS * LINES);
  std::fclose(file);
}

// Carries the status out of emit when the test's exit function throws it.
struct Exited {
  int status;
};

TEST(Output, EmitWritesThenExitsWithTheStatus) {
  struct Case {
    const char* name;
    Fields fields;
    int status;
  };
  const std::vector<Case> cases = {
      {"final", {{"final", "x"}}, 0},
      {"text", {{"text", "x"}}, 0},
      {"error", {{"error", "auth_denied"}}, 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    try {
      emit(row.fields, fileno(file), [](int status) { throw Exited{status}; });
      // Reached when emit comes back without the exit function having thrown.
      FAIL() << "emit returned";
    } catch (const Exited& exited) {
      EXPECT_EQ(exited.status, row.status);
    }
    // The throw leaves emit at the exit call, so finding the full line here shows that it was
    // written before the exit.
    EXPECT_EQ(contents(file), line_text(row.fields) + "\n");
    std::fclose(file);
  }
}

}  // namespace
}  // namespace transcribe
