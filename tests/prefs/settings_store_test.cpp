/*
 * Tests the store that keeps the hotkey, program and watch-folder preferences in a JSON file under
 * the home directory. Free functions that normalise, label and split hotkeys are checked with
 * tables; the store is checked by writing a file, building a store on it, then comparing its
 * getters and snapshot and the file after a save. An update is validated first, then applied in
 * memory, then written, and the tests pin what survives when any of these steps fails. The last
 * tests hold a save open or run many at once to show that readers are not blocked and no update is
 * lost.
 */
#include "prefs/settings_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <tuple>

#include "core/env.hpp"
#include "core/errors.hpp"
#include "hotkeys/desktop_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/text_match.hpp"

namespace prefs {
namespace {

using desktop_test::eventually;
using desktop_test::read_file;
using desktop_test::ScopedEnv;
using desktop_test::TempDir;
using desktop_test::write_file;

// Every test runs with a temporary home and no beta override.
class StoreTest : public ::testing::Test {
 protected:
  // Declared before home_env_, whose initialiser reads its path.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv beta_env_{"ORVANE_BETA_TARGET_DAW", std::nullopt};

  fs::path prefs() const { return home_ / ".orvane_app_prefs"; }
  fs::path legacy() const { return home_ / ".corvel_prefs"; }
  // Each call builds a new store that takes in the file as it is now, so a test can rewrite the
  // file and call store() again. The platform is passed in, which lets the Mac and Windows rules
  // be tested on any machine.
  HotkeySettingsStore store(const std::string& platform = "mac") const {
    return HotkeySettingsStore(StoreOptions{prefs(), legacy(), platform});
  }
};

TEST(NormalizeHotkey, Table) {
  struct Row {
    const char* name;
    // An absent value and an empty text are separate inputs, though both mean that no hotkey is
    // set.
    std::optional<std::string> raw;
    std::string platform;
    std::string hotkey;
    // An empty hotkey is valid when no error comes with it, so both results have to be checked to
    // tell "none" from "refused".
    std::optional<std::string> error;
  };
  // Modifiers come out as cmd, ctrl, alt, shift whatever order they were typed in, and repeats
  // collapse: option+option+5 becomes alt+5. "win" is not a modifier, so win+e has two keys. Blank
  // text means no hotkey, but a lone plus is an error. The non-ASCII rows show that a key is
  // judged by character, not by byte: C3 89 is one letter and is lowered to C3 A9.
  const std::vector<Row> rows = {
      {"absent", std::nullopt, "mac", "", std::nullopt},
      {"empty", "", "mac", "", std::nullopt},
      {"blanks", "   ", "mac", "", std::nullopt},
      {"plus only", "+", "mac", "", "Hotkey is empty."},
      {"pluses and blanks", " + + ", "mac", "", "Hotkey is empty."},
      {"modifiers only", "cmd+shift", "mac", "", "Hotkey must contain exactly one non-modifier key."},
      {"two keys", "cmd+e+f", "mac", "", "Hotkey must contain exactly one non-modifier key."},
      {"function key", "cmd+f5", "mac", "", "Only single-character keys (or 'space') are supported."},
      {"win is a key token", "win+e", "mac", "", "Hotkey must contain exactly one non-modifier key."},
      {"punctuation", "cmd+.", "mac", "", "Only alphanumeric keys (or 'space') are supported."},
      {"cmd on windows", "cmd+e", "windows", "", "Windows hotkeys cannot use 'cmd'. Use ctrl/alt/shift."},
      {"aliases reordered", "Shift + Command + E", "mac", "cmd+shift+e", std::nullopt},
      {"repeated modifier", "option+option+5", "mac", "alt+5", std::nullopt},
      {"control space", "Control+Space", "windows", "ctrl+space", std::nullopt},
      {"no modifier", "E", "other", "e", std::nullopt},
      {"all modifiers", "shift+alt+ctrl+cmd+x", "mac", "cmd+ctrl+alt+shift+x", std::nullopt},
      {"unicode letter", "ctrl+\xC3\x89", "windows", "ctrl+\xC3\xA9", std::nullopt},
      {"unicode digit", "alt+\xD9\xA3", "mac", "alt+\xD9\xA3", std::nullopt},
      {"unicode symbol", "alt+\xE2\x82\xAC", "mac", "", "Only alphanumeric keys (or 'space') are supported."},
      {"empty pieces dropped", "ctrl++e", "mac", "ctrl+e", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [hotkey, error] = normalize_hotkey_value(row.raw, row.platform);
    EXPECT_EQ(hotkey, row.hotkey);
    EXPECT_EQ(error, row.error);
  }
}

TEST(HotkeyForms, LabelsSplitsAndWindowsKeys) {
  struct Row {
    std::string hotkey, label, windows;
    std::vector<std::string> modifiers;
    std::string key;
  };
  // The Windows form puts ^ for ctrl, % for alt and + for shift before the key. cmd has no sign
  // there and is dropped, so ctrl+cmd+s gives ^s. A % used as the key is put in braces, since a
  // bare one would read as alt. "++" holds no key and gives empty results.
  const std::vector<Row> rows = {
      {"", "Not configured", "", {}, ""},
      {"cmd+shift+e", "Cmd+Shift+E", "+e", {"cmd", "shift"}, "e"},
      {"ctrl+shift+e", "Ctrl+Shift+E", "^+e", {"ctrl", "shift"}, "e"},
      {"ctrl+cmd+s", "Ctrl+Cmd+S", "^s", {"ctrl", "cmd"}, "s"},
      {"alt+space", "Alt+Space", "%{SPACE}", {"alt"}, "space"},
      {"ctrl+alt+shift+5", "Ctrl+Alt+Shift+5", "^%+5", {"ctrl", "alt", "shift"}, "5"},
      {"e", "E", "e", {}, "e"},
      {"ctrl+%", "Ctrl+%", "^{%}", {"ctrl"}, "%"},
      {"++", "++", "", {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hotkey);
    if (row.hotkey != "++") {
      EXPECT_EQ(format_hotkey_label(row.hotkey), row.label);
    }
    EXPECT_EQ(hotkey_to_windows_keys(row.hotkey), row.windows);
    auto [modifiers, key] = split_normalized_hotkey(row.hotkey);
    EXPECT_EQ(modifiers, row.modifiers);
    EXPECT_EQ(key, row.key);
  }
}

TEST(Profiles, TableAndLookups) {
  // The sizes and the last name pin the built-in table, so adding or removing a process name has
  // to be matched here.
  EXPECT_EQ(PROGRAM_PROFILES.at("ableton").mac_process_names.size(), 13u);
  EXPECT_EQ(PROGRAM_PROFILES.at("ableton").mac_app_names.size(), 12u);
  EXPECT_EQ(PROGRAM_PROFILES.at("ableton").mac_process_names.back(), "Live");
  // at() throws for a missing key, so this also shows that the Windows entry exists and is empty,
  // which means no default.
  EXPECT_EQ(PROGRAM_PROFILES.at("logic_pro").default_hotkeys.at("windows"), "");
  // An unknown id does not throw; it gets the Logic Pro label.
  EXPECT_EQ(HotkeySettingsStore::get_program_label("reaper"), "Logic Pro (ALPHA)");
  EXPECT_EQ(HotkeySettingsStore::get_program_label("ableton"), "Ableton Live");
  EXPECT_EQ(current_platform_key(), "other");
}

TEST(PlatformDefaults, GlobalHotkeyAndExportShortcutOnLinux) {
  EXPECT_EQ(default_hotkey(), "ctrl+alt+s");
  EXPECT_EQ(save_selection_shortcut_label(), "Ctrl+Shift+S");
}

TEST_F(StoreTest, PathsFollowHomeAndTemporaryDirectory) {
  EXPECT_EQ(default_config_file(), prefs());
  EXPECT_EQ(legacy_config_file(), legacy());
  EXPECT_EQ(default_watch_folder(), (home_ / "Documents").string());
  // Moves the temporary directory into the test's home so that the request file has a predictable
  // path. The override lasts until the end of the test.
  ScopedEnv tmp("TMPDIR", home_.path().string());
  EXPECT_EQ(hotkey_request_file(), home_ / "orvane_hotkey_request.txt");
}

TEST_F(StoreTest, DefaultSnapshotPerPlatform) {
  struct Row {
    std::string platform;
    // Held as JSON so that a row can expect null, which the snapshot uses for a missing hotkey or
    // error, as distinct from an empty string.
    core::Json effective, label, error;
  };
  const std::vector<Row> rows = {
      {"mac", "cmd+shift+e", "Cmd+Shift+E", nullptr},
      {"windows", "ctrl+shift+e", "Ctrl+Shift+E", nullptr},
      {"other", nullptr, "Not configured",
       "Ableton Live has no default shortcut on this platform. Set one in Settings."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.platform);
    core::Json snapshot = store(row.platform).get_snapshot();
    EXPECT_EQ(snapshot["selected_program"], "ableton");
    EXPECT_EQ(snapshot["visible_programs"], core::Json({"ableton", "logic_pro"}));
    EXPECT_EQ(snapshot["custom_hotkeys"], core::Json::object());
    EXPECT_EQ(snapshot["effective_hotkey"], row.effective);
    EXPECT_EQ(snapshot["effective_hotkey_label"], row.label);
    EXPECT_EQ(snapshot["effective_hotkey_error"], row.error);
  }
  core::Json mac = store("mac").get_snapshot();
  std::vector<std::string> keys;
  // items() walks the members in the order they were added, so this pins the order of the
  // snapshot's keys as well as their names.
  for (const auto& [key, value] : mac.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"selected_program", "visible_programs", "custom_hotkeys",
                                            "default_hotkeys_by_program", "effective_hotkey",
                                            "effective_hotkey_label", "effective_hotkey_error",
                                            "global_hotkey", "program_order", "program_labels"}));
  // Compared as text, which makes the order of members count too. Just below, Logic Pro on Windows
  // has an empty hotkey, and its label reads "No default".
  EXPECT_EQ(mac["default_hotkeys_by_program"].dump(),
            R"({"ableton":{"normalized":"cmd+shift+e","label":"Cmd+Shift+E"},)"
            R"("logic_pro":{"normalized":"cmd+alt+e","label":"Cmd+Alt+E"}})");
  EXPECT_EQ(store("windows").get_snapshot()["default_hotkeys_by_program"]["logic_pro"].dump(),
            R"({"normalized":"","label":"No default"})");
  EXPECT_EQ(mac["global_hotkey"], "ctrl+alt+s");
  EXPECT_EQ(mac["program_labels"].dump(),
            R"js({"ableton":"Ableton Live","logic_pro":"Logic Pro (ALPHA)"})js");
  EXPECT_FALSE(fs::exists(prefs())) << "reading never writes";
}

TEST_F(StoreTest, UnreadableOrOddFilesFallBackToDefaults) {
  struct Row {
    const char* name;
    std::string content;
    std::string watch_folder;
    bool watching;
  };
  // Text that is not JSON is read as an older format of two lines: the folder, then whether to
  // watch. The truncated JSON shows the effect, its first line becoming the folder. Valid JSON
  // that is not an object is not read that way, or "5" would become a folder. Only "true" in any
  // case, with blanks trimmed, turns watching on; "yes" does not.
  const std::vector<Row> rows = {
      {"empty file (line format, no lines)", "", "", false},
      {"truncated JSON read as lines", "{\"watch_folder\": \"/x\",\n\"watching\": tr",
       "{\"watch_folder\": \"/x\",", false},
      {"list", "[1, 2]", "", false},
      {"number", "5", "", false},
      {"null", "null", "", false},
      {"invalid UTF-8", "{\"watch_folder\": \"\xff\xfe\"}", "", false},
      {"line format CRLF", "/music/in\r\n TRUE \r\n", "/music/in", true},
      {"line format false", "/music/in\nyes\n", "/music/in", false},
      {"line format one line", "/music/in", "/music/in", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(prefs(), row.content);
    HotkeySettingsStore loaded = store();
    EXPECT_EQ(loaded.get_watch_folder(), core::trim(row.watch_folder));
    EXPECT_EQ(loaded.get_watching_requested(), row.watching);
    EXPECT_EQ(loaded.get_selected_program_id(), "ableton");
    EXPECT_EQ(loaded.get_visible_programs(), PROGRAM_ORDER);
  }
  fs::remove(prefs());
  fs::create_directory(prefs());  // a directory cannot be read as a file
  EXPECT_EQ(store().get_selected_program_id(), "ableton");
}

TEST_F(StoreTest, LegacyFileIsMigratedOnFirstSave) {
  write_file(legacy(), "/Users/x/Music\n TRUE \n");
  // With empty options the store uses its default paths, which follow HOME and so point into the
  // temporary home.
  HotkeySettingsStore loaded(StoreOptions{});
  EXPECT_EQ(loaded.get_watch_folder(), "/Users/x/Music");
  EXPECT_TRUE(loaded.get_watching_requested());
  EXPECT_FALSE(fs::exists(prefs()));
  // An update with no members still writes every preference, which is what moves the legacy values
  // into the new file. The old file is left as it was.
  loaded.update_settings({});
  ASSERT_TRUE(fs::exists(prefs()));
  EXPECT_EQ(read_file(legacy()), "/Users/x/Music\n TRUE \n");
  core::Json saved = core::Json::parse(read_file(prefs()));
  EXPECT_EQ(saved["watch_folder"], "/Users/x/Music");
  EXPECT_EQ(saved["watching"], true);
}

TEST_F(StoreTest, LegacyFileIgnoredWhenCurrentFileExists) {
  write_file(legacy(), "/old\ntrue\n");
  write_file(prefs(), R"({"watch_folder": "/new"})");
  HotkeySettingsStore loaded(StoreOptions{});
  EXPECT_EQ(loaded.get_watch_folder(), "/new");
  // The two files are not merged: the new one has no watching member, so the default applies, not
  // the legacy "true".
  EXPECT_FALSE(loaded.get_watching_requested());
}

TEST_F(StoreTest, LoadingRepairsInvalidMembers) {
  // Loading drops the unknown "reaper" but keeps the repeated "ableton". The unknown selection
  // ends as the one program that is visible.
  write_file(prefs(),
             R"({"selected_program": "cubase", "visible_programs": ["ableton", "reaper", "ableton"]})");
  EXPECT_EQ(store().get_selected_program_id(), "ableton");
  EXPECT_EQ(store().get_visible_programs(), (std::vector<std::string>{"ableton", "ableton"}));

  write_file(prefs(), R"({"selected_program": 7, "visible_programs": ["cubase"]})");
  // With both programs visible an invalid selection ends as logic_pro, although a file that names
  // no selection gives ableton. A visible list with no known program left falls back to the full
  // order.
  EXPECT_EQ(store().get_selected_program_id(), "logic_pro");
  EXPECT_EQ(store().get_visible_programs(), PROGRAM_ORDER);

  write_file(prefs(), R"({"visible_programs": "ableton"})");
  EXPECT_EQ(store().get_visible_programs(), PROGRAM_ORDER);

  write_file(prefs(),
             R"({"custom_hotkeys": {"logic_pro": "Cmd+Option+E", "ableton": "cmd+e+f", "reaper": "cmd+r"}})");
  // Stored hotkeys are normalised on loading, Option becoming alt. The one with two keys and the
  // one for an unknown program are dropped, and the rest of the file still loads.
  EXPECT_EQ(store().get_snapshot()["custom_hotkeys"].dump(), R"({"logic_pro":"cmd+alt+e"})");

  write_file(prefs(), R"({"custom_hotkeys": {"ableton": 5, "logic_pro": true}})");
  // The number 5 is taken as the text "5", a valid key, while true is dropped.
  EXPECT_EQ(store().get_snapshot()["custom_hotkeys"].dump(), R"({"ableton":"5"})");

  write_file(prefs(), R"({"custom_hotkeys": {"ableton": "", "logic_pro": "cmd+e"}})");
  // An empty hotkey is kept as a setting of its own, while cmd+e is dropped because Windows
  // hotkeys cannot use cmd.
  EXPECT_EQ(store("windows").get_snapshot()["custom_hotkeys"].dump(), R"({"ableton":""})");

  write_file(prefs(), R"({"custom_hotkeys": ["cmd+e"]})");
  EXPECT_EQ(store().get_snapshot()["custom_hotkeys"], core::Json::object());
}

TEST_F(StoreTest, WatchingFlagFollowsTruthiness) {
  struct Row {
    const char* value;
    bool expected;
  };
  // Any JSON type is accepted: null, false, zero and empty values count as off, everything else as
  // on. The text "no" is therefore on, since it is not empty, and so is a list holding a zero.
  for (const Row& row : std::vector<Row>{{"null", false},
                                         {"false", false},
                                         {"0", false},
                                         {"0.0", false},
                                         {"\"\"", false},
                                         {"[]", false},
                                         {"{}", false},
                                         {"true", true},
                                         {"\"no\"", true},
                                         {"[0]", true},
                                         {"2", true}}) {
    SCOPED_TRACE(row.value);
    write_file(prefs(), std::string(R"({"watching": )") + row.value + "}");
    EXPECT_EQ(store().get_watching_requested(), row.expected);
  }
  write_file(prefs(), R"({"watch_folder": null})");
  EXPECT_EQ(store().get_watch_folder(), "");
  write_file(prefs(), R"({"watch_folder": "  /a/b  "})");
  EXPECT_EQ(store().get_watch_folder(), "/a/b");
}

TEST_F(StoreTest, SaveWritesFullObjectInFileOrder) {
  write_file(prefs(), R"({"zeta": "caf\u00e9 \u266b", "selected_program": "logic_pro", "window": {"w": 3}})");
  HotkeySettingsStore loaded = store();
  loaded.update_settings({});
  EXPECT_EQ(read_file(prefs()),
            "{\n"
            "  \"zeta\": \"caf\\u00e9 \\u266b\",\n"
            "  \"selected_program\": \"logic_pro\",\n"
            "  \"window\": {\n"
            "    \"w\": 3\n"
            "  },\n"
            "  \"watch_folder\": \"\",\n"
            "  \"watching\": false,\n"
            "  \"visible_programs\": [\n"
            "    \"ableton\",\n"
            "    \"logic_pro\"\n"
            "  ],\n"
            "  \"custom_hotkeys\": {},\n"
            "  \"active_tab\": \"clipboard\"\n"
            "}");
}

TEST_F(StoreTest, SaveCreatesMissingParentDirectories) {
  const fs::path nested = home_ / "a" / "b" / "prefs.json";
  HotkeySettingsStore loaded(StoreOptions{nested, legacy(), "mac"});
  loaded.update_watch_preferences(std::nullopt, true);
  EXPECT_TRUE(core::Json::parse(read_file(nested))["watching"].get<bool>());
}

TEST_F(StoreTest, SaveThroughALinkKeepsTheLink) {
  // Replacing the link itself would leave the user's real file with the old settings, so both the
  // link and its target are checked after the save.
  const fs::path real = home_ / "dotfiles" / "orvane.json";
  write_file(real, R"({"selected_program": "logic_pro"})");
  fs::create_symlink(real, prefs());
  HotkeySettingsStore loaded = store();
  loaded.set_selected_program("ableton");
  EXPECT_TRUE(fs::is_symlink(prefs()));
  EXPECT_EQ(core::Json::parse(read_file(real))["selected_program"], "ableton");
}

TEST_F(StoreTest, FailedSaveLeavesOldFileIntact) {
  // The padding makes the content longer than the 1024 bytes allowed below, so the write cannot
  // finish.
  write_file(prefs(), R"({"selected_program": "logic_pro", "padding": ")" + std::string(4000, 'x') + "\"}");
  const std::string before = read_file(prefs());
  HotkeySettingsStore loaded = store();

  // A file-size limit below the new content makes the write fail midway,
  // as a full disk would.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignoring it, before
  // the limit is lowered, makes the write return an error that the store can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // special rights.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  SettingsUpdate update;
  update.selected_program = "ableton";
  EXPECT_THROW(loaded.update_settings(update), fs::filesystem_error);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(read_file(prefs()), before);
  // The home must hold just the preferences file, which shows that the failed save removed its own
  // partial copy.
  for (const auto& entry : fs::directory_iterator(home_.path())) {
    EXPECT_EQ(entry.path().filename(), ".orvane_app_prefs") << "temporary file left behind";
  }
  // The in-memory change stays in force; the next save writes it.
  EXPECT_EQ(loaded.get_selected_program_id(), "ableton");
  loaded.update_settings({});
  EXPECT_EQ(core::Json::parse(read_file(prefs()))["selected_program"], "ableton");
}

TEST_F(StoreTest, CreatingAStoreRemovesTemporariesOfKilledSaves) {
  write_file(prefs(), R"({"selected_program": "logic_pro"})");
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Row {
    const char* name;
    bool old;
    bool kept;
  };
  // The name and the age both have to match before a file is removed. The suffix "notours" has
  // seven characters where the other two have six, so that file stays however old it is.
  const std::vector<Row> rows = {
      {"..orvane_app_prefs.tmp-k9Zq2W", true, false},  // left by a save killed an hour ago
      {"..orvane_app_prefs.tmp-Q1w2E3", false, true},  // perhaps another process saving now
      {"..orvane_app_prefs.tmp-notours", true, true},  // not a name the store makes
      {"notes.txt", true, true},
  };
  for (const Row& row : rows) {
    write_file(home_ / row.name, "{\"selected_pro");
    // Sets the time of last change back, as that is where the file's age comes from. Rows that are
    // not old keep the current time.
    if (row.old) fs::last_write_time(home_ / row.name, hour_ago);
  }
  // Building the store does the clean-up, with no save needed, and the half-written content of the
  // leftovers is not taken for settings.
  EXPECT_EQ(store().get_selected_program_id(), "logic_pro");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(home_ / row.name), row.kept);
  }
  EXPECT_EQ(read_file(prefs()), R"({"selected_program": "logic_pro"})");
}

TEST_F(StoreTest, UpdateSettingsValidatesBeforeChanging) {
  write_file(prefs(), R"({"selected_program": "logic_pro"})");
  const std::string before = read_file(prefs());
  struct Row {
    const char* name;
    // The braces below fill the members in order: selected program, visible programs, custom
    // hotkeys. An unset member means "leave as it is", which is why an empty visible list is an
    // error and an unset one is not.
    SettingsUpdate update;
    std::string message;
  };
  std::vector<Row> rows;
  rows.push_back({"no visible program",
                  {std::nullopt, std::vector<std::string>{}, std::nullopt},
                  "At least one program must remain visible."});
  rows.push_back({"only unknown visible",
                  {std::nullopt, std::vector<std::string>{"cubase"}, std::nullopt},
                  "At least one program must remain visible."});
  rows.push_back({"bad hotkey",
                  {std::nullopt, std::nullopt, core::Json{{"ableton", "cmd+e+f"}}},
                  "Ableton Live hotkey is invalid: Hotkey must contain exactly one non-modifier key."});
  // Both hotkeys are bad and logic_pro stands first in the request, yet the error names Ableton
  // Live: checking follows the program order, so the message does not depend on how the request is
  // arranged.
  rows.push_back({"first failure in program order",
                  {std::nullopt, std::nullopt, core::Json{{"logic_pro", "cmd+f5"}, {"ableton", "+"}}},
                  "Ableton Live hotkey is invalid: Hotkey is empty."});
  rows.push_back(
      {"unknown program", {std::string("cubase"), std::nullopt, std::nullopt}, "Unknown program: cubase"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HotkeySettingsStore loaded = store();
    try {
      loaded.update_settings(row.update);
      ADD_FAILURE() << "no error";
    } catch (const SettingsValidationError& error) {
      EXPECT_EQ(std::string(error.what()), row.message);
    }
    // Neither the file nor the store's own state may change after a refusal, so both are compared.
    EXPECT_EQ(read_file(prefs()), before);
    EXPECT_EQ(loaded.get_selected_program_id(), "logic_pro");
  }
}

TEST_F(StoreTest, UpdateSettingsApplies) {
  HotkeySettingsStore loaded = store("windows");
  SettingsUpdate first;
  first.custom_hotkeys = core::Json{{"ableton", "ctrl+shift+x"}, {"logic_pro", "alt+L"}};
  loaded.update_settings(first);
  SettingsUpdate second;
  second.custom_hotkeys = core::Json{{"ableton", " Control+Shift+X "}, {"reaper", "ctrl+r"}};
  core::Json snapshot = loaded.update_settings(second);
  // An update that carries hotkeys sets those of both programs: logic_pro is missing from the
  // second request, so its "alt+l" from the first becomes empty. The unknown program is ignored
  // without an error.
  EXPECT_EQ(snapshot["custom_hotkeys"].dump(), R"({"ableton":"ctrl+shift+x","logic_pro":""})");
  EXPECT_EQ(snapshot["effective_hotkey"], "ctrl+shift+x");

  // Selects a program and hides it in the same update. This is not refused; the selection moves to
  // the program that is still visible.
  SettingsUpdate hide;
  hide.selected_program = "logic_pro";
  hide.visible_programs = std::vector<std::string>{"ableton"};
  snapshot = loaded.update_settings(hide);
  EXPECT_EQ(snapshot["selected_program"], "ableton");
  EXPECT_EQ(snapshot["visible_programs"], core::Json({"ableton"}));
  EXPECT_EQ(snapshot["program_order"], core::Json({"ableton", "logic_pro"}));

  SettingsUpdate show;
  show.visible_programs = std::vector<std::string>{"logic_pro", "cubase", "ableton"};
  snapshot = loaded.set_selected_program("logic_pro");
  snapshot = loaded.update_settings(show);
  // The visible programs keep the order of the request, without the unknown one, whereas
  // program_order stays fixed.
  EXPECT_EQ(snapshot["visible_programs"], core::Json({"logic_pro", "ableton"}));

  snapshot = loaded.set_selected_program("logic_pro");
  // Logic Pro has an empty custom hotkey here and no default on Windows, so there is nothing to
  // fall back to. The snapshot reports that with null and an error text rather than an exception.
  EXPECT_EQ(snapshot["effective_hotkey"], nullptr);
  EXPECT_EQ(snapshot["effective_hotkey_label"], "Not configured");
  EXPECT_EQ(snapshot["effective_hotkey_error"],
            "Logic Pro (ALPHA) has no default shortcut on this platform. Set one in Settings.");

  core::Json saved = core::Json::parse(read_file(prefs()));
  EXPECT_EQ(saved["selected_program"], "logic_pro");
  EXPECT_EQ(saved["custom_hotkeys"].dump(), R"({"ableton":"ctrl+shift+x","logic_pro":""})");
}

TEST_F(StoreTest, BetaOverridePinsTheProgram) {
  HotkeySettingsStore loaded = store();
  {
    // The store was built before the variable is set, so the checks below show that the override
    // is read at each call and not once at the start. The value is trimmed.
    ScopedEnv beta("ORVANE_BETA_TARGET_DAW", " logic_pro ");
    EXPECT_EQ(packaged_beta_target_daw(), "logic_pro");
    core::Json snapshot = loaded.get_snapshot();
    EXPECT_EQ(snapshot["visible_programs"], core::Json({"logic_pro"}));
    EXPECT_EQ(snapshot["program_order"], core::Json({"logic_pro"}));
    EXPECT_EQ(snapshot["default_hotkeys_by_program"].size(), 1u);
    EXPECT_EQ(loaded.get_effective_program_id(std::string("ableton")), "logic_pro");
    SettingsUpdate update;
    // An empty list is refused in normal use. While a program is pinned the update is neither
    // checked nor saved and just returns the current snapshot.
    update.visible_programs = std::vector<std::string>{};
    EXPECT_EQ(loaded.update_settings(update), snapshot);
    EXPECT_FALSE(fs::exists(prefs()));
  }
  {
    ScopedEnv beta("ORVANE_BETA_TARGET_DAW", "Logic");
    // The value has to be a program id. "Logic" is not one, so it counts as no override and the
    // stored selection applies again.
    EXPECT_EQ(packaged_beta_target_daw(), std::nullopt);
    EXPECT_EQ(loaded.get_selected_program_id(), "ableton");
  }
  // A program named by the caller is passed through even when it is unknown; an empty name falls
  // back to the selected program.
  EXPECT_EQ(loaded.get_effective_program_id(std::string("cubase")), "cubase");
  EXPECT_EQ(loaded.get_effective_program_id(std::string("")), "ableton");
}

TEST_F(StoreTest, WatchPreferences) {
  HotkeySettingsStore loaded = store();
  TempDir folder;
  WatchPreferences result = loaded.update_watch_preferences("  " + folder.path().string() + " ", true);
  EXPECT_EQ(result.watch_folder, folder.path().string());
  EXPECT_TRUE(result.watching_requested);

  // Blanks clear the stored folder. The result reports the folder in effect, here the default
  // Documents, while get_watch_folder() gives the stored empty text. Documents was not created in
  // this home, so the default is returned without having to exist.
  result = loaded.update_watch_preferences(std::string("   "), std::nullopt);
  EXPECT_EQ(result.watch_folder, (home_ / "Documents").string());
  EXPECT_EQ(loaded.get_watch_folder(), "");

  const std::string missing = (home_ / "missing").string();
  try {
    // The request also turns watching off. The folder is refused first, so that part must not take
    // effect either, as the check after it shows.
    loaded.update_watch_preferences(" " + missing, false);
    ADD_FAILURE() << "no error";
  } catch (const SettingsValidationError& error) {
    EXPECT_EQ(std::string(error.what()), "Watch folder does not exist: " + missing);
  }
  EXPECT_TRUE(loaded.get_watching_requested()) << "a refused update changes nothing";

  write_file(home_ / "a-file", "x");
  // A new watch folder has to be a directory; existing as a plain file is not enough.
  EXPECT_THROW(loaded.update_watch_preferences((home_ / "a-file").string(), std::nullopt),
               SettingsValidationError);

  fs::remove(prefs());
  loaded.update_watch_preferences(std::nullopt, std::nullopt);
  EXPECT_TRUE(fs::exists(prefs())) << "an empty update still saves";

  // The effective folder accepts any existing path; a vanished one falls back.
  write_file(prefs(), R"({"watch_folder": ")" + (home_ / "a-file").string() + "\"}");
  EXPECT_EQ(store().get_effective_watch_folder(), (home_ / "a-file").string());
  write_file(prefs(), R"({"watch_folder": ")" + missing + "\"}");
  EXPECT_EQ(store().get_effective_watch_folder(), (home_ / "Documents").string());
}

// Names of the copies kept beside the preferences file, and their content.
std::map<std::string, std::string> kept_copies(const fs::path& home) {
  std::map<std::string, std::string> copies;
  for (const auto& entry : fs::directory_iterator(home)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".orvane_app_prefs.corrupt-")) copies[name] = read_file(entry.path());
  }
  return copies;
}

// A file the store cannot take in whole is kept under a dated name before the
// first save replaces it; a file it reads fully (or an empty one) is not.
TEST_F(StoreTest, UnparsableFileIsKeptBeforeItIsReplaced) {
  struct Row {
    const char* name;
    std::string content;
    bool kept;
    std::string reason;
  };
  // Three lines of text do not fit the two-line format, so that file counts as broken JSON, while
  // the two-line file and the empty one are understood and need no copy. The reason is the wording
  // the warning must give for each failure.
  const std::vector<Row> rows = {
      {"invalid UTF-8", "{\"watch_folder\": \"/music\", \"zeta\": \"caf\xe9\"}", true, "not valid UTF-8"},
      {"truncated JSON", R"({"selected_program": "logic_pro", "visib)", true, "not valid JSON"},
      {"not an object", R"(["logic_pro"])", true, "not a JSON object"},
      {"many lines of text", "a\nb\nc\n", true, "not valid JSON"},
      {"line format", "/music/in\ntrue\n", false, ""},
      {"empty", "", false, ""},
      {"valid object", R"({"selected_program": "logic_pro"})", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one home directory, so copies left by the row before have to go first or the
    // counts below would be wrong.
    for (const auto& [name, content] : kept_copies(home_.path()))
      fs::remove(home_ / name);
    write_file(prefs(), row.content);
    HotkeySettingsStore loaded = store();
    EXPECT_TRUE(kept_copies(home_.path()).empty()) << "loading alone keeps nothing";
    const std::string log = testing_support::captured_log([&] { loaded.update_settings({}); });
    const auto copies = kept_copies(home_.path());
    ASSERT_EQ(copies.size(), row.kept ? 1u : 0u);
    EXPECT_TRUE(core::Json::parse(read_file(prefs())).is_object());
    if (!row.kept) continue;
    const auto& [name, content] = *copies.begin();
    // The copy must match the original byte for byte, broken bytes included, since it is all that
    // is left of the user's text once the save has replaced the file.
    EXPECT_EQ(content, row.content);
    EXPECT_TRUE(testing_support::regex_match(name, R"(\.orvane_app_prefs\.corrupt-\d{8}-\d{6})")) << name;
    EXPECT_NE(log.find("WARNING: preferences file " + prefs().string() + " could not be parsed (" +
                       row.reason + "); its content was kept in " + (home_ / name).string()),
              std::string::npos)
        << log;
    // By now the file holds what the store wrote, which parses, so a second save has nothing to
    // keep.
    loaded.update_settings({});
    EXPECT_EQ(kept_copies(home_.path()).size(), 1u) << "only the first save keeps a copy";
  }
}

TEST_F(StoreTest, EarlierCopiesAreNeverOverwritten) {
  std::vector<std::string> contents;
  for (int i = 0; i < 3; ++i) {
    // The text is both cut short and not valid UTF-8, so each new store finds a file it cannot
    // take in and keeps a copy.
    contents.push_back("{\"attempt\": " + std::to_string(i) + ", \xff");
    write_file(prefs(), contents.back());
    // The copies are named to the second and the three rounds can fall within one, so a name
    // already taken must lead to another name and not to an overwrite.
    store().update_watch_preferences(std::nullopt, std::nullopt);
  }
  std::vector<std::string> kept;
  for (const auto& [name, content] : kept_copies(home_.path()))
    kept.push_back(content);
  // The copies are listed by name, which need not follow the order of the rounds. Sorting by
  // content does, because the attempt number is the first thing that differs.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, contents);
}

// Every mode without the owner's write bit is the user's wish that the file
// stay as it is; the save is refused before anything changes (also for root,
// which open(2) and access(2) would let through).
TEST_F(StoreTest, ReadOnlyFileIsNotRewritten) {
  struct Row {
    const char* name;
    fs::perms mode;
    bool read_only;
  };
  using P = fs::perms;
  // What decides is the owner's write bit alone. Mode 0466 lets others write but still counts as
  // read-only, and 0200 counts as writable although its owner has no read permission.
  const std::vector<Row> rows = {
      {"0444", P::owner_read | P::group_read | P::others_read, true},
      {"0400", P::owner_read, true},
      {"0466 (others may write)",
       P::owner_read | P::group_read | P::group_write | P::others_read | P::others_write, true},
      {"0644", P::owner_read | P::owner_write | P::group_read | P::others_read, false},
      {"0200", P::owner_write, false},
  };
  const std::string content = R"({"selected_program": "logic_pro", "watching": true})";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row before may have left the file without its write bit, which would stop write_file
    // from replacing the content.
    if (fs::exists(prefs())) fs::permissions(prefs(), P::owner_write, fs::perm_options::add);
    write_file(prefs(), content);
    fs::permissions(prefs(), row.mode);
    HotkeySettingsStore loaded = store();
    SettingsUpdate update;
    update.selected_program = "ableton";
    // Both ways of changing stored settings are tried, since each has to refuse by itself.
    const std::function<void()> saves[] = {
        [&] { loaded.update_settings(update); },
        [&] { loaded.update_watch_preferences(home_.path().string(), std::nullopt); },
    };
    for (const auto& save : saves) {
      if (!row.read_only) {
        EXPECT_NO_THROW(save());
        continue;
      }
      try {
        save();
        ADD_FAILURE() << "the read-only file was rewritten";
      } catch (const core::DomainError& error) {
        const std::string message = "Preferences file is read-only: " + prefs().string();
        EXPECT_EQ(std::string(error.what()), message);
        EXPECT_EQ(error.kind(), core::ErrorKind::conflict);
        // The detail carries a fixed code beside the message, so a caller can recognise this case
        // without matching text that contains a path.
        EXPECT_EQ(error.detail(), (core::Json{{"code", "preferences_read_only"}, {"message", message}}));
      }
      EXPECT_EQ(read_file(prefs()), content);
      // The store must not add the write bit to get its save through, so the mode is compared as
      // well.
      EXPECT_EQ(fs::status(prefs()).permissions(), row.mode);
      EXPECT_EQ(loaded.get_selected_program_id(), "logic_pro") << "a refused save changes nothing";
      EXPECT_EQ(loaded.get_watch_folder(), "");
    }
    // Input errors are still reported as such.
    SettingsUpdate invalid;
    invalid.visible_programs = std::vector<std::string>{};
    // Input is checked before the file's mode: even on a read-only file a bad request gets the
    // validation error, not the conflict.
    EXPECT_THROW(loaded.update_settings(invalid), SettingsValidationError);

    // The watching wish follows the watch (started, stopped, given up at
    // start-up): on a read-only file it holds for this run only.
    const std::string log =
        testing_support::captured_log([&] { loaded.update_watch_preferences(std::nullopt, false); });
    // The file says watching is true, so false here can only come from the change made in memory.
    // Unlike a folder change, this update does not throw on a read-only file; it logs a warning.
    EXPECT_FALSE(loaded.get_watching_requested());
    if (!row.read_only) continue;
    EXPECT_EQ(read_file(prefs()), content);
    EXPECT_NE(log.find("WARNING: preferences file " + prefs().string() +
                       " is read-only; the watch state is kept until the service stops"),
              std::string::npos)
        << log;
  }
  // Through a link the target's mode counts.
  fs::remove(prefs());
  const fs::path real = home_ / "dotfiles" / "orvane.json";
  write_file(real, content);
  // The target is made read-only before the link is created, and the refusal must come from the
  // target's mode.
  fs::permissions(real, P::owner_read);
  fs::create_symlink(real, prefs());
  EXPECT_THROW(store().update_settings({}), PreferencesReadOnlyError);
  EXPECT_EQ(read_file(real), content);
}

// The readers of the store (the settings and watch routes) are answered while
// a save of a large file is being written, and an update made meanwhile is
// written by the next save rather than lost.
TEST_F(StoreTest, ReadersAreAnsweredWhileASaveIsWritten) {
  // The megabyte of padding is a member the store does not use; its length is checked at the end
  // to show that the held save and the one after it both wrote it whole.
  write_file(prefs(), R"({"selected_program": "logic_pro", "cache": ")" + std::string(1 << 20, 'x') + "\"}");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holds{0};
  // The second argument is a hook that the store calls in the course of a save. Blocking in it
  // keeps the first save unfinished for as long as the test needs.
  HotkeySettingsStore loaded(StoreOptions{prefs(), legacy(), "mac"}, [&] {
    // Later saves pass straight through. A second set_value() on the same promise would throw.
    if (holds++ != 0) return;  // only the first save is held
    entered.set_value();
    released.wait();
  });
  auto saving = std::async(std::launch::async, [&] { loaded.set_selected_program("ableton"); });
  // Waits until the save has reached the hook, so that the reads below really happen during it.
  entered.get_future().wait();

  // Runs on a thread of its own so that a reader blocked by the save shows up as a timeout below
  // and does not hang the test.
  auto reading = std::async(std::launch::async, [&] {
    core::Json snapshot = loaded.get_snapshot();
    return std::make_tuple(snapshot["selected_program"].get<std::string>(),
                           loaded.get_effective_watch_folder(), loaded.get_watching_requested());
  });
  const bool answered = reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  std::future<WatchPreferences> updating;
  bool updated_in_memory = false;
  if (answered) {
    // Also started on its own thread, since its save may have to wait for the held one. The change
    // has to be visible in memory before that, which is what the polling checks.
    updating =
        std::async(std::launch::async, [&] { return loaded.update_watch_preferences(std::nullopt, true); });
    updated_in_memory = eventually([&] { return loaded.get_watching_requested(); });
  }
  // Released before the first assertion that can leave the test. Futures from std::async wait in
  // their destructors, so an early return with the save still held would never finish.
  release.set_value();
  saving.get();
  ASSERT_TRUE(answered) << "a reader waited for the save";
  EXPECT_TRUE(updating.get().watching_requested);
  // The reader already sees the new program although its save was not finished, and it ran before
  // the update that turned watching on, hence false.
  EXPECT_EQ(reading.get(), std::make_tuple(std::string("ableton"), (home_ / "Documents").string(), false));
  EXPECT_TRUE(updated_in_memory);

  // Both calls have returned by now, so the file must hold the program from the first save and the
  // watching flag changed while it was held.
  core::Json saved = core::Json::parse(read_file(prefs()));
  EXPECT_EQ(saved["selected_program"], "ableton");
  EXPECT_EQ(saved["watching"], true) << "the update made during the save was lost";
  EXPECT_EQ(saved["cache"].get_ref<const std::string&>().size(), 1u << 20);
}

// Many threads saving at once: every save is whole, and the file ends as the
// store's last state.
TEST_F(StoreTest, ConcurrentSaversLoseNothing) {
  // The 65,536 characters of padding make each write long enough for overlapping saves to show as
  // broken or shortened content.
  write_file(prefs(), R"({"cache": ")" + std::string(64 << 10, 'x') + "\"}");
  HotkeySettingsStore loaded = store();
  std::vector<std::thread> savers;
  // Twenty threads make ten saves each, 200 in all. Even threads change the program and odd ones
  // the watching flag, so a save that wrote stale state would undo the other group's change.
  for (int t = 0; t < 20; ++t) {
    savers.emplace_back([&loaded, t] {
      for (int i = 0; i < 10; ++i) {
        if (t % 2 == 0) {
          loaded.set_selected_program((t + i) % 4 == 0 ? "logic_pro" : "ableton");
        } else {
          loaded.update_watch_preferences(std::nullopt, (t + i) % 3 == 0);
        }
      }
    });
  }
  for (auto& saver : savers)
    saver.join();
  // Read after all threads have joined. Which thread comes last is not fixed, so the file is
  // compared with the store's own state and not with set values; a torn file would already fail to
  // parse.
  core::Json saved = core::Json::parse(read_file(prefs()));
  EXPECT_EQ(saved["selected_program"], loaded.get_selected_program_id());
  EXPECT_EQ(saved["watching"], loaded.get_watching_requested());
  EXPECT_EQ(saved["cache"].get_ref<const std::string&>().size(), 64u << 10);
  for (const auto& entry : fs::directory_iterator(home_.path()))
    EXPECT_EQ(entry.path().filename(), ".orvane_app_prefs") << "temporary file left behind";
}

}  // namespace
}  // namespace prefs
