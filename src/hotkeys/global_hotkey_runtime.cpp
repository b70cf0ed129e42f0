#include "hotkeys/global_hotkey_runtime.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/time.hpp"

namespace hotkeys {
namespace {

constexpr const char* kSourceHotkey = "global_hotkey";
constexpr const char* kSourceRequestFile = "request_file";

// Returns the file's modification time in seconds, or nothing when it is missing.
std::optional<double> _mtime_seconds(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw std::filesystem::filesystem_error("cannot read the request file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

}  // namespace

struct GlobalHotkeyRuntime::State : std::enable_shared_from_this<State> {
  std::shared_ptr<HotkeySettingsStore> store;
  std::shared_ptr<DAWAutomationService> automation;
  std::shared_ptr<HotkeyListener> listener;
  HotkeyRuntimeOptions options;

  mutable std::recursive_mutex mutex;
  core::Json status;
  std::optional<HotkeyListener::Handle> handle;  // under mutex

  std::mutex stop_mutex;
  std::condition_variable stop_changed;
  bool stop_requested = false;  // under stop_mutex
  std::atomic<bool> monitor_alive{false};

  void set_status(const core::Json& members) {
    std::lock_guard lock(mutex);
    for (const auto& [key, value] : members.items())
      status[key] = value;
  }

  void set_error(const std::string& message) {
    set_status({{"registered", false}, {"available", false}, {"error", message}});
  }

  void record_trigger(const std::string& source, core::Json result) {
    set_status({{"last_trigger_source", source},
                {"last_trigger_at", core::utc_now_iso()},
                {"last_trigger_result", std::move(result)}});
  }

  // Runs the automation on a detached thread of its own and records the outcome.
  void on_trigger(const std::string& source) {
    std::thread([self = shared_from_this(), source] {
      core::Json result;
      try {
        result = self->automation->trigger_save_selection(std::nullopt);
      } catch (const SaveSelectionError& error) {
        result = error.to_response();
      } catch (const std::exception& error) {
        result = {{"ok", false},
                  {"code", "unexpected_error"},
                  {"message", error.what()},
                  {"logs", core::Json::array()}};
      } catch (...) {
        result = {{"ok", false},
                  {"code", "unexpected_error"},
                  {"message", "unknown failure"},
                  {"logs", core::Json::array()}};
      }
      self->record_trigger(source, std::move(result));
    }).detach();
  }

  // Sleeps up to `seconds`; returns true when stop was requested.
  bool wait_for_stop(double seconds) {
    std::unique_lock lock(stop_mutex);
    return stop_changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return stop_requested; });
  }

  bool stopping() {
    std::lock_guard lock(stop_mutex);
    return stop_requested;
  }

  void monitor(double baseline) {
    set_status({{"request_monitor_running", true}});
    while (!stopping()) {
      double pause = options.poll_seconds;
      try {
        if (auto mtime = _mtime_seconds(options.request_file); mtime && *mtime > baseline) {
          baseline = *mtime;
          on_trigger(kSourceRequestFile);
        }
      } catch (const std::exception& error) {
        core::log_debug("request file check failed: {}", error.what());
        pause = options.retry_seconds;
      }
      if (wait_for_stop(pause)) break;
    }
    set_status({{"request_monitor_running", false}});
    monitor_alive = false;
  }
};

GlobalHotkeyRuntime::GlobalHotkeyRuntime(std::shared_ptr<HotkeySettingsStore> store,
                                         std::shared_ptr<DAWAutomationService> automation,
                                         std::shared_ptr<HotkeyListener> listener,
                                         HotkeyRuntimeOptions options)
    : state_(std::make_shared<State>()) {
  state_->store = std::move(store);
  state_->automation = std::move(automation);
  state_->listener =
      listener ? std::move(listener) : make_null_hotkey_listener("no hotkey listener configured.");
  state_->options = std::move(options);
  const std::string hotkey = core::default_hotkey();
  core::Json status = core::Json::object();
  status["global_hotkey"] = hotkey;
  status["global_hotkey_label"] = format_hotkey_label(hotkey);
  status["registered"] = false;
  status["available"] = true;
  status["provider"] = nullptr;
  status["error"] = nullptr;
  status["request_monitor_running"] = false;
  status["request_file"] = state_->options.request_file.string();
  status["last_trigger_source"] = nullptr;
  status["last_trigger_at"] = nullptr;
  status["last_trigger_result"] = nullptr;
  state_->status = std::move(status);
}

GlobalHotkeyRuntime::~GlobalHotkeyRuntime() {
  {
    std::lock_guard lock(state_->stop_mutex);
    state_->stop_requested = true;
  }
  state_->stop_changed.notify_all();
}

void GlobalHotkeyRuntime::start() {
  {
    std::lock_guard lock(state_->stop_mutex);
    state_->stop_requested = false;
  }
  _start_request_monitor();
  _register_global_hotkey();
}

void GlobalHotkeyRuntime::stop() {
  {
    std::lock_guard lock(state_->stop_mutex);
    state_->stop_requested = true;
  }
  state_->stop_changed.notify_all();
  _unregister_global_hotkey();
}

core::Json GlobalHotkeyRuntime::reload() {
  _unregister_global_hotkey();
  _register_global_hotkey();
  return get_status();
}

core::Json GlobalHotkeyRuntime::get_status() const {
  std::lock_guard lock(state_->mutex);
  core::Json status = state_->status;
  status["selected_program"] = state_->store->get_selected_program_id();
  return status;
}

void GlobalHotkeyRuntime::_start_request_monitor() {
  if (state_->monitor_alive.exchange(true)) return;
  double baseline = 0.0;
  try {
    const auto& path = state_->options.request_file;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    if (!std::filesystem::exists(path)) {
      std::ofstream out(path, std::ios::binary);
      out << "0";
      if (!out) throw std::runtime_error("cannot create the request file");
    }
    baseline = _mtime_seconds(path).value_or(0.0);
  } catch (const std::exception& error) {
    core::log_warning("hotkey request file unavailable: {}", error.what());
    baseline = 0.0;
  }
  std::thread([state = state_, baseline] { state->monitor(baseline); }).detach();
}

void GlobalHotkeyRuntime::_register_global_hotkey() {
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  const std::string hotkey = core::default_hotkey();
  state.set_status({{"global_hotkey", hotkey},
                    {"global_hotkey_label", format_hotkey_label(hotkey)},
                    {"error", nullptr},
                    {"available", true},
                    {"registered", false},
                    {"provider", nullptr}});
  if (auto reason = state.listener->unavailable_reason()) {
    state.set_error("Global hotkey unavailable: " + *reason);
    return;
  }
  std::weak_ptr<State> weak = state_;
  try {
    state.handle = state.listener->add(
        hotkey,
        [weak] {
          if (auto self = weak.lock()) self->on_trigger(kSourceHotkey);
        },
        [weak](const std::string& failure) {
          if (auto self = weak.lock()) self->set_error("Failed to register global hotkey: " + failure);
        });
    state.set_status({{"registered", true},
                      {"provider", state.listener->provider()},
                      {"available", true},
                      {"error", nullptr}});
  } catch (const std::exception& error) {
    state.set_error(std::string("Failed to register global hotkey: ") + error.what());
  }
}

void GlobalHotkeyRuntime::_unregister_global_hotkey() {
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  if (!state.listener->unavailable_reason()) {
    try {
      if (state.handle) {
        state.listener->remove(*state.handle);
      } else {
        state.listener->remove_all();
      }
    } catch (const std::exception& error) {
      core::log_debug("hotkey unregistration failed: {}", error.what());
    }
    state.handle.reset();
  }
  state.set_status({{"registered", false}});
}

}  // namespace hotkeys
