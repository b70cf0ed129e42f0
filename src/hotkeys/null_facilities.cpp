// Facilities for platforms that lack them: every query says "unavailable" and
// every action fails with a readable message.
#include <stdexcept>
#include <thread>

#include "hotkeys/desktop_facilities.hpp"
#include "hotkeys/hotkey_listener.hpp"

namespace hotkeys {
namespace {

// The noreturn attribute lets the overrides below that must return a value end with this call and
// no return statement.
[[noreturn]] void unavailable() {
  throw std::runtime_error("not available on this platform");
}

// The queries answer false without throwing, whereas each action throws std::runtime_error, so a
// caller should ask before it acts.
class NullWindowsDesktop : public WindowsDesktop {
 public:
  bool ui_automation_available() const override { return false; }
  bool keystrokes_available() const override { return false; }
  bool process_enumeration_available() const override { return false; }
  bool window_functions_available() const override { return false; }
  std::shared_ptr<UiApplication> attach_by_title_pattern(const std::string&) override { unavailable(); }
  std::shared_ptr<UiApplication> attach_by_process(long) override { unavailable(); }
  std::shared_ptr<UiApplication> attach_by_window(std::uintptr_t) override { unavailable(); }
  std::vector<ProcessInfo> processes() override { unavailable(); }
  std::vector<WindowInfo> top_level_windows() override { unavailable(); }
  void restore_and_raise(std::uintptr_t) override { unavailable(); }
  void press_chord(const std::vector<std::string>&) override { unavailable(); }
  void key_down(const std::string&) override { unavailable(); }
  void key_up(const std::string&) override { unavailable(); }
  void press(const std::string&) override { unavailable(); }
};

// The reason is returned even when its text is empty: it is the presence of a value, not its
// content, that marks the listener as unavailable.
class NullHotkeyListener : public HotkeyListener {
 public:
  explicit NullHotkeyListener(std::string reason) : reason_(std::move(reason)) {}
  std::optional<std::string> unavailable_reason() const override { return reason_; }
  std::string provider() const override { return "none"; }
  // Throws before anything is registered, so neither callback is kept or run and no handle is ever
  // given out.
  Handle add(const std::string&, std::function<void()>, std::function<void(const std::string&)>) override {
    unavailable();
  }
  // Removal does nothing rather than throw, so clean-up code can call it without knowing whether a
  // hotkey was ever added.
  void remove(Handle) override {}
  void remove_all() override {}

 private:
  std::string reason_;
};

}  // namespace

std::shared_ptr<WindowsDesktop> make_null_windows_desktop() {
  return std::make_shared<NullWindowsDesktop>();
}

std::shared_ptr<HotkeyListener> make_null_hotkey_listener(std::string reason) {
  return std::make_shared<NullHotkeyListener>(std::move(reason));
}

void sleep_seconds(double seconds) {
  // Zero, negative and not-a-number values return at once. Otherwise the calling thread is blocked
  // for the whole time, with no way to wake it early.
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace hotkeys
