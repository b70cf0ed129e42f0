#include "hotkeys/daw_automation.hpp"

#include <algorithm>
#include <exception>

#include "core/env.hpp"
#include "core/unicode.hpp"

namespace hotkeys {
namespace {

// Returns the first `count` characters (code points) of `text`.
std::string head(const std::string& text, size_t count) {
  return std::string(core::utf8_prefix(text, count));
}

// The comparison is case-sensitive. Callers lower the haystack first, so the needles have to be
// lower case already. An empty list matches nothing.
bool contains_any(const std::string& haystack, const std::vector<std::string>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const std::string& needle) { return haystack.find(needle) != std::string::npos; });
}

core::Json success(const std::string& program_id, const std::string& label, const std::string& hotkey,
                   const std::vector<std::string>& logs) {
  core::Json result = core::Json::object();
  result["ok"] = true;
  result["code"] = "ok";
  result["message"] = "Triggered save/export in " + label;
  result["program_id"] = program_id;
  result["program_label"] = label;
  result["effective_hotkey"] = hotkey;
  result["effective_hotkey_label"] = prefs::format_hotkey_label(hotkey);
  result["logs"] = logs;
  return result;
}

// The body runs with targetProcess bound to the process of that name. If finding it or running the
// body raises an error, the script returns the fallback, so a missing process shows up as output
// and not as a failed run. The body must end in a newline because "on error" follows it directly;
// the fallback gets its newline here.
std::string process_script(const std::string& process_name, const std::string& body,
                           const std::string& fallback) {
  return "tell application \"System Events\"\n"
         "try\n"
         "set targetProcess to first process whose name is \"" +
         process_name + "\"\n" + body + "on error\n" + fallback + "\nend try\nend tell";
}

}  // namespace

namespace {

core::Json failed_run(const std::string& code, const std::string& message,
                      const std::vector<std::string>& logs) {
  core::Json response = core::Json::object();
  response["ok"] = false;
  response["code"] = code;
  response["message"] = message;
  response["logs"] = logs;
  return response;
}

}  // namespace

// The base is initialised before the members, so the message data is built from code and logs
// while they are still intact; only afterwards are they moved into the fields.
SaveSelectionError::SaveSelectionError(std::string code, const std::string& message,
                                       std::vector<std::string> logs)
    : core::DomainError(core::ErrorKind::conflict, message, failed_run(code, message, logs)),
      code_(std::move(code)),
      logs_(std::move(logs)) {}

// Gives the process name back when it is running and an empty string when it is not.
std::string find_process_script(const std::string& process_name) {
  return process_script(process_name, "return name of targetProcess\n", "return \"\"");
}

// AppleScript's activate also starts an application that is not running, so the caller uses this
// only after it has found the process.
std::string activate_app_script(const std::string& app_name) {
  return "tell application \"" + app_name + "\"\nactivate\nend tell";
}

// Answers with the word true or false, so the caller has to read the output as well as the run's
// status.
std::string frontmost_script(const std::string& process_name) {
  return process_script(process_name, "set frontmost of targetProcess to true\nreturn true\n",
                        "return false");
}

std::string keystroke_script(const std::string& hotkey) {
  auto [modifiers, key] = prefs::split_normalized_hotkey(hotkey);
  static const std::map<std::string, std::string> MODIFIER_TOKENS = {
      {"cmd", "command down"}, {"ctrl", "control down"}, {"alt", "option down"}, {"shift", "shift down"}};
  std::string using_clause;
  for (const std::string& modifier : modifiers) {
    auto token = MODIFIER_TOKENS.find(modifier);
    if (token == MODIFIER_TOKENS.end()) continue;
    using_clause += (using_clause.empty() ? "" : ", ") + token->second;
  }
  if (!using_clause.empty()) using_clause = " using {" + using_clause + "}";
  const std::string sent = key == "space" ? " " : key;
  return "tell application \"System Events\"\nkeystroke \"" + sent + "\"" + using_clause +
         "\nreturn true\nend tell";
}

// One run's log, appended to as the steps go.
class DAWAutomationService::Run {
 public:
  void log(std::string line) { lines_.push_back(std::move(line)); }
  // The error takes a copy of the lines logged so far, so whatever should reach the user has to be
  // logged before this call. Since it does not return, code after a failed check can rely on the
  // value that was checked.
  [[noreturn]] void fail(const std::string& code, const std::string& message) const {
    throw SaveSelectionError(code, message, lines_);
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

DAWAutomationService::DAWAutomationService(std::shared_ptr<prefs::HotkeySettingsStore> store,
                                           AutomationFacilities facilities)
    : store_(std::move(store)), facilities_(std::move(facilities)) {
  if (!facilities_.sleep) facilities_.sleep = sleep_seconds;
  if (!facilities_.windows) facilities_.windows = make_null_windows_desktop();
}

core::Json DAWAutomationService::trigger_save_selection(const std::optional<std::string>& program_id) const {
  const std::string& platform = facilities_.platform_key;
  if (platform == "windows" &&
      (!facilities_.windows->ui_automation_available() || !facilities_.windows->keystrokes_available())) {
    throw SaveSelectionError(
        "dependency_missing",
        "Save/export automation on Windows needs both the UI Automation and the synthetic "
        "keystroke facilities; install or enable them and restart the app.");
  }
  if (platform != "mac" && platform != "windows") {
    throw SaveSelectionError("unsupported_platform",
                             "Save/export automation is only available on macOS and Windows.");
  }
  const std::string program = store_->get_effective_program_id(program_id);
  if (!prefs::is_program_id(program))
    throw SaveSelectionError("invalid_program", "Unknown program: " + program);
  const std::string label = prefs::HotkeySettingsStore::get_program_label(program);
  auto [hotkey, problem] = store_->resolve_effective_hotkey(program);
  if (!hotkey) throw SaveSelectionError("invalid_hotkey", problem.value_or("Shortcut is not configured."));
  if (platform == "mac") return trigger_save_selection_macos(program, label, *hotkey);
  return trigger_save_selection_windows(program, label, *hotkey);
}

core::Json DAWAutomationService::trigger_save_selection_macos(const std::string& program_id,
                                                              const std::string& label,
                                                              const std::string& hotkey) const {
  const prefs::ProgramProfile& profile = prefs::PROGRAM_PROFILES.at(program_id);
  AppleScriptRunner& runner = *facilities_.applescript;
  const auto timeout = facilities_.script_timeout;
  Run run;
  run.log("Attempting to trigger save/export in " + label + "...");
  run.log("Step 1: Finding " + label + " window...");

  // Find: exact process names first, then a substring search of the process list.
  std::optional<std::string> found;
  for (const std::string& name : profile.mac_process_names) {
    ScriptResult result = runner.run(find_process_script(name), timeout);
    if (result.ok && !result.output.empty()) {
      found = result.output;
      break;
    }
  }
  if (!found && facilities_.processes) {
    try {
      for (const ProcessInfo& process : facilities_.processes->list()) {
        if (contains_any(core::lower(process.name), profile.mac_contains)) {
          found = process.name;
          break;
        }
      }
    } catch (const std::exception&) {
      // A failed enumeration is one more method that found nothing.
    }
  }
  if (!found) {
    run.log("Error: Could not find " + label + " window");
    run.log("Error: " + label + " process not found");
    run.fail("daw_not_found", "Could not find a running " + label + " window.");
  }
  run.log("OK: Found " + label + ": " + *found);
  run.log("Step 2: Activating " + label + " window...");

  bool activated = false;
  for (const std::string& name : profile.mac_app_names) {
    if (runner.run(activate_app_script(name), timeout).ok) {
      activated = true;
      break;
    }
  }
  if (!activated) {
    for (const std::string& name : profile.mac_process_names) {
      ScriptResult result = runner.run(frontmost_script(name), timeout);
      if (result.ok && core::normalized(result.output) == "true") {
        activated = true;
        break;
      }
    }
  }
  if (activated) {
    run.log("OK: Activated " + label + " window");
  } else {
    run.log("Warning: Could not activate " + label + ": Could not activate " + label);
  }
  facilities_.sleep(0.5);

  const std::string shortcut_label = prefs::format_hotkey_label(hotkey);
  run.log("Step 3: Sending keyboard shortcut " + shortcut_label + "...");
  ScriptResult sent = runner.run(keystroke_script(hotkey), timeout);
  if (!sent.ok || core::normalized(sent.output) != "true") {
    const std::string error = sent.error.empty() ? "Could not send macOS shortcut" : sent.error;
    run.log("Error: Failed to send keyboard shortcut: " + error);
    run.fail("shortcut_send_failed",
             "Could not send keyboard shortcut " + shortcut_label + " to " + label + ".");
  }
  run.log("OK: Keyboard shortcut sent successfully!");
  run.log("Please complete the save/export dialog in " + label + "...");
  return success(program_id, label, hotkey, run.lines());
}

core::Json DAWAutomationService::trigger_save_selection_windows(const std::string& program_id,
                                                                const std::string& label,
                                                                const std::string& hotkey) const {
  const prefs::ProgramProfile& profile = prefs::PROGRAM_PROFILES.at(program_id);
  WindowsDesktop& desktop = *facilities_.windows;
  const auto& sleep = facilities_.sleep;
  Run run;
  run.log("Attempting to trigger save/export in " + label + "...");
  run.log("Step 1: Finding " + label + " window...");

  std::shared_ptr<UiApplication> app;
  std::vector<std::string> methods;
  if (!profile.windows_title_keywords.empty()) {
    try {
      app = desktop.attach_by_title_pattern(".*" + profile.windows_title_keywords.front() + ".*");
      methods.push_back("UIA by title regex");
    } catch (const std::exception& error) {
      app = nullptr;
      methods.push_back("title regex failed: " + head(error.what(), 50));
    }
  }
  if (!app && desktop.process_enumeration_available()) {
    try {
      for (const ProcessInfo& process : desktop.processes()) {
        if (contains_any(core::lower(process.name), profile.windows_process_keywords) ||
            contains_any(core::lower(process.exe), profile.windows_process_keywords)) {
          app = desktop.attach_by_process(process.pid);
          methods.push_back("process enumeration: " + process.name);
          break;
        }
      }
    } catch (const std::exception& error) {
      app = nullptr;
      methods.push_back("process search failed: " + head(error.what(), 50));
    }
  }
  if (!app && desktop.window_functions_available()) {
    try {
      std::vector<WindowInfo> matches;
      for (const WindowInfo& window : desktop.top_level_windows()) {
        if (window.visible && contains_any(core::lower(window.title), profile.windows_title_keywords)) {
          matches.push_back(window);
        }
      }
      if (!matches.empty()) {
        app = desktop.attach_by_window(matches.front().handle);
        methods.push_back("Windows API by title");
      }
    } catch (const std::exception& error) {
      app = nullptr;
      methods.push_back("Windows API failed: " + head(error.what(), 50));
    }
  }
  if (!app) {
    run.log("Error: Could not find " + label + " window");
    run.log("Methods tried:");
    for (const std::string& method : methods)
      run.log("  - " + method);
    run.fail("daw_not_found", "Could not find a running " + label + " window.");
  }

  run.log("Step 2: Accessing main window...");
  std::shared_ptr<UiWindow> window;
  try {
    window = app->top_window();
    if (!window) throw std::runtime_error("the application has no top-level window");
    run.log("OK: Found window: '" + window->title() + "'");
  } catch (const std::exception& error) {
    run.log("Error: Could not access " + label + " window: " + error.what());
    // The underlying failure stays attached as the nested cause.
    std::throw_with_nested(SaveSelectionError(
        "window_access_failed", "Could not access " + label + " window: " + error.what(), run.lines()));
  }

  run.log("Step 3: Activating " + label + " window...");
  struct Attempt {
    std::string label;
    std::function<void()> action;
  };
  const std::vector<Attempt> activations = {
      {"UIA set_focus", [&] { window->set_focus(); }},
      {"UIA set_foreground", [&] { window->set_foreground(); }},
  };
  bool activated = false;
  for (const Attempt& attempt : activations) {
    try {
      attempt.action();
      sleep(0.5);
      run.log("OK: Activated using " + attempt.label);
      activated = true;
      break;
    } catch (const std::exception& error) {
      run.log("  " + attempt.label + " failed: " + head(error.what(), 60));
    }
  }
  if (!activated && desktop.window_functions_available()) {
    try {
      desktop.restore_and_raise(window->handle());
      sleep(0.5);
      run.log("OK: Activated using Windows API");
      activated = true;
    } catch (const std::exception& error) {
      run.log("  Windows API activation failed: " + head(error.what(), 60));
    }
  }
  if (!activated) run.log("Warning: Could not activate window, continuing anyway...");
  sleep(0.5);

  const std::string shortcut_label = prefs::format_hotkey_label(hotkey);
  run.log("Step 4: Sending keyboard shortcut " + shortcut_label + "...");
  const std::string keys = prefs::hotkey_to_windows_keys(hotkey);
  // Named variables, not a structured binding: the lambdas below capture the key.
  const auto split = prefs::split_normalized_hotkey(hotkey);
  const std::string& key = split.second;
  std::vector<std::string> held;
  for (const std::string& modifier : split.first) {
    if (modifier != "cmd") held.push_back(modifier);
  }
  std::vector<std::string> chord = held;
  chord.push_back(key);
  const std::vector<Attempt> sends = {
      {"type_keys", [&] { window->type_keys(keys, 0.1); }},
      {"send_keystrokes", [&] { window->post_keys(keys); }},
      {"keyboard chord", [&] { desktop.press_chord(chord); }},
      {"key down/up sequence",
       [&] {
         for (const std::string& modifier : held)
           desktop.key_down(modifier);
         desktop.press(key);
         for (auto it = held.rbegin(); it != held.rend(); ++it)
           desktop.key_up(*it);
       }},
  };
  std::string last_error;
  bool sent = false;
  for (const Attempt& attempt : sends) {
    try {
      window->set_focus();
      sleep(0.2);
      attempt.action();
      run.log("OK: Sent shortcut using " + attempt.label);
      sent = true;
      break;
    } catch (const std::exception& error) {
      last_error = error.what();
      run.log("  " + attempt.label + " failed: " + head(last_error, 60));
    }
  }
  if (!sent) {
    run.log("Error: Failed to send keyboard shortcut with all methods (" + last_error + ")");
    run.fail("shortcut_send_failed",
             "Could not send keyboard shortcut " + shortcut_label + " to " + label + ".");
  }
  run.log("OK: Keyboard shortcut sent successfully!");
  run.log("Please complete the save/export dialog in " + label + "...");
  return success(program_id, label, hotkey, run.lines());
}

}  // namespace hotkeys
