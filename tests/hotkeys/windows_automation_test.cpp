// The Windows save-selection sequence against a fake desktop layer.
#include <gtest/gtest.h>

#include <set>

#include "hotkeys/daw_automation.hpp"
#include "hotkeys/desktop_test_support.hpp"

namespace hotkeys {
namespace {

using desktop_test::ScopedEnv;
using desktop_test::TempDir;

// A scripted desktop: every call is recorded in `calls`; names in `failing`
// make the call with that name throw "<name> broke".
struct FakeDesktop : WindowsDesktop {
  // The log keeps each name with its arguments in call order, so tests can compare it literally.
  // The availability queries and handle() do not go through call() and leave no entry.
  std::vector<std::string> calls;
  // A name must match the whole recorded text, arguments included: "attach_pid 42" breaks that one
  // call, while "attach_pid" alone would break nothing.
  std::set<std::string> failing;
  // All facilities start out present, so a test switches off only what it is about.
  bool uia = true, keys = true, enumeration = true, window_functions = true;
  std::vector<ProcessInfo> process_list;
  std::vector<WindowInfo> window_list;
  std::string window_title = "Untitled - Ableton Live 12 Suite";

  // Recording comes before the throw, so a failed attempt still takes its place in the log. Tests
  // that index into `calls` count on that.
  void call(const std::string& name) {
    calls.push_back(name);
    if (failing.count(name)) throw std::runtime_error(name + " broke");
  }

  struct Window : UiWindow {
    // Windows and applications hold a plain reference to the fake, which must outlive them. All
    // state stays in the fake, so handing out a new Window each time loses nothing.
    FakeDesktop& desktop;
    explicit Window(FakeDesktop& d) : desktop(d) {}
    std::string title() override {
      desktop.call("title");
      return desktop.window_title;
    }
    // This number reappears as "restore_and_raise 77" when activation falls back to the window
    // functions.
    std::uintptr_t handle() override { return 77; }
    void set_focus() override { desktop.call("set_focus"); }
    void set_foreground() override { desktop.call("set_foreground"); }
    void type_keys(const std::string& k, double pause) override {
      // std::to_string writes six decimals, so a pause of 0.1 becomes "0.100000" and is cut to
      // "0.1". Pauses that differ only after the first decimal would look the same in the log.
      desktop.call("type_keys " + k + " " + std::to_string(pause).substr(0, 3));
    }
    void post_keys(const std::string& k) override { desktop.call("post_keys " + k); }
  };
  struct App : UiApplication {
    FakeDesktop& desktop;
    explicit App(FakeDesktop& d) : desktop(d) {}
    std::shared_ptr<UiWindow> top_window() override {
      desktop.call("top_window");
      return std::make_shared<Window>(desktop);
    }
  };

  bool ui_automation_available() const override { return uia; }
  bool keystrokes_available() const override { return keys; }
  bool process_enumeration_available() const override { return enumeration; }
  bool window_functions_available() const override { return window_functions; }
  std::shared_ptr<UiApplication> attach_by_title_pattern(const std::string& pattern) override {
    call("attach_title " + pattern);
    return std::make_shared<App>(*this);
  }
  std::shared_ptr<UiApplication> attach_by_process(long pid) override {
    call("attach_pid " + std::to_string(pid));
    return std::make_shared<App>(*this);
  }
  std::shared_ptr<UiApplication> attach_by_window(std::uintptr_t handle) override {
    call("attach_window " + std::to_string(handle));
    return std::make_shared<App>(*this);
  }
  std::vector<ProcessInfo> processes() override {
    // With the default empty list the process search finds nothing but does not throw, which is a
    // different case from putting "processes" in `failing`.
    call("processes");
    return process_list;
  }
  std::vector<WindowInfo> top_level_windows() override {
    call("windows");
    return window_list;
  }
  void restore_and_raise(std::uintptr_t handle) override {
    call("restore_and_raise " + std::to_string(handle));
  }
  void press_chord(const std::vector<std::string>& chord) override {
    // The comma goes in front of every key but the first: ctrl, alt, space gives "ctrl,alt,space".
    std::string joined;
    for (const std::string& k : chord)
      joined += (joined.empty() ? "" : ",") + k;
    call("chord " + joined);
  }
  void key_down(const std::string& k) override { call("down " + k); }
  void key_up(const std::string& k) override { call("up " + k); }
  void press(const std::string& k) override { call("press " + k); }
};

// Each test sets up desktop_ and then runs service() or failure(), which act on that same fake.
// Calls, waits and stored settings can then be read back from the fixture's members.
class WindowsAutomationTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so home_ must stay above home_env_ and store_,
  // which take their paths from it.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv beta_env_{"ORVANE_BETA_TARGET_DAW", std::nullopt};
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  // The waits asked for are noted here instead of being slept, so the tests can check them and
  // still run fast.
  std::vector<double> sleeps_;
  std::shared_ptr<prefs::HotkeySettingsStore> store_ = std::make_shared<prefs::HotkeySettingsStore>(
      prefs::StoreOptions{home_ / ".orvane_app_prefs", home_ / ".corvel_prefs", "windows"});

  // A new service is built for each call from the current desktop_ and store_, so a fake swapped
  // in or settings changed beforehand take effect. The sleep hook captures this fixture, so the
  // service must not outlive it.
  DAWAutomationService service() {
    AutomationFacilities facilities;
    facilities.platform_key = "windows";
    facilities.windows = desktop_;
    facilities.sleep = [this](double seconds) { sleeps_.push_back(seconds); };
    return DAWAutomationService(store_, facilities);
  }

  // Returns the error by value for the caller to inspect. When nothing is thrown, the test is
  // marked as failed and a placeholder with code "none" lets the remaining checks run; an
  // exception of another type passes through to the test framework.
  SaveSelectionError failure() {
    try {
      service().trigger_save_selection(std::nullopt);
    } catch (const SaveSelectionError& error) {
      return error;
    }
    ADD_FAILURE() << "no SaveSelectionError";
    return SaveSelectionError("none", "none");
  }
};

TEST_F(WindowsAutomationTest, DependencyCheckComesFirst) {
  struct Row {
    const char* name;
    bool uia, keys;
  };
  // Each row sets both flags, so the second row turns UI automation back on after the first
  // switched it off.
  for (const Row& row : std::vector<Row>{{"no UI automation", false, true}, {"no keystrokes", true, false}}) {
    SCOPED_TRACE(row.name);
    desktop_->uia = row.uia;
    desktop_->keys = row.keys;
    // The result stays dependency_missing even with another target program set, and the empty call
    // log shows that the desktop was not touched before the check.
    ScopedEnv beta("ORVANE_BETA_TARGET_DAW", "cubase");
    SaveSelectionError error = failure();
    EXPECT_EQ(error.code(), "dependency_missing");
    EXPECT_TRUE(error.logs().empty());
    EXPECT_TRUE(desktop_->calls.empty());
  }
}

// The first method of each stage works here, which pins the complete log, the order of desktop
// calls and the waits of an undisturbed run.
TEST_F(WindowsAutomationTest, TitlePatternPathSendsWithTypedKeys) {
  core::Json result = service().trigger_save_selection(std::nullopt);
  EXPECT_EQ(result["effective_hotkey"], "ctrl+shift+e");
  EXPECT_EQ(
      result["logs"].get<std::vector<std::string>>(),
      (std::vector<std::string>{
          "Attempting to trigger save/export in Ableton Live...", "Step 1: Finding Ableton Live window...",
          "Step 2: Accessing main window...", "OK: Found window: 'Untitled - Ableton Live 12 Suite'",
          "Step 3: Activating Ableton Live window...", "OK: Activated using UIA set_focus",
          "Step 4: Sending keyboard shortcut Ctrl+Shift+E...", "OK: Sent shortcut using type_keys",
          "OK: Keyboard shortcut sent successfully!",
          "Please complete the save/export dialog in Ableton Live..."}));
  // The first set_focus is the activation of step 3 and the second belongs to sending. In the
  // typed form ^ stands for Ctrl and + for Shift, so ctrl+shift+e becomes "^+e".
  EXPECT_EQ(desktop_->calls, (std::vector<std::string>{"attach_title .*ableton live.*", "top_window", "title",
                                                       "set_focus", "set_focus", "type_keys ^+e 0.1"}));
  EXPECT_EQ(sleeps_, (std::vector<double>{0.5, 0.5, 0.2}));
}

TEST_F(WindowsAutomationTest, ProcessPathAttachesWithoutListingMethods) {
  // The full title pattern has to be named here, because it is part of the recorded call.
  desktop_->failing = {"attach_title .*ableton live.*"};
  desktop_->process_list = {
      {10, "explorer.exe", "C:\\Windows\\explorer.exe"},
      {42, "Ableton.exe", "C:\\ProgramData\\Ableton Live 12 Suite\\Program\\Ableton.exe"}};
  core::Json result = service().trigger_save_selection(std::nullopt);
  // Entry 0 is the failed title attempt and entry 1 the process listing, so the attachment to
  // process 42 comes third. The explorer entry was passed over.
  EXPECT_EQ(desktop_->calls[2], "attach_pid 42");
  // The title method did fail, but its reason is reported only when every method fails. A
  // successful run must show neither the heading nor a "  - " line.
  for (const auto& line : result["logs"]) {
    EXPECT_EQ(line.get<std::string>().rfind("  - ", 0), std::string::npos) << line;
    EXPECT_NE(line, "Methods tried:");
  }
}

TEST_F(WindowsAutomationTest, WindowListPathTakesFirstVisibleMatch) {
  desktop_->failing = {"attach_title .*ableton live.*"};
  // Window 5 matches but is hidden, 6 is visible but has another title, 7 matches in spite of its
  // capitals, and 8 would match too but comes later. So 7 is the one to attach to.
  desktop_->window_list = {{5, false, "Ableton Live hidden"},
                           {6, true, "Notes"},
                           {7, true, "My Set - ABLETON LIVE"},
                           {8, true, "Ableton Live 2"}};
  service().trigger_save_selection(std::nullopt);
  EXPECT_EQ(desktop_->calls[1], "processes");
  EXPECT_EQ(desktop_->calls[2], "windows");
  EXPECT_EQ(desktop_->calls[3], "attach_window 7");
}

TEST_F(WindowsAutomationTest, AllFindMethodsFailing) {
  const std::string long_reason(80, 'z');
  // The three methods break at different points: the title attachment, the process listing itself,
  // and the attachment to window 9 after the listing had found it.
  desktop_->failing = {"attach_title .*ableton live.*", "processes", "attach_window 9"};
  desktop_->window_list = {{9, true, "Ableton Live"}};
  SaveSelectionError error = failure();
  EXPECT_EQ(error.code(), "daw_not_found");
  EXPECT_EQ(std::string(error.what()), "Could not find a running Ableton Live window.");
  const std::vector<std::string> expected_tail = {
      "Error: Could not find Ableton Live window",
      "Methods tried:", "  - title regex failed: attach_title .*ableton live.* broke",
      "  - process search failed: processes broke", "  - Windows API failed: attach_window 9 broke"};
  // Two step lines come before the five expected ones, seven in all. This is an ASSERT because the
  // iterator begin() + 2 below needs at least two lines.
  ASSERT_EQ(error.logs().size(), 2u + expected_tail.size());
  EXPECT_EQ(std::vector<std::string>(error.logs().begin() + 2, error.logs().end()), expected_tail);
}

TEST_F(WindowsAutomationTest, MethodErrorsAreCutToFiftyCharacters) {
  // The override throws without going through call(), since call() would build the message from
  // the recorded name and not give exactly 70 characters.
  struct LongFailure : FakeDesktop {
    std::shared_ptr<UiApplication> attach_by_title_pattern(const std::string&) override {
      throw std::runtime_error(std::string(70, 'x'));
    }
  };
  auto desktop = std::make_shared<LongFailure>();
  // With the other two methods unavailable, the title failure is the only reason listed and
  // therefore the last log line.
  desktop->enumeration = false;
  desktop->window_functions = false;
  desktop_ = desktop;
  SaveSelectionError error = failure();
  // Of the 70 characters 50 remain, with no mark to show the cut.
  EXPECT_EQ(error.logs().back(), "  - title regex failed: " + std::string(50, 'x'));
}

TEST_F(WindowsAutomationTest, WindowAccessFailure) {
  desktop_->failing = {"top_window"};
  SaveSelectionError error = failure();
  EXPECT_EQ(error.code(), "window_access_failed");
  EXPECT_EQ(std::string(error.what()), "Could not access Ableton Live window: top_window broke");
  EXPECT_EQ(error.logs().back(), "Error: Could not access Ableton Live window: top_window broke");
  // The sequence runs again because failure() returns a plain SaveSelectionError copy, which drops
  // whatever a derived exception object carries. Catching by reference keeps the nested cause
  // within reach.
  try {
    service().trigger_save_selection(std::nullopt);
  } catch (const SaveSelectionError& outer) {
    try {
      // This call throws the cause when there is one and otherwise simply returns, so the next
      // line is reached only if the cause is absent.
      std::rethrow_if_nested(outer);
      ADD_FAILURE() << "no nested cause";
    } catch (const std::runtime_error& cause) {
      EXPECT_EQ(std::string(cause.what()), "top_window broke");
    }
  }
}

TEST_F(WindowsAutomationTest, ActivationFallsThroughToWindowApiThenWarns) {
  desktop_->failing = {"set_foreground"};
  desktop_->failing.insert("set_focus");
  SaveSelectionError error = failure();  // focusing also fails every send attempt
  std::vector<std::string> logs = error.logs();
  auto at = std::find(logs.begin(), logs.end(), "Step 3: Activating Ableton Live window...");
  // The checks below read the lines after this one by offset, which would be undefined if the
  // search had ended at logs.end().
  ASSERT_NE(at, logs.end());
  EXPECT_EQ(*(at + 1), "  UIA set_focus failed: set_focus broke");
  EXPECT_EQ(*(at + 2), "  UIA set_foreground failed: set_foreground broke");
  EXPECT_EQ(*(at + 3), "OK: Activated using Windows API");
  EXPECT_EQ(error.code(), "shortcut_send_failed");
  // The reason quoted is set_focus, not a key call, because sending focuses the window first.
  EXPECT_EQ(logs.back(), "Error: Failed to send keyboard shortcut with all methods (set_focus broke)");

  desktop_->calls.clear();
  // The earlier two failures stay in the set, so now all three ways to activate the window break.
  // The run must warn and go on to the sending step.
  desktop_->failing.insert("restore_and_raise 77");
  logs = failure().logs();
  at = std::find(logs.begin(), logs.end(), "  Windows API activation failed: restore_and_raise 77 broke");
  ASSERT_NE(at, logs.end());
  EXPECT_EQ(*(at + 1), "Warning: Could not activate window, continuing anyway...");
}

TEST_F(WindowsAutomationTest, SendMethodsInOrder) {
  struct Row {
    const char* name;
    // A row breaks every method that comes before the one it expects to be used.
    std::set<std::string> failing;
    std::string used;
    std::vector<std::string> key_calls;
  };
  prefs::SettingsUpdate update;
  // This shortcut covers a second modifier and a named key: it is typed as "^%{SPACE}", where %
  // stands for Alt, but passed to the chord as three separate key names.
  update.custom_hotkeys = core::Json{{"ableton", "ctrl+alt+space"}};
  store_->update_settings(update);
  const std::vector<Row> rows = {
      {"post keys", {"type_keys ^%{SPACE} 0.1"}, "send_keystrokes", {"post_keys ^%{SPACE}"}},
      {"chord",
       {"type_keys ^%{SPACE} 0.1", "post_keys ^%{SPACE}"},
       "keyboard chord",
       {"chord ctrl,alt,space"}},
      {"key sequence",
       {"type_keys ^%{SPACE} 0.1", "post_keys ^%{SPACE}", "chord ctrl,alt,space"},
       "key down/up sequence",
       {"down ctrl", "down alt", "press space", "up alt", "up ctrl"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    desktop_->calls.clear();
    desktop_->failing = row.failing;
    core::Json result = service().trigger_save_selection(std::nullopt);
    const auto logs = result["logs"].get<std::vector<std::string>>();
    // Two closing lines follow the one that names the method, so it is third from the end.
    EXPECT_EQ(logs[logs.size() - 3], "OK: Sent shortcut using " + row.used);
    // Only the last calls are compared, as the failed attempts before them differ in number from
    // row to row. The key sequence must release the modifiers in reverse order: alt, then ctrl.
    std::vector<std::string> tail(desktop_->calls.end() - row.key_calls.size(), desktop_->calls.end());
    EXPECT_EQ(tail, row.key_calls);
  }
}

}  // namespace
}  // namespace hotkeys
