// The hotkey endpoints and the runtime wiring over real HTTP against the
// service binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "hotkeys/backend_under_test.hpp"

namespace {

using desktop_test::BackendUnderTest;
using desktop_test::eventually;
using desktop_test::read_file;
using desktop_test::write_file;
namespace fs = std::filesystem;

// Only the preferences file can carry the change from the first run to the second, because both
// runs use the same BackendUnderTest and nothing is sent between the restart and the last read.
TEST(HotkeyEndpoints, SettingsRoundTripSurvivesRestart) {
  BackendUnderTest backend;
  backend.start();
  auto first = backend.request("GET", "/settings/hotkeys");
  ASSERT_EQ(first.status, 200);
  core::Json body = first.json();
  EXPECT_EQ(body["selected_program"], "ableton");
  // Comparing the dumped text pins the order of the programs and of the members inside each entry,
  // not just their values.
  EXPECT_EQ(
      body["programs"].dump(),
      R"js([{"program_id":"ableton","label":"Ableton Live"},{"program_id":"logic_pro","label":"Logic Pro (ALPHA)"}])js");
  std::vector<std::string> keys;
  // The order of the keys is part of what is tested, so core::Json has to keep the order of the
  // parsed text. With sorted keys "global_hotkey_status" would come before "programs" and could
  // not be last.
  for (const auto& [key, value] : body.items())
    keys.push_back(key);
  EXPECT_EQ(keys.back(), "global_hotkey_status");
  EXPECT_EQ(keys[keys.size() - 2], "programs");
  EXPECT_EQ(body["global_hotkey_status"]["selected_program"], "ableton");

  auto put =
      backend.request("PUT", "/settings/hotkeys",
                      R"({"selected_program": "logic_pro", "custom_hotkeys": {"logic_pro": "Ctrl+Alt+L"}})");
  ASSERT_EQ(put.status, 200) << put.body;
  body = put.json();
  // The update answer leaves out the program list that the GET answer carries.
  EXPECT_FALSE(body.contains("programs"));
  EXPECT_EQ(body["selected_program"], "logic_pro");
  EXPECT_EQ(body["effective_hotkey"], "ctrl+alt+l");
  // The request names one program and the answer lists both, the unnamed one with an empty hotkey.
  // The hotkey text comes back in lower case: "Ctrl+Alt+L" becomes "ctrl+alt+l".
  EXPECT_EQ(body["custom_hotkeys"].dump(), R"({"ableton":"","logic_pro":"ctrl+alt+l"})");
  EXPECT_EQ(body["global_hotkey_status"]["selected_program"], "logic_pro");
  EXPECT_EQ(core::Json::parse(read_file(backend.prefs()))["selected_program"], "logic_pro");

  backend.start();
  body = backend.json("GET", "/settings/hotkeys");
  EXPECT_EQ(body["selected_program"], "logic_pro");
  // The label has its capitals again although the update answered with the lower-case form, so the
  // display text does not depend on how the user typed the hotkey.
  EXPECT_EQ(body["effective_hotkey_label"], "Ctrl+Alt+L");
}

// Each kind of damage must lead to the default selection. Two of the contents mention the other
// program, so an answer that picked it up from a partly read file would fail here.
TEST(HotkeyEndpoints, BadPreferencesFilesStillStart) {
  struct Row {
    const char* name;
    std::string content;
  };
  BackendUnderTest backend;
  for (const Row& row : std::vector<Row>{{"truncated", R"({"selected_program": "logic_pro", "visib)"},
                                         {"not an object", "[\"logic_pro\"]"},
                                         {"empty", ""}}) {
    SCOPED_TRACE(row.name);
    // The file is written before start(), so each newly started service meets this row's content
    // and not what the row before left.
    write_file(backend.prefs(), row.content);
    backend.start();
    auto response = backend.request("GET", "/settings/hotkeys");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.json()["selected_program"], "ableton");
    EXPECT_EQ(read_file(backend.prefs()), row.content) << "reading never rewrites";
  }
}

// Two shapes of error are covered: 400 carries an object with code and message for values that
// break a rule, and 422 carries a list for input of the wrong type.
TEST(HotkeyEndpoints, SettingsUpdateErrors) {
  BackendUnderTest backend;
  backend.start();
  struct Row {
    const char* name;
    std::string body;
    int status;
    // An empty detail means that only the status is checked for that row.
    std::string detail;
  };
  // "ctrl+e+f" fails because e and f are both non-modifier keys and exactly one is allowed. The
  // message puts the program's label, not its id, in front of the reason.
  const std::vector<Row> rows = {
      {"no visible program", R"({"visible_programs": []})", 400,
       R"({"code":"invalid_settings","message":"At least one program must remain visible."})"},
      {"bad hotkey", R"({"custom_hotkeys": {"ableton": "ctrl+e+f"}})", 400,
       R"({"code":"invalid_settings","message":"Ableton Live hotkey is invalid: Hotkey must contain exactly one )"
       R"(non-modifier key."})"},
      {"unknown program", R"({"selected_program": "cubase"})", 400,
       R"({"code":"invalid_settings","message":"Unknown program: cubase"})"},
      {"hotkey not a string", R"({"custom_hotkeys": {"ableton": 5}})", 422,
       R"([{"type":"string_type","loc":["body","custom_hotkeys","ableton"],"msg":"Input should be a valid )"
       R"(string","input":5}])"},
      {"list of numbers", R"({"visible_programs": [1]})", 422, ""},
      {"missing body", "", 422, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto response = backend.request("PUT", "/settings/hotkeys", row.body);
    EXPECT_EQ(response.status, row.status);
    if (!row.detail.empty()) {
      EXPECT_EQ(response.json()["detail"].dump(), row.detail);
    }
    // All rows share one backend, so a file written by any earlier row would still be there and
    // fail this check too.
    EXPECT_FALSE(fs::exists(backend.prefs())) << "nothing saved";
  }
  // An object without fields is a valid update, unlike the missing body above, which answers 422.
  auto empty = backend.request("PUT", "/settings/hotkeys", "{}");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(fs::exists(backend.prefs())) << "an empty update still saves";
}

TEST(HotkeyEndpoints, FailedSaveAnswers500AndKeepsTheChangeInMemory) {
  BackendUnderTest backend;
  // Creating the child makes the preferences path itself a directory. A file cannot be renamed
  // over a directory, and since this one is not empty a plain remove fails as well.
  fs::create_directories(backend.prefs() / "blocker");  // a directory where the file goes
  backend.start();
  auto put = backend.request("PUT", "/settings/hotkeys", R"({"selected_program": "logic_pro"})");
  EXPECT_EQ(put.status, 500);
  // The failed save is not rolled back in memory: the request answered 500, yet the next read
  // shows the new selection.
  EXPECT_EQ(backend.json("GET", "/settings/hotkeys")["selected_program"], "logic_pro");
  EXPECT_TRUE(fs::is_directory(backend.prefs() / "blocker"));
  int leftovers = 0;
  for (const auto& entry : fs::directory_iterator(backend.home())) {
    // The comparison adds 1 for each name containing ".tmp-". Only direct entries of the home
    // directory are looked at.
    leftovers += entry.path().filename().string().find(".tmp-") != std::string::npos;
  }
  EXPECT_EQ(leftovers, 0) << "temporary file left behind";
}

// The first save after loading a file that could not be parsed keeps the
// file's bytes under a dated name beside it and says where.
TEST(HotkeyEndpoints, UnparsablePreferencesAreKeptBeforeTheFirstSave) {
  BackendUnderTest backend;
  // The byte 0xE9 opens a three-byte UTF-8 sequence, but a quote follows it instead of a
  // continuation byte. The text is otherwise well-formed JSON, so the encoding alone makes it
  // unparsable.
  const std::string content = "{\"selected_program\": \"logic_pro\", \"note\": \"caf\xe9\"}";
  write_file(backend.prefs(), content);
  backend.start();
  EXPECT_EQ(backend.json("GET", "/settings/hotkeys")["selected_program"], "ableton");
  // An empty update is enough to cause the save that sets the old bytes aside.
  ASSERT_EQ(backend.request("PUT", "/settings/hotkeys", "{}").status, 200);
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(backend.home())) {
    if (entry.path().filename().string().starts_with(".orvane_app_prefs.corrupt-"))
      copies.push_back(entry.path());
  }
  // This must be an ASSERT, because copies[0] is read right after it and would be out of range
  // with no copy.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), content);
  EXPECT_TRUE(backend.process().wait_for_line(
      "WARNING: preferences file " + backend.prefs().string() +
      " could not be parsed (not valid UTF-8); its content was kept in " + copies[0].string()));
  EXPECT_EQ(core::Json::parse(read_file(backend.prefs()))["selected_program"], "ableton");
}

// A preferences file without its owner's write bit is left alone by every
// route that saves; the answer names the file. Made writable, it saves again.
TEST(HotkeyEndpoints, ReadOnlyPreferencesAnswer409) {
  BackendUnderTest backend;
  const std::string content = R"({"selected_program": "logic_pro"})";
  write_file(backend.prefs(), content);
  // Without an option, permissions() replaces the whole mode, here with 0444. On POSIX a rename
  // over a file needs write permission on the directory, not on the file, so a save that swaps in
  // a temporary file is not stopped by these bits alone.
  fs::permissions(backend.prefs(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  backend.start();
  const std::string message = "Preferences file is read-only: " + backend.prefs().string();
  const core::Json detail = {{"code", "preferences_read_only"}, {"message", message}};
  struct Row {
    std::string path, body;
  };
  // The watch body is pasted together as text, so the home path must not contain characters that
  // JSON would need escaped, such as quotes or backslashes.
  for (const Row& row :
       std::vector<Row>{{"/settings/hotkeys", R"({"selected_program": "ableton"})"},
                        {"/settings/watch", R"({"watch_folder": ")" + backend.home().string() + "\"}"}}) {
    SCOPED_TRACE(row.path);
    auto put = backend.request("PUT", row.path, row.body);
    EXPECT_EQ(put.status, 409);
    EXPECT_EQ(put.json()["detail"], detail);
    EXPECT_EQ(read_file(backend.prefs()), content);
  }
  // A refused update does not reach memory either, in contrast to the save that fails with 500,
  // where the change stays.
  EXPECT_EQ(backend.json("GET", "/settings/hotkeys")["selected_program"], "logic_pro");
  // Starting and stopping the watch still work; the file keeps its content.
  EXPECT_EQ(backend.request("POST", "/watch/start", "{}").status, 200);
  EXPECT_EQ(backend.request("POST", "/watch/stop").status, 200);
  EXPECT_EQ(read_file(backend.prefs()), content);
  // The add option keeps the read bits, so 0444 becomes 0644; replacing the mode would leave the
  // file unreadable. The service is not restarted, so it has to notice the new mode while running.
  fs::permissions(backend.prefs(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(backend.request("PUT", "/settings/hotkeys", R"({"selected_program": "ableton"})").status, 200);
  EXPECT_EQ(core::Json::parse(read_file(backend.prefs()))["selected_program"], "ableton");
}

// A watch that cannot resume at start-up is given up without saving to a
// read-only file, and the service starts.
TEST(HotkeyEndpoints, ReadOnlyPreferencesDoNotStopTheStart) {
  BackendUnderTest backend;
  // fs::remove deletes a directory only when it is empty and throws otherwise, so this relies on
  // the folder having no content. It runs before start() so that the watch finds no folder to
  // resume on.
  fs::remove(backend.home() / "Documents");  // the default watch folder is gone
  const std::string content = R"({"watching": true})";
  write_file(backend.prefs(), content);
  fs::permissions(backend.prefs(), fs::perms::owner_read);
  backend.start();
  EXPECT_EQ(backend.request("GET", "/settings/hotkeys").status, 200);
  EXPECT_EQ(read_file(backend.prefs()), content);
}

// SIGKILL while saves of a large file are under way: the file is always one
// whole save, and the service starts on it.
TEST(HotkeyEndpoints, KilledWhileSavingLeavesAWholeFile) {
  BackendUnderTest backend;
  // 4 << 20 is 4194304 bytes. The size makes each save take longer, which raises the chance that
  // the kill lands in the middle of one.
  const std::size_t cache_size = 4 << 20;
  write_file(backend.prefs(), R"({"cache": ")" + std::string(cache_size, 'x') + "\"}");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    backend.start();
    const int port = backend.port();
    std::atomic<bool> stop{false};
    // The thread captures port and stop by reference, so it must be joined before the round ends.
    // No ASSERT may stand between here and the join: returning early would destroy a joinable
    // std::thread, which terminates the test program.
    std::thread saver([&] {
      for (int i = 0; !stop; ++i) {
        // An exception leaving a thread function calls std::terminate, so the failed request after
        // the kill is caught and simply ends the loop.
        try {
          testing_support::http_request(port, "PUT", "/api/v1/settings/hotkeys",
                                        {{"Content-Type", "application/json"}},
                                        i % 2 ? R"({"selected_program": "logic_pro"})" : "{}");
        } catch (const std::exception&) {
          return;  // the service is gone
        }
      }
    });
    // Waiting for one finished save makes sure the kill comes while the saver is already in its
    // loop.
    EXPECT_TRUE(backend.process().wait_for_line("PUT /api/v1/settings/hotkeys -> 200"));
    backend.process().stop(SIGKILL);
    // The saver normally ends through the failed request; the flag covers the case where it is
    // between two requests.
    stop = true;
    saver.join();
    // A half-written file would make parse throw and fail the test. The size check below then
    // shows that the large value came through whole, using get_ref to avoid copying it.
    core::Json saved = core::Json::parse(read_file(backend.prefs()));
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["cache"].get_ref<const std::string&>().size(), cache_size);
  }
  backend.start();
  EXPECT_EQ(backend.request("GET", "/settings/hotkeys").status, 200);
}

TEST(HotkeyEndpoints, TriggerAnswers409HereAndRequestFileRecordsTheResult) {
  BackendUnderTest backend;
  backend.start();
  const std::string unsupported =
      R"({"ok":false,"code":"unsupported_platform","message":"Save/export automation is only available on )"
      R"(macOS and Windows.","logs":[]})";
  struct Row {
    std::string body;
    // The program as the log line names it: a missing and a null program_id both appear as
    // "selected-default", while an unknown id is shown as sent and gets the same platform error.
    std::string shown;
  };
  for (const Row& row : std::vector<Row>{{"{}", "selected-default"},
                                         {R"({"program_id": null})", "selected-default"},
                                         {R"({"program_id": "cubase"})", "cubase"}}) {
    SCOPED_TRACE(row.body);
    auto response = backend.request("POST", "/actions/trigger-save-selection", row.body);
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.json()["detail"].dump(), unsupported);
    EXPECT_TRUE(backend.process().wait_for_line("trigger save selection failed program_id=" + row.shown));
  }
  EXPECT_EQ(backend.request("POST", "/actions/trigger-save-selection").status, 422);

  // The request file: created with "0" at start, a newer time triggers once.
  ASSERT_TRUE(eventually([&] { return fs::exists(backend.request_file()); }));
  EXPECT_EQ(read_file(backend.request_file()), "0");
  // The monitor thread reports itself running once it has started.
  ASSERT_TRUE(eventually(
      [&] { return backend.json("GET", "/hotkeys/global/status")["request_monitor_running"] == true; }));
  core::Json status = backend.json("GET", "/hotkeys/global/status");
  EXPECT_EQ(status["request_file"], backend.request_file().string());
  // The three triggers sent over HTTP above have already failed, yet no result is recorded; the
  // status starts to show one with the request file below.
  EXPECT_EQ(status["last_trigger_result"], nullptr);
  // Only the modification time changes, the content stays "0". Five seconds ahead is clearly newer
  // than the creation time even where file times are coarse.
  fs::last_write_time(backend.request_file(), fs::file_time_type::clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(eventually([&] {
    return backend.json("GET", "/hotkeys/global/status")["last_trigger_source"] == "request_file";
  }));
  status = backend.json("GET", "/hotkeys/global/status");
  EXPECT_EQ(status["last_trigger_result"].dump(), unsupported);
  EXPECT_EQ(status["registered"], false);
  EXPECT_EQ(status["available"], false);
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("Global hotkey unavailable: "));
}

TEST(HotkeyEndpoints, DisabledRuntime) {
  struct Row {
    std::string value;
    bool disabled;
  };
  // Surrounding spaces are ignored, so " 1 " disables the runtime, while "true" does not. Each row
  // gets its own backend, so no request file is carried over.
  for (const Row& row : std::vector<Row>{{" 1 ", true}, {"true", false}}) {
    SCOPED_TRACE(row.value);
    BackendUnderTest backend;
    backend.start({{"QUAVIX_DISABLE_HOTKEY_RUNTIME", row.value}});
    const auto lines = backend.process().lines();
    auto has = [&](const std::string& text) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("[backend] INFO: starting backend runtime"));
    EXPECT_EQ(has("hotkey runtime disabled via QUAVIX_DISABLE_HOTKEY_RUNTIME"), row.disabled);
    EXPECT_EQ(has("backend runtime ready"), !row.disabled);
    if (!row.disabled) continue;

    // A start would have created the request file before the service answered.
    core::Json status = backend.json("GET", "/hotkeys/global/status");
    EXPECT_EQ(status["registered"], false);
    EXPECT_EQ(status["request_monitor_running"], false);
    // Nothing has tried to register yet, so the status still says available. The reload below
    // makes the first attempt, which turns it to false with an error, and it does not start the
    // request monitor.
    EXPECT_EQ(status["available"], true);
    EXPECT_FALSE(fs::exists(backend.request_file()));

    auto reload = backend.request("POST", "/hotkeys/global/reload");
    ASSERT_EQ(reload.status, 200);
    status = reload.json();
    EXPECT_EQ(status["available"], false) << "a registration was attempted";
    EXPECT_TRUE(status["error"].get<std::string>().starts_with("Global hotkey unavailable: "));
    EXPECT_EQ(status["request_monitor_running"], false);

    backend.stop();
  }
}

TEST(HotkeyEndpoints, BetaOverrideListsOneProgram) {
  BackendUnderTest backend;
  backend.start({{"ORVANE_BETA_TARGET_DAW", "logic_pro"}});
  core::Json body = backend.json("GET", "/settings/hotkeys");
  EXPECT_EQ(body["programs"].dump(), R"js([{"program_id":"logic_pro","label":"Logic Pro (ALPHA)"}])js");
  // Without the override an empty list of visible programs answers 400. Here it is accepted, and
  // no preferences file is written.
  auto put = backend.request("PUT", "/settings/hotkeys", R"({"visible_programs": []})");
  EXPECT_EQ(put.status, 200);
  EXPECT_FALSE(fs::exists(backend.prefs()));
}

TEST(HotkeyEndpoints, EveryRouteNeedsTheToken) {
  BackendUnderTest backend;
  backend.start({{"QUAVIX_API_TOKEN", "secret"}});
  struct Row {
    std::string method, path, body;
  };
  for (const Row& row : std::vector<Row>{{"POST", "/actions/trigger-save-selection", "{}"},
                                         {"GET", "/hotkeys/global/status", ""},
                                         {"POST", "/hotkeys/global/reload", ""},
                                         {"GET", "/settings/hotkeys", ""},
                                         {"PUT", "/settings/hotkeys", "{}"}}) {
    SCOPED_TRACE(row.method + " " + row.path);
    auto refused = backend.request(row.method, row.path, row.body);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"detail":"Missing or invalid API token"})");
    auto passed = backend.request(row.method, row.path, row.body, {{"Authorization", "Bearer secret"}});
    // Only the 401 is ruled out, because a request that gets past the token check can still fail
    // for its own reasons: the trigger route answers 409 on this platform.
    EXPECT_NE(passed.status, 401);
  }
}

}  // namespace
