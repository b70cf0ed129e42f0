/*
 * Checks how an argument list becomes a mode, a path and a sample rate. Two tests run tables
 * through parse_command_line, one for mode and path and one for the rate. The other two call
 * parse_c_double and stream_rate directly, to pin the decimal point under a foreign locale and the
 * handling of infinite rates.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

namespace transcribe {
namespace {

TEST(CommandLine, ChoosesTheMode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Mode mode;
    std::string path;
  };
  // --stream wins wherever it stands, even as element 0. A path counts when it is the single
  // argument after the program name, so a lone --rate is taken as a path, while --rate 16000 makes
  // two arguments and gives usage.
  const std::vector<Case> cases = {
      {"no arguments", {"orvane-transcribe"}, Mode::usage, ""},
      {"two paths", {"orvane-transcribe", "a.wav", "b.wav"}, Mode::usage, ""},
      {"one path", {"orvane-transcribe", "memo.m4a"}, Mode::file, "memo.m4a"},
      {"stream alone", {"orvane-transcribe", "--stream"}, Mode::stream, ""},
      {"stream after a path", {"orvane-transcribe", "memo.wav", "--stream"}, Mode::stream, ""},
      {"stream before a path", {"orvane-transcribe", "--stream", "memo.wav"}, Mode::stream, ""},
      {"stream as the program name", {"--stream"}, Mode::stream, ""},
      {"rate without stream", {"orvane-transcribe", "--rate", "16000"}, Mode::usage, ""},
      {"rate flag as the one path", {"orvane-transcribe", "--rate"}, Mode::file, "--rate"},
      {"empty path", {"orvane-transcribe", ""}, Mode::file, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const CommandLine line = parse_command_line(row.args);
    EXPECT_EQ(line.mode, row.mode);
    EXPECT_EQ(line.path, row.path);
  }
}

TEST(CommandLine, ReadsTheRateOrFallsBackTo48000) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    double rate;
  };
  // A rate must be positive and fill its whole argument, or it falls back to 48000. The first
  // --rate decides alone: x followed by a second --rate 16000 gives 48000, not 16000.
  const std::vector<Case> cases = {
      {"no rate", {"t", "--stream"}, 48000},
      {"16000", {"t", "--stream", "--rate", "16000"}, 16000},
      {"fraction", {"t", "--stream", "--rate", "22050.5"}, 22050.5},
      {"exponent", {"t", "--rate", "4.41e4", "--stream"}, 44100},
      {"plus sign", {"t", "--stream", "--rate", "+8000"}, 8000},
      {"zero", {"t", "--stream", "--rate", "0"}, 48000},
      {"negative", {"t", "--stream", "--rate", "-5"}, 48000},
      {"not a number", {"t", "--stream", "--rate", "abc"}, 48000},
      {"leading blank", {"t", "--stream", "--rate", " 16000"}, 48000},
      {"trailing blank", {"t", "--stream", "--rate", "16000 "}, 48000},
      {"trailing text", {"t", "--stream", "--rate", "16000hz"}, 48000},
      {"empty", {"t", "--stream", "--rate", ""}, 48000},
      {"decimal comma", {"t", "--stream", "--rate", "16000,5"}, 48000},
      {"nan", {"t", "--stream", "--rate", "nan"}, 48000},
      {"rate as the last argument", {"t", "--stream", "--rate"}, 48000},
      {"first rate wins", {"t", "--stream", "--rate", "8000", "--rate", "16000"}, 8000},
      {"first rate unusable", {"t", "--stream", "--rate", "x", "--rate", "16000"}, 48000},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const CommandLine line = parse_command_line(row.args);
    EXPECT_EQ(line.mode, Mode::stream);
    EXPECT_DOUBLE_EQ(line.rate, row.rate);
  }
}

TEST(CommandLine, ParsesInTheCLocaleWhateverTheUserLocale) {
  // A locale with a decimal comma, when the machine has one.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // The next setlocale call may overwrite the string behind the returned pointer, so the name is
  // copied before the locale changes.
  const std::string saved = previous != nullptr ? previous : "C";
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no German locale here";
  EXPECT_EQ(parse_c_double("22050.5"), 22050.5);
  EXPECT_EQ(parse_c_double("22050,5"), std::nullopt);
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

// 1e999 is beyond the largest double, about 1.8e308, and comes out infinite just as inf does.
// Neither falls back to 48000 the way nan does.
TEST(CommandLine, InfiniteRateIsKeptForTheFormatCheck) {
  EXPECT_TRUE(std::isinf(stream_rate({"t", "--stream", "--rate", "inf"})));
  EXPECT_TRUE(std::isinf(stream_rate({"t", "--stream", "--rate", "1e999"})));
}

}  // namespace
}  // namespace transcribe
