/*
 * Checks how the tool's argument list turns into a mode, a path and a sample rate. Two tables
 * drive parse_command_line, with each row's name traced so that a failure shows which row broke;
 * the last two tests call parse_c_double and stream_rate directly, for the numeric locale and for
 * infinite rates.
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
  // The rows fix the precedence. --stream counts anywhere, even as the first element, and wins
  // over help and paths. Without it, one argument after the program name is help, version or a
  // path, and any other count is usage: "--rate" alone is therefore a file, while "--rate 16000"
  // is two arguments and refused.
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
      {"help", {"orvane-transcribe", "--help"}, Mode::help, ""},
      {"version", {"orvane-transcribe", "--version"}, Mode::version, ""},
      {"help with a path", {"orvane-transcribe", "--help", "memo.wav"}, Mode::usage, ""},
      {"stream wins over help", {"orvane-transcribe", "--stream", "--help"}, Mode::stream, ""},
      {"stream with a bad rate", {"orvane-transcribe", "--stream", "--rate", "abc"}, Mode::usage, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const CommandLine line = parse_command_line(row.args);
    EXPECT_EQ(line.mode, row.mode);
    // Compared in every mode, so the path must stay empty unless a file was chosen.
    EXPECT_EQ(line.path, row.path);
  }
}

// A rate that is no positive number is a usage error rather than a silent 48000.
TEST(CommandLine, ReadsTheRateOrRefusesAnUnusableOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<double> rate;  // nothing: usage
  };
  // The number must fill the whole argument, so a blank, a unit or a comma refuses it. The first
  // --rate decides, even when it is unusable and a later one is good.
  const std::vector<Case> cases = {
      {"no rate", {"t", "--stream"}, 48000},
      {"16000", {"t", "--stream", "--rate", "16000"}, 16000},
      {"fraction", {"t", "--stream", "--rate", "22050.5"}, 22050.5},
      {"exponent", {"t", "--rate", "4.41e4", "--stream"}, 44100},
      {"plus sign", {"t", "--stream", "--rate", "+8000"}, 8000},
      {"zero", {"t", "--stream", "--rate", "0"}, std::nullopt},
      {"negative", {"t", "--stream", "--rate", "-5"}, std::nullopt},
      {"not a number", {"t", "--stream", "--rate", "abc"}, std::nullopt},
      {"leading blank", {"t", "--stream", "--rate", " 16000"}, std::nullopt},
      {"trailing blank", {"t", "--stream", "--rate", "16000 "}, std::nullopt},
      {"trailing text", {"t", "--stream", "--rate", "16000hz"}, std::nullopt},
      {"empty", {"t", "--stream", "--rate", ""}, std::nullopt},
      {"decimal comma", {"t", "--stream", "--rate", "16000,5"}, std::nullopt},
      {"nan", {"t", "--stream", "--rate", "nan"}, std::nullopt},
      {"rate as the last argument", {"t", "--stream", "--rate"}, std::nullopt},
      {"first rate wins", {"t", "--stream", "--rate", "8000", "--rate", "16000"}, 8000},
      {"first rate unusable", {"t", "--stream", "--rate", "x", "--rate", "16000"}, std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const CommandLine line = parse_command_line(row.args);
    EXPECT_EQ(line.mode, row.rate ? Mode::stream : Mode::usage);
    if (row.rate) {
      EXPECT_DOUBLE_EQ(line.rate, *row.rate);
    }
  }
}

TEST(CommandLine, ParsesInTheCLocaleWhateverTheUserLocale) {
  // A locale with a decimal comma, when the machine has one.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because the next setlocale call may overwrite the string it returned.
  const std::string saved = previous != nullptr ? previous : "C";
  // A failed setlocale changes nothing, so the skip has no locale to restore.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no German locale here";
  // These are EXPECT checks, so a failure still reaches the line that restores the locale.
  EXPECT_EQ(parse_c_double("22050.5"), 22050.5);
  EXPECT_EQ(parse_c_double("22050,5"), std::nullopt);
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(CommandLine, InfiniteRateIsKeptForTheFormatCheck) {
  // A refused rate becomes 0 here, which is not infinite and fails the check.
  EXPECT_TRUE(std::isinf(stream_rate({"t", "--stream", "--rate", "inf"}).value_or(0)));
  // 1e999 is beyond the range of a double and has to read as infinity, not as an error.
  EXPECT_TRUE(std::isinf(stream_rate({"t", "--stream", "--rate", "1e999"}).value_or(0)));
}

}  // namespace
}  // namespace transcribe
