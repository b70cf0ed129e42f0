/*
 * Turns a list of words into named option values and positional arguments, or into an exit status.
 * parse first looks for help and version, then lets a Parser walk the words from left to right;
 * the walk stops at the first problem, which usage_error prints. Values are stored in the order
 * given, under the option's long name, so repeated options are kept and lookups need to know one
 * spelling only.
 */
#include "cli/arguments.hpp"

#include <algorithm>

#include "cli/version.hpp"

namespace cli {
namespace {

// The length test comes first because front() and back() must not be called on an empty string.
bool optional_argument(const std::string& name) {
  return name.size() >= 2 && name.front() == '[' && name.back() == ']';
}

std::string bare_name(const std::string& name) {
  return optional_argument(name) ? name.substr(1, name.size() - 2) : name;
}

// "a", "a or b", "a, b or c".
std::string alternatives(const std::vector<std::string>& choices) {
  std::string out;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += i + 1 == choices.size() ? " or " : ", ";
    out += choices[i];
  }
  return out;
}

}  // namespace

bool Arguments::has(std::string_view name) const {
  return std::any_of(given_.begin(), given_.end(), [&](const auto& entry) { return entry.first == name; });
}

// Searches from the end so that a repeated option's last value wins. A flag that was given yields
// an empty string, not nothing.
std::optional<std::string> Arguments::value(std::string_view name) const {
  for (auto entry = given_.rbegin(); entry != given_.rend(); ++entry)
    if (entry->first == name) return entry->second;
  return std::nullopt;
}

std::vector<std::string> Arguments::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [option, value] : given_)
    if (option == name) out.push_back(value);
  return out;
}

// Walks one command line; `problem` is set at the first thing refused.
struct Parser {
  const Syntax& syntax;
  Arguments arguments{};
  std::string problem{};

  const Option* find(std::string_view name) const {
    for (const Option& option : syntax.options)
      if (option.name == name || (!option.short_name.empty() && option.short_name == name)) return &option;
    return nullptr;
  }

  // Takes the option at args[i] (and its value); returns the next index.
  std::size_t take_option(const std::vector<std::string>& args, std::size_t i) {
    const std::string& word = args[i];
    // Only words starting with "--" are split at "=": "--out=a=b" gives the name "--out" and the
    // value "a=b", while "-o=a" is looked up whole. Without "=", npos makes the name the entire
    // word.
    const std::size_t equals = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
    const std::string name = word.substr(0, equals);
    const Option* option = find(name);
    if (!option) {
      problem = "unknown option '" + name + "'";
      return i + 1;
    }
    if (option->value_name.empty()) {
      if (equals != std::string::npos) problem = "option '" + option->name + "' takes no value";
      arguments.given_.emplace_back(option->name, std::string());
      return i + 1;
    }
    std::string value;
    std::size_t next = i + 1;
    if (equals != std::string::npos) {
      value = word.substr(equals + 1);
    } else if (next < args.size()) {
      // Takes the next word whatever it looks like, so "-" or a negative number can be a value.
      value = args[next++];
    } else {
      problem = "option '" + option->name + "' needs a value (" + option->value_name + ")";
      return next;
    }
    if (!option->choices.empty() &&
        std::find(option->choices.begin(), option->choices.end(), value) == option->choices.end()) {
      problem = "invalid value '" + value + "' for " + option->name + " (choose " +
                alternatives(option->choices) + ")";
      return next;
    }
    // Stored under the long name even when the short one was typed, which is what has, value and
    // values compare with.
    arguments.given_.emplace_back(option->name, std::move(value));
    return next;
  }

  // take_option returns the index to go on from, since an option uses one word or two. A lone "-"
  // fails the length test and so counts as an argument, as does every word after the first "--".
  void run(const std::vector<std::string>& args) {
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size() && problem.empty();) {
      const std::string& word = args[i];
      if (!options_ended && word == "--") {
        options_ended = true;
        ++i;
      } else if (!options_ended && word.size() > 1 && word[0] == '-') {
        i = take_option(args, i);
      } else {
        arguments.positional_.push_back(word);
        ++i;
      }
    }
    if (problem.empty()) check_count();
  }

  // With the names "IN" and "[OUT]", one argument passes, none reports "IN is missing", and with
  // three the third is named as unexpected.
  void check_count() {
    const std::vector<std::string>& names = syntax.arguments;
    const std::size_t given = arguments.positional_.size();
    if (given > names.size()) {
      problem = "unexpected argument '" + arguments.positional_[names.size()] + "'";
      return;
    }
    for (std::size_t i = given; i < names.size(); ++i) {
      if (!optional_argument(names[i])) {
        problem = bare_name(names[i]) + " is missing";
        return;
      }
    }
  }
};

Parsed parse(const Syntax& syntax, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err) {
  // Help and version win wherever they stand among the options.
  for (const std::string& word : args) {
    // Words after "--" are arguments, so a file named "--help" can still be passed. Before it,
    // help is printed even if another option is unknown.
    if (word == "--") break;
    if (word == "--help" || word == "-h") {
      out << syntax.usage;
      return {std::nullopt, EXIT_OK};
    }
    if (word == "--version") {
      out << version_line(syntax.program);
      return {std::nullopt, EXIT_OK};
    }
  }
  Parser parser{syntax};
  parser.run(args);
  // Arguments gathered before the problem are dropped, so a caller never gets a partly parsed
  // line.
  if (!parser.problem.empty()) return {std::nullopt, usage_error(syntax, parser.problem, err)};
  return {std::move(parser.arguments), EXIT_OK};
}

int usage_error(const Syntax& syntax, std::string_view problem, std::ostream& err) {
  err << syntax.program << ": " << problem << "\n"
      << "Try '" << syntax.program << " --help' for more information.\n";
  return EXIT_USAGE;
}

}  // namespace cli
