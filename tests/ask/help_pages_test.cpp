// The man pages and bash completions made from each program's --help text,
// tried as a user's shell and man would use them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

#ifdef HELP_PAGES_DIR
// The words the completion bash registers for `program` offers on a command
// line of `words` (the word under the cursor last).
std::vector<std::string> complete(const std::string& program, const std::vector<std::string>& words) {
  std::string array;
  // Single quotes keep an empty word as an array element of its own: `--intent` followed by ""
  // gives four elements, with the cursor on index 3. A word must not itself contain a single
  // quote, which would end the quoting early.
  for (const std::string& word : words)
    array += " '" + word + "'";
  // Bash itself is asked which function is registered: `complete -p` prints the registration and
  // sed keeps the name after `-F`. That function is called with no arguments, so it has to work
  // from COMP_WORDS and COMP_CWORD alone. `words` must not be empty, since the cursor index is its
  // size minus one.
  const std::string script =
      "source '" + std::string(HELP_PAGES_DIR) + "/bash-completion/completions/" + program +
      "'; COMP_WORDS=(" + array + "); COMP_CWORD=" + std::to_string(words.size() - 1) +
      "; function=$(complete -p " + program +
      " | sed -E 's/.* -F ([^ ]+) .*/\\1/'); \"$function\"; printf '%s\\n' \"${COMPREPLY[@]}\"";
  testing_support::ChildProcess bash({"/bin/bash", "--noprofile", "--norc", "-c", script});
  EXPECT_EQ(bash.wait_exit(std::chrono::seconds(30)), 0) << bash.output();
  std::vector<std::string> offered;
  // With an empty COMPREPLY, printf still prints one blank line; dropping it turns "no offers"
  // into an empty vector.
  for (const std::string& line : bash.lines())
    if (!line.empty()) offered.push_back(line);
  return offered;
}

// Vectors are compared whole, so a row fixes the order of the offers as well as their text: "r"
// must give "roll" before "render".
TEST(HelpPages, CompletionOffersWhatTheHelpTextNames) {
  using Words = std::vector<std::string>;
  const struct Row {
    const char* program;
    Words words;
    Words offered;
  } rows[] = {
      {"quavix-midi", {"quavix-midi", "r"}, {"roll", "render"}},
      {"quavix-midi", {"quavix-midi", "roll", "x.mid", "--a"}, {"--against"}},
      {"quavix-midi", {"quavix-midi", "roll", "--naming", "l"}, {"logic"}},
      {"quavix-midi", {"quavix-midi", "write", "--"}, {"--output-dir", "--help"}},
      {"quavix-midi", {"quavix-midi", "--v"}, {"--version"}},
      {"quavix-ask", {"quavix-ask", "clip.mid", "--intent", ""}, {"question", "edit", "both"}},
      {"quavix-ask", {"quavix-ask", "--sh"}, {"--show"}},
      {"quavix-ask", {"quavix-ask", "--q"}, {"--quiet"}},
      {"quavix-backend", {"quavix-backend", "--"}, {"--help", "--version"}},
      {"extract_midi_from_mscx", {"extract_midi_from_mscx", "--m"}, {"--measures"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words.back());
    // A program without an installed completion file is skipped, not failed.
    if (!fs::exists(fs::path(HELP_PAGES_DIR) / "bash-completion/completions" / row.program)) continue;
    EXPECT_EQ(complete(row.program, row.words), row.offered);
  }
  // Anything else completes file names.
  EXPECT_EQ(complete("quavix-midi", {"quavix-midi", "roll", std::string(HELP_PAGES_DIR) + "/bash-compl"}),
            std::vector<std::string>{std::string(HELP_PAGES_DIR) + "/bash-completion"});
}

TEST(HelpPages, EveryProgramHasAManPageThatReads) {
  for (const char* program : {"quavix-backend", "quavix-ask", "quavix-midi"}) {
    SCOPED_TRACE(program);
    const fs::path page = fs::path(HELP_PAGES_DIR) / "man/man1" / (std::string(program) + ".1");
    // A missing page ends the whole test here, so later programs in the list are not tried.
    ASSERT_TRUE(fs::exists(page));
    // Without man on the machine, only the page's existence is checked.
    if (!fs::exists("/usr/bin/man")) continue;
    // `-l` formats this very file instead of searching the installed pages, and `cat` as pager
    // keeps man from waiting for a key.
    testing_support::ChildProcess man({"/usr/bin/man", "-l", page.string()},
                                      {{"MANWIDTH", "100"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}});
    EXPECT_EQ(man.wait_exit(std::chrono::seconds(30)), 0) << man.output();
    const std::string text = man.output();
    EXPECT_NE(text.find("NAME"), std::string::npos) << text;
    EXPECT_NE(text.find("SYNOPSIS"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("usage: ") + program), std::string::npos) << text;
  }
}
#endif

}  // namespace
