#include "hotkeys/global_hotkey_runtime.hpp"
#include "prefs/hotkey_format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/time.hpp"
#include "core/unique_fd.hpp"

namespace hotkeys {
namespace {

constexpr const char* SOURCE_GLOBAL_HOTKEY = "global_hotkey";
constexpr const char* SOURCE_REQUEST_FILE = "request_file";

// A request file that exists but must not be trusted; what() says why.
class RequestFileRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::filesystem::filesystem_error request_file_error(const std::filesystem::path& path, int code) {
  return std::filesystem::filesystem_error("cannot read the request file", path,
                                           std::error_code(code, std::generic_category()));
}

// Returns the request file's modification time in seconds, or nothing when it
// is missing. The last component is never followed, and the descriptor is
// opened without blocking, so a planted link or FIFO cannot redirect or stall
// the monitor; a file that is not regular or not ours is refused.
std::optional<double> request_file_mtime(const std::filesystem::path& path) {
  const core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    if (errno == ELOOP) throw RequestFileRefused("it is a symbolic link");
    throw request_file_error(path, errno);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw request_file_error(path, errno);
  if (!S_ISREG(info.st_mode)) throw RequestFileRefused("it is not a regular file");
  if (info.st_uid != ::geteuid()) {
    throw RequestFileRefused("it belongs to another user (uid " + std::to_string(info.st_uid) + ")");
  }
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

// Creates the request file with the content "0" unless something, even a
// dangling link, already has its name.
void create_request_file(const std::filesystem::path& path) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  const core::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
  if (!file.valid()) {
    if (errno == EEXIST) return;
    throw std::filesystem::filesystem_error("cannot create the request file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  if (::write(file.get(), "0", 1) != 1) {
    throw std::filesystem::filesystem_error("cannot write the request file", path,
                                            std::error_code(errno, std::generic_category()));
  }
}

}  // namespace

struct GlobalHotkeyRuntime::State : std::enable_shared_from_this<State> {
  // One trigger's thread; `finished` lets the next trigger join it at once.
  struct TriggerThread {
    std::jthread thread;
    std::atomic<bool> finished{false};
  };

  std::shared_ptr<prefs::HotkeySettingsStore> store;
  std::shared_ptr<DAWAutomationService> automation;
  std::shared_ptr<HotkeyListener> listener;
  HotkeyRuntimeOptions options;

  mutable std::mutex mutex;  // guards status; taken last, never while calling out
  core::Json status;

  // Serialises start, stop, reload and destruction: a monitor that is ending
  // is never mistaken for one a new start should leave running, and one
  // registration at a time is in place.
  std::mutex control_mutex;
  std::optional<HotkeyListener::Handle> handle;  // under control_mutex

  // The monitor's pause: woken by a stop request of its thread.
  std::mutex pause_mutex;
  std::condition_variable_any pause_changed;

  // Declared last, so destroyed (and joined) before anything they use; the
  // monitor, which starts triggers, goes first.
  std::mutex threads_mutex;
  std::list<TriggerThread> triggers;  // under threads_mutex; list nodes never move
  std::jthread monitor;               // under threads_mutex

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

  // Runs the automation and records its outcome; nothing escapes.
  void run_trigger(const std::string& source) {
    core::Json result;
    try {
      result = automation->trigger_save_selection(std::nullopt);
    } catch (const SaveSelectionError& error) {
      result = error.to_json();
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
    record_trigger(source, std::move(result));
  }

  // Starts a run on a thread of its own: overlapping triggers run side by
  // side and the last to finish owns the record. Joins the runs that ended.
  void on_trigger(const std::string& source) {
    std::lock_guard lock(threads_mutex);
    triggers.remove_if([](const TriggerThread& trigger) { return trigger.finished.load(); });
    TriggerThread& trigger = triggers.emplace_back();
    trigger.thread = std::jthread([this, &trigger, source] {
      run_trigger(source);
      trigger.finished = true;
    });
  }

  // Waits up to `seconds`; returns true when stop was requested.
  bool pause(std::stop_token token, double seconds) {
    std::unique_lock lock(pause_mutex);
    pause_changed.wait_for(lock, token, std::chrono::duration<double>(seconds), [] { return false; });
    return token.stop_requested();
  }

  void monitor_requests(std::stop_token token, double baseline) {
    set_status({{"request_monitor_running", true}});
    std::string refusal_logged;
    while (!token.stop_requested()) {
      double pause_seconds = options.poll_seconds;
      try {
        const std::optional<double> mtime = request_file_mtime(options.request_file);
        refusal_logged.clear();
        if (mtime && *mtime > baseline) {
          baseline = *mtime;
          on_trigger(SOURCE_REQUEST_FILE);
        }
      } catch (const RequestFileRefused& refusal) {
        // Said once while the same file stays in the way, not once a poll.
        if (refusal_logged != refusal.what()) {
          refusal_logged = refusal.what();
          core::log_warning("ignoring hotkey request file {}: {}", options.request_file.string(),
                            refusal_logged);
        }
        pause_seconds = options.retry_seconds;
      } catch (const std::exception& error) {
        core::log_debug("request file check failed: {}", error.what());
        pause_seconds = options.retry_seconds;
      }
      if (pause(token, pause_seconds)) break;
    }
    set_status({{"request_monitor_running", false}});
  }

  // Ends the monitor and waits for it, then waits for the triggers. Neither
  // join holds a lock the joined threads take.
  void join_threads() {
    std::jthread ending_monitor;
    {
      std::lock_guard lock(threads_mutex);
      ending_monitor = std::move(monitor);
    }
    if (ending_monitor.joinable()) {
      ending_monitor.request_stop();
      ending_monitor.join();
    }
    std::list<TriggerThread> running;
    {
      std::lock_guard lock(threads_mutex);
      running.splice(running.end(), triggers);
    }
    running.clear();  // each jthread joins as it is destroyed
  }
};

GlobalHotkeyRuntime::GlobalHotkeyRuntime(std::shared_ptr<prefs::HotkeySettingsStore> store,
                                         std::shared_ptr<DAWAutomationService> automation,
                                         std::shared_ptr<HotkeyListener> listener,
                                         HotkeyRuntimeOptions options)
    : state_(std::make_shared<State>()) {
  state_->store = std::move(store);
  state_->automation = std::move(automation);
  state_->listener =
      listener ? std::move(listener) : make_null_hotkey_listener("no hotkey listener configured.");
  state_->options = std::move(options);
  const std::string hotkey = prefs::default_hotkey();
  core::Json status = core::Json::object();
  status["global_hotkey"] = hotkey;
  status["global_hotkey_label"] = prefs::format_hotkey_label(hotkey);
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
  std::lock_guard control(state_->control_mutex);
  state_->join_threads();
}

void GlobalHotkeyRuntime::start() {
  std::lock_guard control(state_->control_mutex);
  start_request_monitor();
  register_global_hotkey();
}

void GlobalHotkeyRuntime::stop() {
  std::lock_guard control(state_->control_mutex);
  unregister_global_hotkey();
  state_->join_threads();
}

core::Json GlobalHotkeyRuntime::reload() {
  {
    std::lock_guard control(state_->control_mutex);
    unregister_global_hotkey();
    register_global_hotkey();
  }
  return get_status();
}

core::Json GlobalHotkeyRuntime::get_status() const {
  std::lock_guard lock(state_->mutex);
  core::Json status = state_->status;
  status["selected_program"] = state_->store->get_selected_program_id();
  return status;
}

void GlobalHotkeyRuntime::start_request_monitor() {
  State& state = *state_;
  std::lock_guard lock(state.threads_mutex);
  if (state.monitor.joinable()) return;
  double baseline = 0.0;
  try {
    create_request_file(state.options.request_file);
    baseline = request_file_mtime(state.options.request_file).value_or(0.0);
  } catch (const RequestFileRefused&) {
    baseline = 0.0;  // the monitor reports it at its first look
  } catch (const std::exception& error) {
    core::log_warning("hotkey request file unavailable: {}", error.what());
    baseline = 0.0;
  }
  state.monitor = std::jthread(
      [&state, baseline](std::stop_token token) { state.monitor_requests(std::move(token), baseline); });
}

void GlobalHotkeyRuntime::register_global_hotkey() {
  State& state = *state_;
  // A start after a reload registers anew; the earlier registration goes first.
  if (state.handle) remove_registration();
  const std::string hotkey = prefs::default_hotkey();
  state.set_status({{"global_hotkey", hotkey},
                    {"global_hotkey_label", prefs::format_hotkey_label(hotkey)},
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
          if (auto self = weak.lock()) self->on_trigger(SOURCE_GLOBAL_HOTKEY);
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

void GlobalHotkeyRuntime::unregister_global_hotkey() {
  State& state = *state_;
  if (!state.listener->unavailable_reason()) {
    if (state.handle) {
      remove_registration();
    } else {
      try {
        state.listener->remove_all();
      } catch (const std::exception& error) {
        core::log_debug("hotkey unregistration failed: {}", error.what());
      }
    }
  }
  state.set_status({{"registered", false}});
}

void GlobalHotkeyRuntime::remove_registration() {
  State& state = *state_;
  try {
    state.listener->remove(*state.handle);
  } catch (const std::exception& error) {
    core::log_debug("hotkey unregistration failed: {}", error.what());
  }
  state.handle.reset();
}

}  // namespace hotkeys
