/*
 * Runs GlobalHotkeyRuntime against a fake hotkey facility and a request file in a temporary home,
 * and reads the outcome from get_status(). A trigger arrives in one of two ways:
 * FakeListener::press() fires the registered callbacks, or touch() moves the request file's time
 * forward for the monitor to notice. The monitor works in the background, so tests wait with
 * eventually() or OpenWatcher. To show that nothing more happened, they call stop() first, which
 * waits for running triggers, and then compare.
 */
#include "hotkeys/global_hotkey_runtime.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "hotkeys/desktop_test_support.hpp"
#include "support/log_capture.hpp"

namespace hotkeys {
namespace {

namespace fs = std::filesystem;

using desktop_test::eventually;
using desktop_test::read_file;
using desktop_test::ScopedEnv;
using desktop_test::TempDir;
using desktop_test::write_file;
using testing_support::LogCapture;

// Sees the monitor look at the request file: every look opens it, so an
// open reported after this watcher was made belongs to a look that began
// after everything the test did before making it.
class OpenWatcher {
 public:
  // The file must exist, because inotify watches the file the path names at this moment. A file
  // that later replaces it under the same name would need a new watcher.
  explicit OpenWatcher(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, file.c_str(), IN_OPEN) < 0) {
      // Non-fatal, because ASSERT macros cannot be used in a constructor; wait_for_open() would
      // then run into its deadline and return false.
      ADD_FAILURE() << "cannot watch " << file << ": " << std::strerror(errno);
    }
  }
  ~OpenWatcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  OpenWatcher(const OpenWatcher&) = delete;
  OpenWatcher& operator=(const OpenWatcher&) = delete;

  // Returns true once the file has been opened, false after a generous deadline.
  bool wait_for_open() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits in steps of 100 ms so that the deadline is checked again. A timeout and an
      // interrupted call both just lead to another round.
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      // The buffer is read as inotify_event records, so it needs their alignment.
      alignas(inotify_event) char buffer[4096];
      const ssize_t length = ::read(fd_, buffer, sizeof buffer);
      // Records vary in length: a fixed header plus event->len bytes of name. A failed read gives
      // a negative length, so the loop is skipped.
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // The rest of the buffer is dropped on return, so opens read in one go count once. Two
        // calls that return true therefore stand for at least two opens.
        if (event->mask & IN_OPEN) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return false;
  }

 private:
  int fd_;
};

// A macOS AppleScript runner that counts the keystrokes it sends.
struct CountingRunner : AppleScriptRunner {
  // Atomic because triggers may run on a thread other than the test's.
  std::atomic<int> keystrokes{0};
  // Searches and activations get "Live" and the keystroke gets "true", so a mac run succeeds from
  // start to end and adds one to the count.
  ScriptResult run(const std::string& script, std::chrono::milliseconds) override {
    const bool keystroke = script.find("keystroke") != std::string::npos;
    if (keystroke) ++keystrokes;
    return {true, keystroke ? "true" : "Live", ""};
  }
};

// A hotkey facility whose registrations the test can fire by hand.
struct FakeListener : HotkeyListener {
  std::optional<std::string> reason;
  bool fail_add = false;
  // Guards the registrations and the call record, since several threads call add() and remove() in
  // the concurrency test.
  std::mutex mutex;
  std::map<Handle, std::function<void()>> hotkeys;
  // Holds the callback of the latest add() only; a test calls it to play a facility that dies
  // after registering.
  std::function<void(const std::string&)> on_failure;
  std::vector<std::string> calls;
  Handle next = 1;
  int added_while_registered = 0;  // adds that found a registration in place

  std::optional<std::string> unavailable_reason() const override { return reason; }
  std::string provider() const override { return "fake-hook"; }
  Handle add(const std::string& hotkey, std::function<void()> on_press,
             std::function<void(const std::string&)> failure) override {
    std::lock_guard lock(mutex);
    // Noted before a refusal is thrown, so refused attempts show up in `calls` as well.
    calls.push_back("add " + hotkey);
    if (fail_add) throw std::runtime_error("hook refused");
    // Must come before the new entry is stored; afterwards the map would never be empty and each
    // add would count.
    if (!hotkeys.empty()) ++added_while_registered;
    hotkeys[next] = std::move(on_press);
    on_failure = std::move(failure);
    // Handles start at 1 and are not reused, so "remove 1" in the record means the very first
    // registration.
    return next++;
  }
  void remove(Handle handle) override {
    std::lock_guard lock(mutex);
    calls.push_back("remove " + std::to_string(handle));
    hotkeys.erase(handle);
  }
  void remove_all() override {
    std::lock_guard lock(mutex);
    calls.push_back("remove_all");
    hotkeys.clear();
  }
  // The callbacks are copied under the lock and run after it is released. A callback that came
  // back into add() or remove() would otherwise lock the same mutex twice and could change the map
  // during the loop.
  void press() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex);
      for (auto& [handle, callback] : hotkeys)
        callbacks.push_back(callback);
    }
    for (auto& callback : callbacks)
      callback();
  }
};

class HotkeyRuntimeTest : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv beta_env_{"ORVANE_BETA_TARGET_DAW", std::nullopt};
  // Its directory is not created here, so start() has to cope with a missing one.
  fs::path request_file_ = home_ / "tmp" / "orvane_hotkey_request.txt";
  std::shared_ptr<prefs::HotkeySettingsStore> store_ = std::make_shared<prefs::HotkeySettingsStore>(
      prefs::StoreOptions{home_ / ".orvane_app_prefs", home_ / ".corvel_prefs", "other"});
  std::shared_ptr<FakeListener> listener_ = std::make_shared<FakeListener>();

  // Store, automation and runtime are new on each call, but listener_ and the request file are
  // shared by the whole test. Store and automation must agree on the platform, so the store is
  // made after the platform is settled.
  std::unique_ptr<GlobalHotkeyRuntime> runtime(AutomationFacilities facilities = {},
                                               double poll_seconds = 0.05) {
    // On "other", a trigger ends at once in unsupported_platform. That is enough for tests that
    // only ask whether a trigger happened, and no script is run.
    if (facilities.platform_key.empty()) facilities.platform_key = "other";
    auto store = std::make_shared<prefs::HotkeySettingsStore>(
        prefs::StoreOptions{home_ / ".orvane_app_prefs", home_ / ".corvel_prefs", facilities.platform_key});
    auto automation = std::make_shared<DAWAutomationService>(store, facilities);
    HotkeyRuntimeOptions options;
    options.request_file = request_file_;
    options.poll_seconds = poll_seconds;
    // Kept short so that tests do not wait long.
    options.retry_seconds = 0.1;
    return std::make_unique<GlobalHotkeyRuntime>(store, automation, listener_, options);
  }

  // Returns a runtime whose macOS automation runs through `runner` without pauses.
  std::unique_ptr<GlobalHotkeyRuntime> mac_runtime(std::shared_ptr<AppleScriptRunner> runner,
                                                   double poll_seconds = 0.05) {
    // A script runner that answers well lets a trigger get as far as the keystroke on "mac", so
    // its result can be "ok" and the keystrokes can be counted.
    AutomationFacilities facilities;
    facilities.platform_key = "mac";
    facilities.applescript = std::move(runner);
    facilities.sleep = [](double) {};
    return runtime(std::move(facilities), poll_seconds);
  }

  // Advances the request file's modification time.
  void touch(double ahead_seconds = 1.0) {
    // A missing file is written first, since its time could not be read otherwise.
    if (!fs::exists(request_file_)) write_file(request_file_, "1");
    // Adds to the file's own time, not to the clock, so a change is seen however fast the test
    // runs. Three calls with 1.0 move it by 3 seconds, and a negative value moves it back.
    fs::last_write_time(request_file_, fs::last_write_time(request_file_) +
                                           std::chrono::duration_cast<fs::file_time_type::duration>(
                                               std::chrono::duration<double>(ahead_seconds)));
  }
};

TEST_F(HotkeyRuntimeTest, StatusBeforeStart) {
  auto hotkeys = runtime();
  // Before start() the runtime counts as available with no provider and no error, because no
  // registration has been tried yet.
  EXPECT_EQ(
      hotkeys->get_status().dump(),
      R"({"global_hotkey":"ctrl+alt+s","global_hotkey_label":"Ctrl+Alt+S","registered":false,)"
      R"("available":true,"provider":null,"error":null,"request_monitor_running":false,"request_file":")" +
          request_file_.string() +
          R"(","last_trigger_source":null,"last_trigger_at":null,"last_trigger_result":null,)"
          R"("selected_program":"ableton"})");
  // Neither building the runtime nor asking for its status creates the file; start() does.
  EXPECT_FALSE(fs::exists(request_file_));
}

TEST_F(HotkeyRuntimeTest, StartCreatesRequestFileWithoutTriggering) {
  auto hotkeys = runtime();
  hotkeys->start();
  // Read without waiting, so start() must have written the file by the time it returns.
  EXPECT_EQ(read_file(request_file_), "0");
  ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["request_monitor_running"] == true; }));
  core::Json status = hotkeys->get_status();
  EXPECT_EQ(status["registered"], true);
  EXPECT_EQ(status["provider"], "fake-hook");
  EXPECT_EQ(listener_->calls, std::vector<std::string>{"add ctrl+alt+s"});
  // Once the monitor has looked at the new file, stop() leaves no trigger running.
  OpenWatcher looks(request_file_);
  ASSERT_TRUE(looks.wait_for_open());
  hotkeys->stop();
  // The file that start() made is the baseline and not a request, so no trigger source is
  // recorded.
  EXPECT_EQ(hotkeys->get_status()["last_trigger_source"], nullptr);
}

TEST_F(HotkeyRuntimeTest, RequestFileTriggersOncePerIncrease) {
  auto hotkeys = runtime();
  hotkeys->start();
  ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["request_monitor_running"] == true; }));
  touch(1.0);
  ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["last_trigger_source"] == "request_file"; }));
  core::Json status = hotkeys->get_status();
  // A trigger that fails still counts: its error is kept as the last result and does not end the
  // monitor.
  EXPECT_EQ(
      status["last_trigger_result"].dump(),
      R"({"ok":false,"code":"unsupported_platform","message":"Save/export automation is only available on )"
      R"(macOS and Windows.","logs":[]})");
  EXPECT_TRUE(status["last_trigger_at"].get<std::string>().ends_with("+00:00"));

  // A time that goes backwards triggers nothing, however often it is seen.
  const std::string first_at = status["last_trigger_at"];
  // The file stood 1 second ahead of its first time; now it is 9 seconds behind it, below the time
  // that triggered.
  touch(-10.0);
  OpenWatcher looks(request_file_);
  ASSERT_TRUE(looks.wait_for_open());
  // The first open only shows that a look has begun. The second shows that the look before it is
  // over, so the older time has been judged by then.
  ASSERT_TRUE(looks.wait_for_open());
  hotkeys->stop();
  EXPECT_EQ(hotkeys->get_status()["last_trigger_at"], first_at);
}

TEST_F(HotkeyRuntimeTest, ChangesWithinOnePollGiveOneTrigger) {
  auto runner = std::make_shared<CountingRunner>();
  // At 0.6 seconds between looks, the three touches below normally fall into one pause. The
  // monitor then sees a single jump of 3 seconds.
  auto hotkeys = mac_runtime(runner, 0.6);
  hotkeys->start();
  ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["request_monitor_running"] == true; }));
  touch(1.0);
  touch(1.0);
  touch(1.0);
  // Waits for the result, not just the source, so the first trigger has finished before the next
  // look is awaited.
  ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["last_trigger_result"].is_object(); }));
  // The next look sees nothing new; stop() then waits for any trigger it started.
  OpenWatcher looks(request_file_);
  ASSERT_TRUE(looks.wait_for_open());
  hotkeys->stop();
  EXPECT_EQ(runner->keystrokes.load(), 1);
  EXPECT_EQ(hotkeys->get_status()["last_trigger_result"]["code"], "ok");
}

TEST_F(HotkeyRuntimeTest, StopWaitsForARunningTrigger) {
  // The keystroke step holds until stop() has ended the monitor, so the run
  // is still going when stop() comes to the triggers.
  struct HeldRunner : CountingRunner {
    // Set after the runtime exists, because the runner is needed to build it; no trigger may fire
    // before that.
    GlobalHotkeyRuntime* runtime = nullptr;
    std::atomic<bool> entered{false};
    ScriptResult run(const std::string& script, std::chrono::milliseconds timeout) override {
      if (script.find("keystroke") != std::string::npos) {
        entered = true;
        // Polls get_status() from inside the trigger while stop() is waiting for it, so stop()
        // must not hold a lock that get_status() needs. The limit of 10 seconds lets the run end
        // even if the monitor is never reported stopped.
        eventually([&] { return runtime->get_status()["request_monitor_running"] == false; },
                   std::chrono::seconds(10));
      }
      return CountingRunner::run(script, timeout);
    }
  };
  auto runner = std::make_shared<HeldRunner>();
  auto hotkeys = mac_runtime(runner);
  runner->runtime = hotkeys.get();
  hotkeys->start();
  ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["request_monitor_running"] == true; }));
  listener_->press();
  // Makes sure that the trigger has reached its keystroke; otherwise stop() might come before
  // there is a run to wait for.
  ASSERT_TRUE(eventually([&] { return runner->entered.load(); }));
  hotkeys->stop();
  // Read once, without polling: the result must be in place when stop() returns. Had stop() not
  // waited, it could still be null here.
  core::Json status = hotkeys->get_status();
  EXPECT_EQ(status["last_trigger_source"], "global_hotkey");
  EXPECT_EQ(status["last_trigger_result"]["code"], "ok");
}

TEST_F(HotkeyRuntimeTest, StopEndsAMonitorPauseAtOnce) {
  // With an hour between looks, stop() returns only if it wakes the pause.
  auto hotkeys = runtime({}, 3600.0);
  hotkeys->start();
  ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["request_monitor_running"] == true; }));
  hotkeys->stop();
  EXPECT_EQ(hotkeys->get_status()["request_monitor_running"], false);
  // A new start runs a new monitor.
  hotkeys->start();
  // Shows that the wake-up of the first stop() does not linger and end the new monitor as well.
  ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["request_monitor_running"] == true; }));
  hotkeys->stop();
}

TEST_F(HotkeyRuntimeTest, RequestFileThatIsNotOursIsIgnored) {
  const fs::path victim = home_ / "victim.txt";
  struct Row {
    const char* name;
    std::function<void()> plant;
    std::string reason;
    std::optional<std::string> victim_after;  // nothing: the victim must not exist
  };
  // The link target and the foreign file are dated an hour ahead, so following or accepting them
  // would look like a fresh request. The named pipe has no writer, and a plain blocking open for
  // reading would hang the monitor there.
  const std::vector<Row> rows = {
      {"link to a file",
       [&] {
         write_file(victim, "keep");
         fs::last_write_time(victim, fs::file_time_type::clock::now() + std::chrono::hours(1));
         fs::create_symlink(victim, request_file_);
       },
       "it is a symbolic link", "keep"},
      {"dangling link", [&] { fs::create_symlink(victim, request_file_); }, "it is a symbolic link",
       std::nullopt},
      {"another user's file",
       [&] {
         write_file(request_file_, "1");
         fs::last_write_time(request_file_, fs::file_time_type::clock::now() + std::chrono::hours(1));
         // Giving a file away needs root. The ASSERT leaves only this lambda, not the test, which
         // then goes on and fails at the missing warning.
         ASSERT_EQ(::chown(request_file_.c_str(), 12345, 12345), 0) << "needs root: " << std::strerror(errno);
       },
       "it belongs to another user (uid 12345)", std::nullopt},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(request_file_.c_str(), 0600), 0) << std::strerror(errno); },
       "it is not a regular file", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes a link itself and not what it points to, so the victim is removed separately below.
    fs::remove_all(request_file_.parent_path());
    fs::remove(victim);
    fs::create_directories(request_file_.parent_path());
    row.plant();
    // Made before start(), so the warning of the first look is caught.
    LogCapture log;
    const std::string refusal = "[backend] WARNING: ignoring hotkey request file " + request_file_.string() +
                                ": " + row.reason + "\n";
    auto hotkeys = runtime();
    hotkeys->start();
    ASSERT_TRUE(eventually([&] { return log.text().find(refusal) != std::string::npos; })) << log.text();
    EXPECT_EQ(hotkeys->get_status()["last_trigger_source"], nullptr);
    if (row.victim_after) {
      EXPECT_EQ(read_file(victim), *row.victim_after) << "nothing written through a link";
    } else {
      EXPECT_FALSE(fs::exists(victim)) << "nothing created through a link";
    }

    // Once our own file replaces it, the next look triggers.
    fs::remove(request_file_);
    // This file carries the present time, an hour behind some of the refused ones. It can only
    // trigger if a refused file's time was not taken as the baseline.
    write_file(request_file_, "1");
    ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["last_trigger_source"] == "request_file"; }));
    hotkeys->stop();
    const std::string text = log.text();
    // First and last position agree only if the warning occurs once, although the monitor went on
    // looking every 0.05 seconds.
    EXPECT_EQ(text.find(refusal), text.rfind(refusal)) << "logged once, not once a look:\n" << text;
  }
}

TEST_F(HotkeyRuntimeTest, RegistrationFailures) {
  struct Row {
    const char* name;
    std::optional<std::string> reason;
    bool fail_add;
    std::string error;
  };
  // The facility can say beforehand that it is unavailable, or throw when asked to register. Both
  // end as not available, with different prefixes in the error.
  const std::vector<Row> rows = {
      {"facility missing", "install the hook.", false, "Global hotkey unavailable: install the hook."},
      {"registration refused", std::nullopt, true, "Failed to register global hotkey: hook refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    listener_->reason = row.reason;
    listener_->fail_add = row.fail_add;
    auto hotkeys = runtime();
    hotkeys->start();
    core::Json status = hotkeys->get_status();
    EXPECT_EQ(status["registered"], false);
    EXPECT_EQ(status["available"], false);
    EXPECT_EQ(status["provider"], nullptr);
    EXPECT_EQ(status["error"], row.error);
    // The request file still works.
    ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["request_monitor_running"] == true; }));
    // A failed registration must not keep the monitor from running, so the request file remains a
    // working way to trigger.
    touch(1.0);
    ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["last_trigger_source"] == "request_file"; }));
    hotkeys->stop();
  }
}

TEST_F(HotkeyRuntimeTest, ListenerDyingLaterIsReported) {
  auto hotkeys = runtime();
  hotkeys->start();
  // Called after a successful registration, so the status has to drop from registered to not
  // registered without a stop().
  listener_->on_failure("event tap disabled");
  core::Json status = hotkeys->get_status();
  EXPECT_EQ(status["registered"], false);
  EXPECT_EQ(status["error"], "Failed to register global hotkey: event tap disabled");
  hotkeys->stop();
}

TEST_F(HotkeyRuntimeTest, StopAndReload) {
  auto hotkeys = runtime();
  hotkeys->start();
  ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["request_monitor_running"] == true; }));
  hotkeys->stop();
  ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["request_monitor_running"] == false; }));
  EXPECT_EQ(hotkeys->get_status()["registered"], false);
  EXPECT_EQ(hotkeys->get_status()["provider"], "fake-hook") << "unregistration keeps the provider";

  core::Json status = hotkeys->reload();
  EXPECT_EQ(status["registered"], true);
  // reload() deals with the hotkey only; a monitor that was stopped stays stopped.
  EXPECT_EQ(status["request_monitor_running"], false);
  // Unregistering without a handle clears every hotkey of the facility.
  EXPECT_EQ(listener_->calls,
            (std::vector<std::string>{"add ctrl+alt+s", "remove 1", "remove_all", "add ctrl+alt+s"}));
  EXPECT_EQ(listener_->hotkeys.size(), 1u) << "one listener after reload";
  hotkeys->stop();
}

// Reloads from several clients at once, beside starts and stops: one
// registration at most is ever in place, and none is left behind.
TEST_F(HotkeyRuntimeTest, ConcurrentReloadsStartsAndStopsKeepOneRegistration) {
  // Four clients reload 200 times each beside 20 rounds of start() and stop(). Removing the old
  // registration and adding the new one must be one step, or two clients could both remove first
  // and then both add.
  auto hotkeys = runtime();
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&hotkeys] {
      for (int i = 0; i < 200; ++i)
        hotkeys->reload();
    });
  }
  clients.emplace_back([&hotkeys] {
    for (int i = 0; i < 20; ++i) {
      hotkeys->start();
      hotkeys->stop();
    }
  });
  for (std::thread& client : clients)
    client.join();
  // Read without the mutex, which is fine once the clients are joined.
  EXPECT_EQ(listener_->added_while_registered, 0);
  // Whether a reload or a stop() came last is up to chance, so one more reload brings the runtime
  // to a known state before counting.
  EXPECT_EQ(hotkeys->reload()["registered"], true);
  EXPECT_EQ(listener_->hotkeys.size(), 1u);
  hotkeys->start();  // registers anew, replacing the reload's registration
  EXPECT_EQ(listener_->hotkeys.size(), 1u);
  hotkeys->stop();
  EXPECT_TRUE(listener_->hotkeys.empty());
  EXPECT_EQ(listener_->added_while_registered, 0);
}

TEST_F(HotkeyRuntimeTest, ReloadWithoutStartRegisters) {
  auto hotkeys = runtime();
  core::Json status = hotkeys->reload();
  EXPECT_EQ(status["registered"], true);
  EXPECT_EQ(status["request_monitor_running"], false);
  // With no handle from an earlier registration, remove_all comes before the add, so a leftover in
  // the facility cannot stay beside the new hotkey.
  EXPECT_EQ(listener_->calls, (std::vector<std::string>{"remove_all", "add ctrl+alt+s"}));
}

TEST_F(HotkeyRuntimeTest, UnusableRequestDirectoryKeepsMonitorAlive) {
  // A plain file where the directory should be: creating the request file fails.
  write_file(request_file_.parent_path(), "blocking");
  auto runner = std::make_shared<CountingRunner>();
  auto hotkeys = mac_runtime(runner);
  hotkeys->start();
  // start() must survive the failed creation, and the monitor must keep looking.
  ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["request_monitor_running"] == true; }));

  // Once the file can exist, its first appearance beats the 0.0 baseline.
  fs::remove(request_file_.parent_path());
  // Also creates the directory, now that the blocking file is gone. Unlike a file made by start(),
  // which sets the baseline, this one counts as a request the first time it is seen.
  write_file(request_file_, "x");
  ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["last_trigger_source"] == "request_file"; }));
  hotkeys->stop();
  // Counted after stop(), so a second trigger still running would be included.
  EXPECT_EQ(runner->keystrokes.load(), 1) << "no trigger while the file could not exist";
}

TEST_F(HotkeyRuntimeTest, DefaultListenerIsUnavailableHere) {
  auto automation = std::make_shared<DAWAutomationService>(store_);
  GlobalHotkeyRuntime hotkeys(store_, automation, make_hotkey_listener(),
                              HotkeyRuntimeOptions{request_file_, 0.05, 0.1});
  // Called without start(), so the test needs no monitor and no request file.
  core::Json status = hotkeys.reload();
  EXPECT_EQ(status["available"], false);
  // Only the prefix is compared; the reason after it is the listener's own wording.
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("Global hotkey unavailable: "))
      << status["error"];
}

}  // namespace
}  // namespace hotkeys
