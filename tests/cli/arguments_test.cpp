/*
 * Runs the argument parser against one small command description and checks what the caller gets
 * back: either parsed arguments, or none, with an exit status and text already written. run_parse
 * captures both output streams, so a table row can tell which one was used. Help and version end
 * the command successfully on standard output; a usage problem ends it with a message on the error
 * stream.
 */
#include "cli/arguments.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/version.hpp"

namespace cli {
namespace {

// One option of each sort: a fixed set of choices, a short name, a flag (no value_name, so it
// takes no value) and one that may be repeated. The brackets make OUT optional, which allows one
// or two positional arguments.
const Syntax SYNTAX{
    .program = "tool",
    .usage = "usage: tool FILE [OUT] [options]\n",
    .options = {{.name = "--naming", .value_name = "NAMES", .choices = {"ableton", "logic"}},
                {.name = "--output-dir", .value_name = "DIR", .short_name = "-o"},
                {.name = "--json"},
                {.name = "--context", .value_name = "FILE"}},
    .arguments = {"FILE", "[OUT]"},
};

struct CommandRun {
  Parsed parsed;
  std::string out;
  std::string err;
};

CommandRun run_parse(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Parsed parsed = parse(SYNTAX, args, out, err);
  return {std::move(parsed), out.str(), err.str()};
}

TEST(Arguments, HelpAndVersionGoToStandardOutputAndEndWithZero) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  const std::string version =
      "tool " + std::string(project_version()) + " (build " + std::string(build_id()) + ")\n";
  // Help is honoured even when another argument is wrong: --loud comes before -h and would be
  // refused on its own.
  const Row rows[] = {
      {"--help", {"--help"}, SYNTAX.usage},
      {"-h after an unknown option", {"--loud", "-h"}, SYNTAX.usage},
      {"--help wins over a missing argument", {"--json", "--help"}, SYNTAX.usage},
      {"--version", {"a.mid", "--version"}, version},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CommandRun result = run_parse(row.args);
    EXPECT_FALSE(result.parsed.arguments.has_value());
    EXPECT_EQ(result.parsed.exit_status, EXIT_OK);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(version_line("x").rfind("x 1.", 0), 0u) << "the project version comes from the build";
}

TEST(Arguments, RefusesWithAMessageAndStatusTwo) {
  struct Row {
    std::vector<std::string> args;
    std::string problem;
  };
  // The refused option is named without its value, so --loud=yes reports --loud. --naming=
  // supplies a value, though an empty one, and fails on the choices; --naming alone has none to
  // check.
  const Row rows[] = {
      {{"a.mid", "--loud"}, "unknown option '--loud'"},
      {{"a.mid", "--loud=yes"}, "unknown option '--loud'"},
      {{"a.mid", "-x"}, "unknown option '-x'"},
      {{"a.mid", "--naming", "foo"}, "invalid value 'foo' for --naming (choose ableton or logic)"},
      {{"a.mid", "--naming="}, "invalid value '' for --naming (choose ableton or logic)"},
      {{"a.mid", "--naming"}, "option '--naming' needs a value (NAMES)"},
      {{"a.mid", "--json=1"}, "option '--json' takes no value"},
      {{}, "FILE is missing"},
      {{"--json"}, "FILE is missing"},
      {{"a.mid", "b.mid", "c.mid"}, "unexpected argument 'c.mid'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.problem);
    const CommandRun result = run_parse(row.args);
    EXPECT_FALSE(result.parsed.arguments.has_value());
    EXPECT_EQ(result.parsed.exit_status, EXIT_USAGE);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tool: " + row.problem + "\nTry 'tool --help' for more information.\n");
  }
}

TEST(Arguments, ReadsOptionsInEitherFormAndTheStandardStreamAsAnArgument) {
  // -o is stored under its long name, the repeated --context keeps both values in order, and the
  // bare -- ends the options, so --odd-name.mid is positional and -- itself is dropped.
  const CommandRun result = run_parse({"-", "--naming=logic", "-o", "/tmp/x", "--context", "a.mid", "--json",
                                       "--context=b.mid", "--", "--odd-name.mid"});
  ASSERT_TRUE(result.parsed.arguments.has_value()) << result.err;
  const Arguments& arguments = *result.parsed.arguments;
  EXPECT_EQ(arguments.positional(), (std::vector<std::string>{"-", "--odd-name.mid"}));
  EXPECT_EQ(arguments.value("--naming"), "logic");
  EXPECT_EQ(arguments.value("--output-dir"), "/tmp/x");
  EXPECT_EQ(arguments.values("--context"), (std::vector<std::string>{"a.mid", "b.mid"}));
  EXPECT_TRUE(arguments.has("--json"));
  EXPECT_FALSE(arguments.has("--missing"));
  EXPECT_EQ(arguments.value("--missing"), std::nullopt);
}

TEST(Arguments, ALaterValueReplacesAnEarlierOne) {
  const CommandRun result = run_parse({"a.mid", "--naming", "logic", "--naming", "ableton"});
  ASSERT_TRUE(result.parsed.arguments.has_value());
  EXPECT_EQ(result.parsed.arguments->value("--naming"), "ableton");
}

TEST(Arguments, UsageErrorFollowsTheSameForm) {
  std::ostringstream err;
  // The text is free: --measures is not in SYNTAX. Returning the status lets a command report its
  // own check and exit in one step.
  EXPECT_EQ(usage_error(SYNTAX, "--measures needs FIRST-LAST", err), EXIT_USAGE);
  EXPECT_EQ(err.str(), "tool: --measures needs FIRST-LAST\nTry 'tool --help' for more information.\n");
}

}  // namespace
}  // namespace cli
