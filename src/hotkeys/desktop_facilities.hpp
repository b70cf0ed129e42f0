// The desktop facilities the save-selection automation drives, each behind a
// small interface: the AppleScript runner (macOS), process enumeration, and
// the Windows UI-automation, window and synthetic-keystroke layer. The
// factory `make_automation_facilities` picks this platform's implementations;
// tests pass fakes instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hotkeys {

// Outcome of one AppleScript run: success with trimmed output, or a failure text.
struct ScriptResult {
  bool ok = false;
  std::string output;
  std::string error;
};

// Runs AppleScript text.
class AppleScriptRunner {
 public:
  virtual ~AppleScriptRunner() = default;
  virtual ScriptResult run(const std::string& script, std::chrono::milliseconds timeout) = 0;
};

// Runs `osascript -e <script>` as a child process (the script is an argument,
// never part of a shell command line). Works wherever posix_spawn does, so
// tests drive it against a fake `osascript` first on PATH.
class OsascriptRunner : public AppleScriptRunner {
 public:
  explicit OsascriptRunner(std::string command = "osascript") : command_(std::move(command)) {}
  ScriptResult run(const std::string& script, std::chrono::milliseconds timeout) override;

 private:
  std::string command_;
};

// A running process. Enumerators skip processes that vanish or deny access.
struct ProcessInfo {
  long pid = 0;
  std::string name;
  std::string exe;  // executable path, empty when unknown
};

class ProcessEnumerator {
 public:
  virtual ~ProcessEnumerator() = default;
  // Returns the running processes in enumeration order; throws on a failure
  // of the enumeration as a whole.
  virtual std::vector<ProcessInfo> list() = 0;
};

// A top-level window seen through UI automation. Every call may throw
// std::exception with a readable message.
class UiWindow {
 public:
  virtual ~UiWindow() = default;
  virtual std::string title() = 0;
  virtual std::uintptr_t handle() = 0;
  virtual void set_focus() = 0;
  virtual void set_foreground() = 0;
  // Types a SendKeys string, pausing between keystrokes; blanks are not typed.
  virtual void type_keys(const std::string& keys, double pause_seconds) = 0;
  // Posts a SendKeys string as keystroke messages to the window.
  virtual void post_keys(const std::string& keys) = 0;
};

// An application attached through UI automation.
class UiApplication {
 public:
  virtual ~UiApplication() = default;
  // Returns the application's foremost top-level window; throws when it has none.
  virtual std::shared_ptr<UiWindow> top_window() = 0;
};

// A top-level window as the Win32 window functions list it.
struct WindowInfo {
  std::uintptr_t handle = 0;
  bool visible = false;
  std::string title;
};

// The Windows desktop: UI automation, window functions, process enumeration
// and synthetic keystrokes. Attach and keystroke calls throw on failure.
class WindowsDesktop {
 public:
  virtual ~WindowsDesktop() = default;
  virtual bool ui_automation_available() const = 0;
  virtual bool keystrokes_available() const = 0;
  virtual bool process_enumeration_available() const = 0;
  virtual bool window_functions_available() const = 0;

  // Attaches to the application owning a top-level window whose whole title
  // matches the regular expression `pattern`.
  virtual std::shared_ptr<UiApplication> attach_by_title_pattern(const std::string& pattern) = 0;
  virtual std::shared_ptr<UiApplication> attach_by_process(long pid) = 0;
  // Attaches through the window functions (not UI automation).
  virtual std::shared_ptr<UiApplication> attach_by_window(std::uintptr_t handle) = 0;

  virtual std::vector<ProcessInfo> processes() = 0;
  virtual std::vector<WindowInfo> top_level_windows() = 0;
  // ShowWindow(SW_RESTORE), SetForegroundWindow, BringWindowToTop.
  virtual void restore_and_raise(std::uintptr_t handle) = 0;

  // Presses the keys as one chord: down in order, up in reverse order.
  virtual void press_chord(const std::vector<std::string>& keys) = 0;
  virtual void key_down(const std::string& key) = 0;
  virtual void key_up(const std::string& key) = 0;
  virtual void press(const std::string& key) = 0;
};

// Returns a desktop on which no facility is available.
std::shared_ptr<WindowsDesktop> make_null_windows_desktop();

// What one automation service runs on. `platform_key` is "mac", "windows" or
// "other" and chooses the sequence; the pointers needed by it must be set.
struct AutomationFacilities {
  std::string platform_key;
  std::shared_ptr<AppleScriptRunner> applescript;  // macOS
  std::shared_ptr<ProcessEnumerator> processes;    // macOS fallback; may be null
  std::shared_ptr<WindowsDesktop> windows;         // Windows
  std::function<void(double seconds)> sleep;       // waits between steps
  std::chrono::milliseconds script_timeout{10000};
};

// Returns the facilities of the platform this binary was built for.
AutomationFacilities make_automation_facilities();

// Sleeps for real.
void sleep_seconds(double seconds);

}  // namespace hotkeys
