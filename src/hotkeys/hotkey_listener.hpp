// The system-wide hotkey facility behind the global hotkey runtime: add a
// hotkey with a callback (the key combination is observed, never swallowed),
// remove it by its handle, or remove them all. The factory
// `make_hotkey_listener` picks this platform's implementation; a null
// listener, always built, reports why none is available.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace hotkeys {

class HotkeyListener {
 public:
  using Handle = long;
  virtual ~HotkeyListener() = default;

  // Returns nothing when the facility works here, else the short instruction
  // that follows "Global hotkey unavailable: ".
  virtual std::optional<std::string> unavailable_reason() const = 0;
  // Returns the identifier reported as the status' `provider`.
  virtual std::string provider() const = 0;
  // Starts observing `hotkey` (normalised); `on_press` runs on the facility's
  // thread. `on_failure` reports a listener that dies after a successful
  // start. Throws std::exception when registration fails.
  virtual Handle add(const std::string& hotkey, std::function<void()> on_press,
                     std::function<void(const std::string&)> on_failure) = 0;
  virtual void remove(Handle handle) = 0;
  virtual void remove_all() = 0;
};

// Returns a listener that is never available, with `reason` as its explanation.
std::shared_ptr<HotkeyListener> make_null_hotkey_listener(std::string reason);

// Returns the listener of the platform this binary was built for.
std::shared_ptr<HotkeyListener> make_hotkey_listener();

}  // namespace hotkeys
