/*
 * Drives DAWAutomationService through trigger_save_selection() and checks the error codes,
 * messages, log lines and AppleScript texts that come out. AutomationFacilities is the seam: tests
 * swap in their own script runner, Windows desktop, process list and sleep. The macOS tests keep
 * the real OsascriptRunner but put a fake `osascript` first on PATH, which answers from a rules
 * file and stores the scripts it receives. Rules must therefore be written before the service is
 * triggered, and scripts() read after it.
 */
#include "hotkeys/daw_automation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "hotkeys/desktop_test_support.hpp"

namespace hotkeys {
namespace {

namespace fs = std::filesystem;

using desktop_test::read_file;
using desktop_test::ScopedEnv;
using desktop_test::TempDir;
using desktop_test::write_file;

std::vector<std::string> to_lines(const core::Json& list) {
  return list.get<std::vector<std::string>>();
}

// Runs `action`, expecting a SaveSelectionError; returns it.
SaveSelectionError expect_failure(const std::function<void()>& action) {
  // Only SaveSelectionError is caught here; another exception type escapes to the test framework
  // and fails the test there.
  try {
    action();
  } catch (const SaveSelectionError& error) {
    return error;
  }
  // ADD_FAILURE records the failure and goes on, since the fatal ASSERT macros cannot be used in a
  // function that returns a value. The placeholder error below then makes the caller's own
  // comparisons fail too, instead of crashing.
  ADD_FAILURE() << "no SaveSelectionError";
  return SaveSelectionError("none", "none");
}

class AutomationTest : public ::testing::Test {
 protected:
  // Declared before home_env_, which reads its path while being initialised. Members are destroyed
  // in reverse order, so the variables are dealt with before the directory goes.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  // This variable takes precedence over the requested program, as the last row of EntryChecks
  // shows, so a value in the caller's environment must not reach the tests.
  ScopedEnv beta_env_{"ORVANE_BETA_TARGET_DAW", std::nullopt};

  std::shared_ptr<prefs::HotkeySettingsStore> store(const std::string& platform) const {
    // Each call builds a new store object over the same two paths under home_. The platform key
    // matters for shortcuts: logic_pro has a default one on "mac" but none on "windows".
    return std::make_shared<prefs::HotkeySettingsStore>(
        prefs::StoreOptions{home_ / ".orvane_app_prefs", home_ / ".corvel_prefs", platform});
  }
};

TEST_F(AutomationTest, EntryChecks) {
  struct Row {
    const char* name;
    std::string platform;
    std::shared_ptr<WindowsDesktop> windows;
    std::optional<std::string> program;
    std::optional<std::string> beta;
    std::string code;
    std::string message;
  };
  // The rows pin the order of the checks. An unknown program on an unsupported platform reports
  // the platform, not the program, and Windows without its facilities stops at dependency_missing.
  // An empty message marks the one row that gets past these checks.
  const std::vector<Row> rows = {
      {"linux, selected program", "other", nullptr, std::nullopt, std::nullopt, "unsupported_platform",
       "Save/export automation is only available on macOS and Windows."},
      {"linux, unknown program", "other", nullptr, "cubase", std::nullopt, "unsupported_platform",
       "Save/export automation is only available on macOS and Windows."},
      {"windows without facilities", "windows", make_null_windows_desktop(), std::nullopt, std::nullopt,
       "dependency_missing",
       "Save/export automation on Windows needs both the UI Automation and the synthetic keystroke "
       "facilities; "
       "install or enable them and restart the app."},
      {"unknown program", "mac", nullptr, "cubase", std::nullopt, "invalid_program",
       "Unknown program: cubase"},
      {"beta override beats the request", "mac", nullptr, "cubase", "logic_pro", "shortcut_send_failed", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Lives for one iteration, so the override of the last row applies to that row alone.
    ScopedEnv beta("ORVANE_BETA_TARGET_DAW", row.beta);
    AutomationFacilities facilities;
    facilities.platform_key = row.platform;
    facilities.windows = row.windows;
    facilities.sleep = [](double) {};
    // A runner that finds everything but cannot type: reaching the send step
    // proves the override replaced the unknown program.
    struct Runner : AppleScriptRunner {
      // Scripts that contain "keystroke" fail with "denied"; the others answer "Logic Pro", which
      // counts as a found process. The last row thus runs through finding and activating and ends
      // in shortcut_send_failed.
      ScriptResult run(const std::string& script, std::chrono::milliseconds) override {
        if (script.find("keystroke") != std::string::npos) return {false, "", "denied"};
        return {true, "Logic Pro", ""};
      }
    };
    facilities.applescript = std::make_shared<Runner>();
    DAWAutomationService service(store(row.platform), facilities);
    SaveSelectionError error = expect_failure([&] { service.trigger_save_selection(row.program); });
    EXPECT_EQ(error.code(), row.code);
    // Rows with a message are refused before the first log line is written, hence the empty logs.
    // The remaining row asked for "cubase", yet its first log line names Logic Pro (ALPHA), the
    // label of the override "logic_pro".
    if (!row.message.empty()) {
      EXPECT_EQ(std::string(error.what()), row.message);
      EXPECT_TRUE(error.logs().empty());
    } else {
      EXPECT_EQ(error.logs().front(), "Attempting to trigger save/export in Logic Pro (ALPHA)...");
    }
  }
}

TEST_F(AutomationTest, DefaultFacilitiesOnThisPlatform) {
  // No facilities are passed, so the service picks its own. The expected answer holds on a host
  // that is neither macOS nor Windows; on those two this test would fail.
  DAWAutomationService service(store(prefs::current_platform_key()));
  SaveSelectionError error = expect_failure([&] { service.trigger_save_selection(std::nullopt); });
  // Compares the serialised text, so the order of the keys and the empty "logs" array are part of
  // what is checked.
  EXPECT_EQ(
      error.to_json().dump(),
      R"({"ok":false,"code":"unsupported_platform","message":"Save/export automation is only available on )"
      R"(macOS and Windows.","logs":[]})");
}

TEST_F(AutomationTest, MissingShortcutIsInvalidHotkey) {
  AutomationFacilities facilities;
  facilities.platform_key = "windows";
  facilities.sleep = [](double) {};
  // A desktop that claims the two facilities the entry check demands, UI Automation and
  // keystrokes, and otherwise does nothing. Without both answers being true the run would end in
  // dependency_missing before the shortcut is looked at.
  struct Desktop : public WindowsDesktop {
    // The attach methods hand over to the null desktop, so this class need not decide what a
    // failed attach returns.
    std::shared_ptr<WindowsDesktop> null = make_null_windows_desktop();
    bool ui_automation_available() const override { return true; }
    bool keystrokes_available() const override { return true; }
    bool process_enumeration_available() const override { return false; }
    bool window_functions_available() const override { return false; }
    std::shared_ptr<UiApplication> attach_by_title_pattern(const std::string& p) override {
      return null->attach_by_title_pattern(p);
    }
    std::shared_ptr<UiApplication> attach_by_process(long pid) override {
      return null->attach_by_process(pid);
    }
    std::shared_ptr<UiApplication> attach_by_window(std::uintptr_t h) override {
      return null->attach_by_window(h);
    }
    std::vector<ProcessInfo> processes() override { return {}; }
    std::vector<WindowInfo> top_level_windows() override { return {}; }
    void restore_and_raise(std::uintptr_t) override {}
    void press_chord(const std::vector<std::string>&) override {}
    void key_down(const std::string&) override {}
    void key_up(const std::string&) override {}
    void press(const std::string&) override {}
  };
  facilities.windows = std::make_shared<Desktop>();
  DAWAutomationService service(store("windows"), facilities);
  // Logic Pro is a known program, so the program check passes; what stops the run is that it has
  // no default shortcut for "windows" and the fresh store holds no custom one.
  SaveSelectionError error =
      expect_failure([&] { service.trigger_save_selection(std::string("logic_pro")); });
  EXPECT_EQ(error.code(), "invalid_hotkey");
  EXPECT_EQ(std::string(error.what()),
            "Logic Pro (ALPHA) has no default shortcut on this platform. Set one in Settings.");
  // The shortcut is resolved before the "Attempting to trigger" line is logged, so this failure
  // carries no log.
  EXPECT_TRUE(error.logs().empty());
}

// ---------------------------------------------------------------------------
// macOS sequence against the fake `osascript` first on PATH.

class MacAutomationTest : public AutomationTest {
 protected:
  // log_dir_ and rules_ are built from this path, and the environment entries from those two, so
  // the declaration order must stay as it is.
  TempDir work_;
  fs::path log_dir_ = work_ / "scripts";
  fs::path rules_ = work_ / "rules.txt";
  // The fake's directory comes first, so a lookup of `osascript` finds it before a real one; the
  // rest of PATH stays usable for other commands.
  ScopedEnv path_env_{"PATH", std::string(FAKE_BIN_DIR) + ":" + std::getenv("PATH")};
  ScopedEnv log_env_{"FAKE_OSASCRIPT_LOG", log_dir_.string()};
  ScopedEnv rules_env_{"FAKE_OSASCRIPT_RULES", rules_.string()};
  // Pauses the service asked for, in seconds. They are recorded instead of waited out, so a test
  // can check them without taking the time.
  std::vector<double> sleeps_;
  // A test may replace this, but must do so before calling service(), which copies the pointer
  // into the facilities.
  std::shared_ptr<AppleScriptRunner> runner_ = std::make_shared<OsascriptRunner>();

  // scripts() iterates over this directory, and the iterator throws if it does not exist.
  void SetUp() override { fs::create_directories(log_dir_); }

  // Replaces the whole rules file. As used here a line reads: text to find in the script, a second
  // text to find or nothing, exit code, standard output, standard error, and seconds to hang. For
  // example "say-fail||3|partial| boom |" exits with 3, prints "partial" and writes " boom " to
  // standard error.
  void rules(const std::string& text) { write_file(rules_, text); }

  // Builds a new service on each call. Without `processes` there is no process list to fall back
  // on when the scripts find nothing.
  DAWAutomationService service(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                               std::shared_ptr<ProcessEnumerator> processes = nullptr) {
    AutomationFacilities facilities;
    facilities.platform_key = "mac";
    facilities.applescript = runner_;
    facilities.processes = std::move(processes);
    // The lambda holds `this`, so the returned service must not be used after the fixture is gone.
    facilities.sleep = [this](double seconds) { sleeps_.push_back(seconds); };
    facilities.script_timeout = timeout;
    return DAWAutomationService(store("mac"), facilities);
  }

  // Returns the scripts the fake received, in order.
  std::vector<std::string> scripts() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(log_dir_))
      files.push_back(entry.path());
    // Directory iteration has no defined order. The fake numbers its files with leading zeros,
    // such as 001.applescript, so sorting by path gives the order of arrival.
    std::sort(files.begin(), files.end());
    std::vector<std::string> texts;
    for (const fs::path& file : files)
      texts.push_back(read_file(file));
    return texts;
  }
};

TEST_F(MacAutomationTest, ScriptTexts) {
  // The whole text is compared because the rules of the other tests look for pieces of it, such as
  // "return name of targetProcess" or "set frontmost"; a changed wording would make those rules
  // miss.
  EXPECT_EQ(
      find_process_script("Logic Pro"),
      "tell application \"System Events\"\ntry\nset targetProcess to first process whose name is \"Logic "
      "Pro\"\nreturn name of targetProcess\non error\nreturn \"\"\nend try\nend tell");
  EXPECT_EQ(activate_app_script("Logic Pro X"), "tell application \"Logic Pro X\"\nactivate\nend tell");
  EXPECT_EQ(
      frontmost_script("Live"),
      "tell application \"System Events\"\ntry\nset targetProcess to first process whose name is "
      "\"Live\"\nset frontmost of targetProcess to true\nreturn true\non error\nreturn false\nend try\nend "
      "tell");
  struct Row {
    std::string hotkey, line;
  };
  // The rows cover the translation of a hotkey: "alt" becomes "option down", "space" becomes a
  // blank between quotes, and a key without modifiers drops the "using" clause altogether.
  for (const Row& row :
       std::vector<Row>{{"cmd+alt+e", "keystroke \"e\" using {command down, option down}"},
                        {"ctrl+space", "keystroke \" \" using {control down}"},
                        {"cmd+ctrl+alt+shift+9",
                         "keystroke \"9\" using {command down, control down, option down, shift "
                         "down}"},
                        {"e", "keystroke \"e\""}}) {
    SCOPED_TRACE(row.hotkey);
    EXPECT_EQ(keystroke_script(row.hotkey),
              "tell application \"System Events\"\n" + row.line + "\nreturn true\nend tell");
  }
}

TEST_F(MacAutomationTest, DawNotRunning) {
  // Exit code 0 with empty output is what the find script gives when no process has the name, so
  // each candidate counts as a miss rather than a script error.
  rules("return name of targetProcess||0|||\n");
  SaveSelectionError error =
      expect_failure([&] { service().trigger_save_selection(std::string("ableton")); });
  EXPECT_EQ(error.code(), "daw_not_found");
  EXPECT_EQ(std::string(error.what()), "Could not find a running Ableton Live window.");
  EXPECT_EQ(error.logs(), (std::vector<std::string>{"Attempting to trigger save/export in Ableton Live...",
                                                    "Step 1: Finding Ableton Live window...",
                                                    "Error: Could not find Ableton Live window",
                                                    "Error: Ableton Live process not found"}));
  // Equality of the two lists shows that the profile's names are tried once each, in profile
  // order, and that no activation or keystroke follows when none is found.
  std::vector<std::string> expected;
  for (const std::string& name : prefs::PROGRAM_PROFILES.at("ableton").mac_process_names) {
    expected.push_back(find_process_script(name));
  }
  EXPECT_EQ(scripts(), expected);
}

TEST_F(MacAutomationTest, FindsActivatesAndSends) {
  // The find rule for "Ableton Live 11 Suite" stands before the general one that answers nothing.
  // Activation is set up for the 12 Suite name, and the keystroke must answer "true" to count as
  // sent.
  rules(
      "\"Ableton Live 11 Suite\"|return name of targetProcess|0|Ableton Live 11 Suite||\n"
      "return name of targetProcess||0|||\n"
      "tell application \"Ableton Live 12 Suite\"||0|||\n"
      "keystroke \"e\" using {command down, shift down}||0|true||\n");
  // With no program named, the one selected in the settings is used, here the default "ableton".
  core::Json result = service().trigger_save_selection(std::nullopt);
  EXPECT_EQ(
      result.dump(),
      R"({"ok":true,"code":"ok","message":"Triggered save/export in Ableton Live","program_id":"ableton",)"
      R"("program_label":"Ableton Live","effective_hotkey":"cmd+shift+e","effective_hotkey_label":)"
      R"("Cmd+Shift+E","logs":["Attempting to trigger save/export in Ableton Live...",)"
      R"("Step 1: Finding Ableton Live window...","OK: Found Ableton Live: Ableton Live 11 Suite",)"
      R"("Step 2: Activating Ableton Live window...","OK: Activated Ableton Live window",)"
      R"("Step 3: Sending keyboard shortcut Cmd+Shift+E...","OK: Keyboard shortcut sent successfully!",)"
      R"("Please complete the save/export dialog in Ableton Live..."]})");
  const std::vector<std::string> sent = scripts();
  ASSERT_EQ(sent.size(), 7u);  // four misses, the find, one activation, the keystroke
  EXPECT_EQ(sent[4], find_process_script("Ableton Live 11 Suite"));
  // Activation goes through the profile's names from the start and does not begin with the process
  // just found: 11 Suite was found, but 12 Suite is activated. That worked at once, so no
  // frontmost script was sent.
  EXPECT_EQ(sent[5], activate_app_script("Ableton Live 12 Suite"));
  EXPECT_EQ(sent[6], keystroke_script("cmd+shift+e"));
  // One half-second pause is all the run asks for.
  EXPECT_EQ(sleeps_, std::vector<double>{0.5});
}

TEST_F(MacAutomationTest, ActivationFailureOnlyWarns) {
  // No rule covers the plain activate scripts, and "set frontmost" exits with 0 but prints
  // "false", which counts as a failure. The quotes around "Logic Pro" keep the first rule from
  // matching "Logic Pro Creator Studio". The answer "TRUE" shows that case does not matter for the
  // keystroke.
  rules(
      "return name of targetProcess|\"Logic Pro\"|0|Logic Pro||\n"
      "set frontmost||0|false||\n"
      "keystroke \"e\" using {command down, option down}||0|TRUE||\n");
  core::Json result = service().trigger_save_selection(std::string("logic_pro"));
  const std::vector<std::string> logs = to_lines(result["logs"]);
  // A failed activation leaves a warning in the logs of a successful result instead of ending the
  // run, so the keystroke is still sent.
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "Warning: Could not activate Logic Pro (ALPHA): Could not activate Logic Pro (ALPHA)"),
            logs.end());
  EXPECT_EQ(logs[2], "OK: Found Logic Pro (ALPHA): Logic Pro");
  const std::vector<std::string> sent = scripts();
  // Finds "Logic Pro Creator Studio" (miss) then "Logic Pro"; three activations,
  // three frontmost attempts, then the keystroke.
  ASSERT_EQ(sent.size(), 2u + 3u + 3u + 1u);
  // Activate scripts for all three names, at 2 to 4, come before the first frontmost script, at 5
  // to 7. The keystroke is last, at 8.
  EXPECT_EQ(sent[2], activate_app_script("Logic Pro Creator Studio"));
  EXPECT_EQ(sent[5], frontmost_script("Logic Pro Creator Studio"));
  EXPECT_EQ(sent.back(), keystroke_script("cmd+alt+e"));
}

TEST_F(MacAutomationTest, CustomHotkeyIsSent) {
  // "Live" is the answer to each find script, so the first candidate already counts as found.
  rules(
      "return name of targetProcess||0|Live||\n"
      "activate||0|||\n"
      "keystroke \" \" using {control down}||0|true||\n");
  // Kept in a variable because the new hotkey has to go through the store this service reads;
  // another service() call would make another store.
  DAWAutomationService automation = service();
  prefs::SettingsUpdate update;
  // Stored under the spelling "Control+Space" and expected back as "ctrl+space", which in turn
  // becomes a blank keystroke with "control down".
  update.custom_hotkeys = core::Json{{"ableton", "Control+Space"}};
  automation.store()->update_settings(update);
  core::Json result = automation.trigger_save_selection(std::nullopt);
  EXPECT_EQ(result["effective_hotkey"], "ctrl+space");
  EXPECT_EQ(result["effective_hotkey_label"], "Ctrl+Space");
  EXPECT_EQ(scripts().back(), keystroke_script("ctrl+space"));
}

TEST_F(MacAutomationTest, SendFailures) {
  struct Row {
    const char* name;
    std::string keystroke_rule;
    std::string log_line;
  };
  // Three ways to fail, told apart by the last log line: the error text if there is one, a fixed
  // phrase for a non-zero exit without text, and another for exit 0 with an answer other than
  // true.
  const std::vector<Row> rows = {
      {"error text", "keystroke||1||not allowed assistive access|",
       "Error: Failed to send keyboard shortcut: not allowed assistive access"},
      {"silent non-zero exit", "keystroke||1|||",
       "Error: Failed to send keyboard shortcut: AppleScript returned non-zero exit code"},
      {"answer not true", "keystroke||0|false||",
       "Error: Failed to send keyboard shortcut: Could not send macOS shortcut"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rules("return name of targetProcess||0|Logic Pro X||\nactivate||0|||\n" + row.keystroke_rule + "\n");
    SaveSelectionError error =
        expect_failure([&] { service().trigger_save_selection(std::string("logic_pro")); });
    // The code and the message are the same for the three causes, so a caller who wants the cause
    // has to read the logs.
    EXPECT_EQ(error.code(), "shortcut_send_failed");
    EXPECT_EQ(std::string(error.what()), "Could not send keyboard shortcut Cmd+Alt+E to Logic Pro (ALPHA).");
    EXPECT_EQ(error.logs().back(), row.log_line);
    EXPECT_EQ(error.logs()[error.logs().size() - 2], "Step 3: Sending keyboard shortcut Cmd+Alt+E...");
  }
}

TEST_F(MacAutomationTest, HangingRunTimesOutAndNextNameIsTried) {
  // Keeps every outcome: a hanging run that ran out its 30 seconds would look
  // like a quiet success, a timed-out one says so.
  struct Recording : AppleScriptRunner {
    OsascriptRunner real;
    std::vector<ScriptResult> results;
    // Runs the real command with the given timeout and only takes notes, so the timeout under test
    // is a real one.
    ScriptResult run(const std::string& script, std::chrono::milliseconds timeout) override {
      results.push_back(real.run(script, timeout));
      return results.back();
    }
  };
  auto recording = std::make_shared<Recording>();
  // Has to happen before service() is called, which reads runner_ at that moment.
  runner_ = recording;
  // The first candidate hangs for 30 seconds and the second answers at once. The timeout below is
  // 400 ms per script, so the first is cut off and the search moves on.
  rules(
      "\"Logic Pro Creator Studio\"|return name|0|||30\n"
      "\"Logic Pro\"|return name|0|Logic Pro||\n"
      "activate||0|||\n"
      "keystroke||0|true||\n");
  core::Json result =
      service(std::chrono::milliseconds(400)).trigger_save_selection(std::string("logic_pro"));
  // Fatal, since the next lines index into the list.
  ASSERT_GE(recording->results.size(), 2u);
  EXPECT_FALSE(recording->results[0].ok);
  EXPECT_EQ(recording->results[0].error, "Timeout");
  EXPECT_EQ(result["logs"][2], "OK: Found Logic Pro (ALPHA): Logic Pro");
  // Index 1 is the second script sent; the one that hung was stored as well, at index 0.
  EXPECT_EQ(scripts()[1], find_process_script("Logic Pro"));
}

TEST_F(MacAutomationTest, ProcessListFallback) {
  struct Processes : ProcessEnumerator {
    // The scripts find nothing, so the name must come from this list. "Finder" stands first to
    // show that an entry that does not fit is passed over.
    std::vector<ProcessInfo> list() override { return {{1, "Finder", ""}, {2, "Ableton Live 9 Suite", ""}}; }
  };
  struct Broken : ProcessEnumerator {
    // A process list that throws must count as finding nothing, not let its runtime_error through
    // to the caller.
    std::vector<ProcessInfo> list() override { throw std::runtime_error("sysctl failed"); }
  };
  rules("return name of targetProcess||0|||\nactivate||0|||\nkeystroke||0|true||\n");
  core::Json result =
      service(std::chrono::seconds(10), std::make_shared<Processes>()).trigger_save_selection(std::nullopt);
  EXPECT_EQ(result["logs"][2], "OK: Found Ableton Live: Ableton Live 9 Suite");

  SaveSelectionError error = expect_failure([&] {
    service(std::chrono::seconds(10), std::make_shared<Broken>()).trigger_save_selection(std::nullopt);
  });
  EXPECT_EQ(error.code(), "daw_not_found");
  // The same number of log lines as in DawNotRunning: the failed process list adds none of its
  // own.
  EXPECT_EQ(error.logs().size(), 4u);
}

TEST(OsascriptRunner, OutcomesOfOneRun) {
  TempDir work;
  // The blanks around the texts check trimming: "  spaced out  " is expected as "spaced out".
  // Standard error is kept on success too ("warn"), and output is kept on failure ("partial").
  write_file(
      work / "rules.txt",
      "say-ok||0|  spaced out  |  warn  |\nsay-fail||3|partial| boom |\nsay-quiet||1|||\nsay-slow||0|||30\n");
  ScopedEnv path("PATH", std::string(FAKE_BIN_DIR) + ":" + std::getenv("PATH"));
  ScopedEnv rules("FAKE_OSASCRIPT_RULES", (work / "rules.txt").string());
  ScopedEnv log("FAKE_OSASCRIPT_LOG", std::nullopt);
  struct Row {
    std::string script;
    bool ok;
    std::string output, error;
  };
  OsascriptRunner runner;
  for (const Row& row : std::vector<Row>{{"say-ok", true, "spaced out", "warn"},
                                         {"say-fail", false, "partial", "boom"},
                                         {"say-quiet", false, "", "AppleScript returned non-zero exit code"},
                                         {"say-slow", false, "", "Timeout"}}) {
    SCOPED_TRACE(row.script);
    // 500 ms is ample for the rules that answer at once and far below the 30 seconds of say-slow,
    // which ends as "Timeout".
    ScriptResult result = runner.run(row.script, std::chrono::milliseconds(500));
    EXPECT_EQ(result.ok, row.ok);
    EXPECT_EQ(result.output, row.output);
    EXPECT_EQ(result.error, row.error);
  }
  // A command that cannot be started gives a failed result with a message naming it, not an
  // exception.
  ScriptResult missing = OsascriptRunner("quavix-no-such-command").run("x", std::chrono::seconds(1));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "No such file or directory: 'quavix-no-such-command'");
}

TEST(OsascriptRunner, ScriptWithShellCharactersArrivesUnchanged) {
  TempDir work;
  fs::create_directories(work / "log");
  ScopedEnv path("PATH", std::string(FAKE_BIN_DIR) + ":" + std::getenv("PATH"));
  ScopedEnv log("FAKE_OSASCRIPT_LOG", (work / "log").string());
  ScopedEnv rules("FAKE_OSASCRIPT_RULES", std::nullopt);
  // A shell would expand the $( ) and the backticks and stumble over the quotes and the line
  // break. Equal text on arrival shows the script is handed over as one plain argument or input.
  const std::string script = "tell application \"A $(touch pwned) `x` ; rm -rf ~\"\n'quoted'";
  OsascriptRunner().run(script, std::chrono::seconds(5));
  EXPECT_EQ(read_file(work / "log" / "001.applescript"), script);
  // If the $( ) had been run by a shell, `touch` would have left this file in the working
  // directory.
  EXPECT_FALSE(fs::exists("pwned"));
}

}  // namespace
}  // namespace hotkeys
