// The one command-line convention of every program: "--help" (or "-h")
// prints the usage on standard output and ends with 0; "--version" prints
// the version line and ends with 0; an unknown option, a missing or refused
// value and a wrong number of arguments are refused on standard error with
// exit status 2. "--name VALUE" and "--name=VALUE" mean the same, "--" ends
// the options, and "-" alone is an argument: the standard stream, where a
// file is read or written.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_USAGE = 2;

struct Option {
  std::string name;                    // "--naming"
  std::string value_name{};            // "NAME"; empty: a flag that takes no value
  std::vector<std::string> choices{};  // the values allowed; empty: any
  std::string short_name{};            // "-o"; empty: none
};

struct Syntax {
  std::string program;  // "quavix-midi"
  std::string usage;    // what --help prints
  std::vector<Option> options{};
  // Names of the arguments in order; a name in brackets ("[OUT]") may be left out.
  std::vector<std::string> arguments{};
};

// A command line that follows its syntax.
class Arguments {
 public:
  // Returns true when the option (by its long name) was given.
  bool has(std::string_view name) const;
  // Returns the value given last for the option, or nothing.
  std::optional<std::string> value(std::string_view name) const;
  // Returns every value given for the option, in order.
  std::vector<std::string> values(std::string_view name) const;
  // Returns the arguments that are not options, in order.
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  friend struct Parser;
  std::vector<std::pair<std::string, std::string>> given_;
  std::vector<std::string> positional_;
};

// The outcome of parsing: the arguments to run with, or the exit status to
// end with at once (help and version printed, or the problem reported).
struct Parsed {
  std::optional<Arguments> arguments;
  int exit_status = EXIT_OK;
};

// Parses `args` (without the program name) against `syntax`. Help and the
// version line go to `out`, problems to `err` (see usage_error).
Parsed parse(const Syntax& syntax, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err);

// Reports a refused command line as "{program}: {problem}" and a line that
// points to --help; returns EXIT_USAGE. For the checks a program makes
// after parsing (a range, a port).
int usage_error(const Syntax& syntax, std::string_view problem, std::ostream& err);

}  // namespace cli
