#include "hotkeys/global_hotkey_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "hotkeys/desktop_test_support.hpp"

namespace hotkeys {
namespace {

using desktop_test::eventually;
using desktop_test::read_file;
using desktop_test::ScopedEnv;
using desktop_test::TempDir;
using desktop_test::write_file;

// A hotkey facility whose registrations the test can fire by hand.
struct FakeListener : HotkeyListener {
  std::optional<std::string> reason;
  bool fail_add = false;
  std::mutex mutex;
  std::map<Handle, std::function<void()>> hotkeys;
  std::function<void(const std::string&)> on_failure;
  std::vector<std::string> calls;
  Handle next = 1;

  std::optional<std::string> unavailable_reason() const override { return reason; }
  std::string provider() const override { return "fake-hook"; }
  Handle add(const std::string& hotkey, std::function<void()> on_press,
             std::function<void(const std::string&)> failure) override {
    std::lock_guard lock(mutex);
    calls.push_back("add " + hotkey);
    if (fail_add) throw std::runtime_error("hook refused");
    hotkeys[next] = std::move(on_press);
    on_failure = std::move(failure);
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
  fs::path request_file_ = home_ / "tmp" / "orvane_hotkey_request.txt";
  std::shared_ptr<HotkeySettingsStore> store_ = std::make_shared<HotkeySettingsStore>(
      StoreOptions{home_ / ".orvane_app_prefs", home_ / ".corvel_prefs", "other"});
  std::shared_ptr<FakeListener> listener_ = std::make_shared<FakeListener>();

  std::unique_ptr<GlobalHotkeyRuntime> runtime(AutomationFacilities facilities = {}) {
    if (facilities.platform_key.empty()) facilities.platform_key = "other";
    auto automation = std::make_shared<DAWAutomationService>(store_, facilities);
    HotkeyRuntimeOptions options;
    options.request_file = request_file_;
    options.poll_seconds = 0.05;
    options.retry_seconds = 0.1;
    return std::make_unique<GlobalHotkeyRuntime>(store_, automation, listener_, options);
  }

  // Advances the request file's modification time.
  void touch(double ahead_seconds = 1.0) {
    if (!fs::exists(request_file_)) write_file(request_file_, "1");
    fs::last_write_time(request_file_, fs::last_write_time(request_file_) +
                                           std::chrono::duration_cast<fs::file_time_type::duration>(
                                               std::chrono::duration<double>(ahead_seconds)));
  }
};

TEST_F(HotkeyRuntimeTest, StatusBeforeStart) {
  auto hotkeys = runtime();
  EXPECT_EQ(
      hotkeys->get_status().dump(),
      R"({"global_hotkey":"ctrl+alt+s","global_hotkey_label":"Ctrl+Alt+S","registered":false,)"
      R"("available":true,"provider":null,"error":null,"request_monitor_running":false,"request_file":")" +
          request_file_.string() +
          R"(","last_trigger_source":null,"last_trigger_at":null,"last_trigger_result":null,)"
          R"("selected_program":"ableton"})");
  EXPECT_FALSE(fs::exists(request_file_));
}

TEST_F(HotkeyRuntimeTest, StartCreatesRequestFileWithoutTriggering) {
  auto hotkeys = runtime();
  hotkeys->start();
  EXPECT_EQ(read_file(request_file_), "0");
  ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["request_monitor_running"] == true; }));
  core::Json status = hotkeys->get_status();
  EXPECT_EQ(status["registered"], true);
  EXPECT_EQ(status["provider"], "fake-hook");
  EXPECT_EQ(listener_->calls, std::vector<std::string>{"add ctrl+alt+s"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(hotkeys->get_status()["last_trigger_source"], nullptr);
  hotkeys->stop();
}

TEST_F(HotkeyRuntimeTest, RequestFileTriggersOncePerIncrease) {
  auto hotkeys = runtime();
  hotkeys->start();
  ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["request_monitor_running"] == true; }));
  touch(1.0);
  ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["last_trigger_source"] == "request_file"; }));
  core::Json status = hotkeys->get_status();
  EXPECT_EQ(
      status["last_trigger_result"].dump(),
      R"({"ok":false,"code":"unsupported_platform","message":"Save/export automation is only available on )"
      R"(macOS and Windows.","logs":[]})");
  EXPECT_TRUE(status["last_trigger_at"].get<std::string>().ends_with("+00:00"));

  // A time that goes backwards triggers nothing.
  const std::string first_at = status["last_trigger_at"];
  touch(-10.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(hotkeys->get_status()["last_trigger_at"], first_at);
  hotkeys->stop();
}

TEST_F(HotkeyRuntimeTest, ChangesWithinOnePollGiveOneTrigger) {
  std::atomic<int> runs{0};
  struct CountingRunner : AppleScriptRunner {
    std::atomic<int>& runs;
    explicit CountingRunner(std::atomic<int>& r) : runs(r) {}
    ScriptResult run(const std::string& script, std::chrono::milliseconds) override {
      if (script.find("keystroke") != std::string::npos) ++runs;
      return {true, script.find("keystroke") != std::string::npos ? "true" : "Live", ""};
    }
  };
  AutomationFacilities facilities;
  facilities.platform_key = "mac";
  facilities.applescript = std::make_shared<CountingRunner>(runs);
  facilities.sleep = [](double) {};
  auto store = std::make_shared<HotkeySettingsStore>(
      StoreOptions{home_ / ".orvane_app_prefs", home_ / ".corvel_prefs", "mac"});
  auto automation = std::make_shared<DAWAutomationService>(store, facilities);
  HotkeyRuntimeOptions options;
  options.request_file = request_file_;
  options.poll_seconds = 0.6;
  GlobalHotkeyRuntime hotkeys(store, automation, listener_, options);
  hotkeys.start();
  ASSERT_TRUE(eventually([&] { return hotkeys.get_status()["request_monitor_running"] == true; }));
  touch(1.0);
  touch(1.0);
  touch(1.0);
  ASSERT_TRUE(eventually([&] { return hotkeys.get_status()["last_trigger_result"].is_object(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(hotkeys.get_status()["last_trigger_result"]["code"], "ok");
  hotkeys.stop();
}

TEST_F(HotkeyRuntimeTest, GlobalHotkeyTriggersAndUnexpectedFailuresAreRecorded) {
  struct Exploding : AppleScriptRunner {
    ScriptResult run(const std::string&, std::chrono::milliseconds) override {
      throw std::logic_error("runner exploded");
    }
  };
  AutomationFacilities facilities;
  facilities.platform_key = "mac";
  facilities.applescript = std::make_shared<Exploding>();
  auto store = std::make_shared<HotkeySettingsStore>(
      StoreOptions{home_ / ".orvane_app_prefs", home_ / ".corvel_prefs", "mac"});
  GlobalHotkeyRuntime hotkeys(store, std::make_shared<DAWAutomationService>(store, facilities), listener_,
                              HotkeyRuntimeOptions{request_file_, 0.05, 0.1});
  hotkeys.start();
  listener_->press();
  ASSERT_TRUE(eventually([&] { return hotkeys.get_status()["last_trigger_source"] == "global_hotkey"; }));
  EXPECT_EQ(hotkeys.get_status()["last_trigger_result"].dump(),
            R"({"ok":false,"code":"unexpected_error","message":"runner exploded","logs":[]})");
  hotkeys.stop();
}

TEST_F(HotkeyRuntimeTest, RegistrationFailures) {
  struct Row {
    const char* name;
    std::optional<std::string> reason;
    bool fail_add;
    std::string error;
  };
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
    touch(1.0);
    ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["last_trigger_source"] == "request_file"; }));
    hotkeys->stop();
  }
}

TEST_F(HotkeyRuntimeTest, ListenerDyingLaterIsReported) {
  auto hotkeys = runtime();
  hotkeys->start();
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
  EXPECT_EQ(status["request_monitor_running"], false);
  // Unregistering without a handle clears every hotkey of the facility.
  EXPECT_EQ(listener_->calls,
            (std::vector<std::string>{"add ctrl+alt+s", "remove 1", "remove_all", "add ctrl+alt+s"}));
  EXPECT_EQ(listener_->hotkeys.size(), 1u) << "one listener after reload";
  hotkeys->stop();
}

TEST_F(HotkeyRuntimeTest, ReloadWithoutStartRegisters) {
  auto hotkeys = runtime();
  core::Json status = hotkeys->reload();
  EXPECT_EQ(status["registered"], true);
  EXPECT_EQ(status["request_monitor_running"], false);
  EXPECT_EQ(listener_->calls, (std::vector<std::string>{"remove_all", "add ctrl+alt+s"}));
}

TEST_F(HotkeyRuntimeTest, UnusableRequestDirectoryKeepsMonitorAlive) {
  // A plain file where the directory should be: creating the request file fails.
  write_file(request_file_.parent_path(), "blocking");
  auto hotkeys = runtime();
  hotkeys->start();
  ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["request_monitor_running"] == true; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(hotkeys->get_status()["last_trigger_source"], nullptr);

  // Once the file can exist, its first appearance beats the 0.0 baseline.
  fs::remove(request_file_.parent_path());
  write_file(request_file_, "x");
  ASSERT_TRUE(eventually([&] { return hotkeys->get_status()["last_trigger_source"] == "request_file"; }));
  hotkeys->stop();
}

TEST_F(HotkeyRuntimeTest, DefaultListenerIsUnavailableHere) {
  auto automation = std::make_shared<DAWAutomationService>(store_);
  GlobalHotkeyRuntime hotkeys(store_, automation, make_hotkey_listener(),
                              HotkeyRuntimeOptions{request_file_, 0.05, 0.1});
  core::Json status = hotkeys.reload();
  EXPECT_EQ(status["available"], false);
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("Global hotkey unavailable: "))
      << status["error"];
}

}  // namespace
}  // namespace hotkeys
