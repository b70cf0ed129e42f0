/*
 * Runs the watch runtime in-process, with its real watch thread and shortened pauses, on folders
 * below a temporary home. A test notes the newest sequence number, drops settled files into the
 * inbox, waits for the event that ends their handling and then compares events, status and files.
 * Where something must not happen, the test first waits for a later file or shuts the runtime
 * down, so that the pass in question is over. The preference files outlive a single store, so
 * building a new store and runtime over them plays a restart. Moving a file, telling whether a
 * MIDI file is whole and reading the pauses from the environment are also tested without a
 * runtime.
 */
#include "watch/watch_runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <thread>

#include "core/env.hpp"
#include "core/unicode.hpp"
#include "hotkeys/desktop_test_support.hpp"
#include "watch/smf_fixture.hpp"

namespace watch {
namespace {

using desktop_test::age_file;
using desktop_test::eventually;
using desktop_test::read_file;
using desktop_test::ScopedEnv;
using desktop_test::TempDir;
using desktop_test::write_file;
using prefs::HotkeySettingsStore;
using prefs::StoreOptions;
using watch_test::smf;

// Short pauses so that a pass takes about a tenth of a second.
WatchTiming fast_timing() {
  WatchTiming timing;
  timing.scan_interval = 0.1;
  // Three times the scan interval, so that the time between two errors shows which of the two
  // pauses was used.
  timing.error_backoff = 0.3;
  timing.settle_wait = 0.05;
  // Well below the five seconds by which drop() ages its files, so those count as settled the
  // first time they are seen.
  timing.settle_age = 0.4;
  // Long enough for two files dropped one after the other to fall within one spacing; tests that
  // need each file reported set it to 0.
  timing.accept_spacing = 1.5;
  return timing;
}

std::vector<std::string> types_of(const core::Json& events) {
  std::vector<std::string> types;
  for (const auto& event : events)
    types.push_back(event["type"]);
  return types;
}

std::vector<core::Json> of_type(const core::Json& events, const std::string& type) {
  std::vector<core::Json> found;
  for (const auto& event : events) {
    if (event["type"] == type) found.push_back(event);
  }
  return found;
}

// Returns an event timestamp ("2026-01-02T03:04:05.678901+00:00") in seconds since the epoch.
double epoch_seconds(const std::string& timestamp) {
  std::tm parts{};
  double seconds = 0;
  // Seconds are read as a floating-point number to keep the fraction, and reading stops at the
  // "+". The offset is not looked at, so the result is right for UTC stamps alone.
  if (std::sscanf(timestamp.c_str(), "%d-%d-%dT%d:%d:%lf", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &seconds) != 6) {
    ADD_FAILURE() << "not a timestamp: " << timestamp;
    return 0;
  }
  // std::tm counts years from 1900 and months from 0: 2026-01 becomes 126 and 0.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  // timegm takes the parts as UTC, where mktime would apply the machine's time zone. tm_sec stays
  // 0 and the seconds are added with their fraction.
  return static_cast<double>(::timegm(&parts)) + seconds;
}

// Returns the message of the WatchArgumentError or ConflictNotFoundError that
// `call` throws, or nothing when it returns.
template <typename Call>
std::optional<std::string> thrown_message(Call&& call) {
  // An exception of another type is not caught and fails the test by itself.
  try {
    call();
  } catch (const WatchArgumentError& error) {
    return error.what();
  } catch (const ConflictNotFoundError& error) {
    return error.what();
  }
  return std::nullopt;
}

// The members are built in order from home_, and runtime_ comes last so that it is destroyed
// first, while the folders and the store it works with are still there.
class WatchTest : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  // Unset, so that a value from the machine running the tests cannot name a further export
  // directory.
  ScopedEnv export_env_{"QUAVIX_ABLETON_OUTPUT_DIR", std::nullopt};
  fs::path inbox_ = home_ / "inbox";
  fs::path output_ = home_ / "data" / "outputs" / "midi";
  std::shared_ptr<HotkeySettingsStore> store_;
  std::unique_ptr<WatchFolderRuntime> runtime_;

  void SetUp() override {
    fs::create_directories(inbox_);
    store_ = make_store();
    runtime_ = make_runtime(store_);
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
  }

  // Each call builds a new store over the same two preference files, so it sees what an earlier
  // one saved, as a restarted program would.
  std::shared_ptr<HotkeySettingsStore> make_store() const {
    return std::make_shared<HotkeySettingsStore>(
        StoreOptions{home_ / ".orvane_app_prefs", home_ / ".corvel_prefs", "other"});
  }
  std::unique_ptr<WatchFolderRuntime> make_runtime(std::shared_ptr<HotkeySettingsStore> store,
                                                   WatchTiming timing = fast_timing()) const {
    WatchOptions options;
    // The path is captured by value, so the callback does not depend on the fixture.
    options.midi_output_dir = [out = output_] { return out; };
    options.timing = timing;
    return std::make_unique<WatchFolderRuntime>(std::move(store), options);
  }

  // Replaces the fixture's runtime by one that reports every settled file.
  void report_every_file() {
    // Replaces the runtime and with it its event list, so this has to come before watch_inbox()
    // and before a sequence number is noted.
    WatchTiming timing = fast_timing();
    timing.accept_spacing = 0;
    runtime_ = make_runtime(store_, timing);
  }

  // Starts watching the inbox; returns the sequence number before it.
  long long watch_inbox(OutputFormat format = OutputFormat::midi) {
    // Writing to the store directly gives no folder update event. The start alone adds two, a
    // status and a log line, so a test's own events begin at the returned number plus 3.
    store_->update_watch_preferences(inbox_.string(), std::nullopt);
    const long long before = runtime_->latest_seq();
    runtime_->start_watching(format);
    return before;
  }

  // Writes a settled file (modified well before the settle age).
  void drop(const std::string& name, const std::string& content = smf()) {
    // The file is written and aged next to the inbox and then renamed into it. A pass therefore
    // never lists it half written or with a fresh time stamp, and the rename stays on one file
    // system and keeps the modification time.
    const fs::path partial = inbox_.parent_path() / ("." + name);
    write_file(partial, content);
    age_file(partial, 5.0);
    fs::rename(partial, inbox_ / name);
  }

  bool has_event(long long after, const std::string& type, const std::string& message) {
    return has_event_in(*runtime_, type, message, after);
  }
  static bool has_event_in(const WatchFolderRuntime& runtime, const std::string& type,
                           const std::string& message, long long after = 0) {
    // Type and message must both match exactly, and `after` itself is excluded from the search.
    for (const auto& event : runtime.get_events_after(after)) {
      if (event["type"] == type && event.value("message", "") == message) return true;
    }
    return false;
  }
};

TEST_F(WatchTest, StatusAndEventShapes) {
  core::Json status = runtime_->get_status();
  EXPECT_EQ(status.dump(),
            R"({"watch_folder":")" + (home_ / "Documents").string() +
                R"(","watching_requested":false,"watching_active":false,"output_format":"midi",)"
                R"("status":"stopped","last_error":null})");
  watch_inbox();
  core::Json events = runtime_->get_events_after(0);
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> keys;
  // The order of the members is part of the check, which a comparison of two JSON objects might
  // not show.
  for (const auto& [key, value] : events[0].items())
    keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"seq", "type", "timestamp", "message", "status", "watch_folder"}));
  EXPECT_EQ(events[0]["seq"], 1);
  EXPECT_EQ(events[0]["message"], "watching");
  EXPECT_EQ(events[0]["watch_folder"], inbox_.string());
  EXPECT_TRUE(events[0]["timestamp"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(events[1]["seq"], 2);
  EXPECT_EQ(events[1]["message"], "Started watching folder: " + inbox_.string());
  // A log event has just seq, type, timestamp and message; the status and the folder belong to the
  // status event.
  EXPECT_EQ(events[1].size(), 4u);
  EXPECT_EQ(runtime_->get_status()["status"], "watching");
  EXPECT_EQ(runtime_->get_status()["watching_requested"], true);
  EXPECT_EQ(runtime_->get_events_after(1).size(), 1u);
  EXPECT_EQ(runtime_->latest_seq(), 2);
}

TEST_F(WatchTest, FilesPresentAtStartAreLeftAlone) {
  drop("old.mid");
  drop("old.midi");
  const long long before = watch_inbox();
  // A file dropped later is handled by a pass that also lists the old ones;
  // shutdown() returns once that pass is over.
  drop("new.mid");
  ASSERT_TRUE(eventually(
      [&] { return has_event(before, "artifact_processed", "Processed output artifact: new.mid"); }));
  runtime_->shutdown();
  core::Json events = runtime_->get_events_after(before);
  // Two events from the start, four for new.mid and two from the shutdown. An event for one of the
  // old files would make the list longer.
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"status", "log", "log", "midi_file_detected", "log",
                                                        "artifact_processed", "status", "log"}));
  EXPECT_EQ(events[3]["message"], "New MIDI file detected: new.mid");
  EXPECT_TRUE(fs::exists(inbox_ / "old.mid"));
  EXPECT_TRUE(fs::exists(inbox_ / "old.midi"));
}

TEST_F(WatchTest, NewMidFileIsReportedMovedAndClearsOutputDirectory) {
  // An earlier output, a file with the incoming name and a folder: the move should delete the
  // first, replace the second and leave the third.
  write_file(output_ / "edit_from_pipeline.mid", "old");
  write_file(output_ / "take.mid", "same name");
  fs::create_directories(output_ / "keep-dir");
  const long long before = watch_inbox();
  drop("take.mid", smf("new content"));
  ASSERT_TRUE(eventually(
      [&] { return has_event(before, "artifact_processed", "Processed output artifact: take.mid"); }));
  // Skips the two events of the start.
  core::Json events = runtime_->get_events_after(before + 2);
  // canonical() needs an existing file, so it is called after the move has been reported.
  const fs::path destination = fs::canonical(output_ / "take.mid");
  EXPECT_EQ(types_of(events),
            (std::vector<std::string>{"log", "midi_file_detected", "log", "artifact_processed"}));
  EXPECT_EQ(events[0]["message"], "Detected new file: take.mid");
  EXPECT_EQ(events[1]["message"], "New MIDI file detected: take.mid");
  // The event names the place where the file was found, although it has left there by now.
  EXPECT_EQ(events[1]["source_path"], (inbox_ / "take.mid").string());
  EXPECT_EQ(events[2]["message"], "Moved take.mid to: " + destination.string());
  EXPECT_EQ(events[3]["source_path"], (inbox_ / "take.mid").string());
  EXPECT_EQ(events[3]["destination_path"], destination.string());
  EXPECT_EQ(events[3]["output_format"], "midi");
  EXPECT_FALSE(fs::exists(inbox_ / "take.mid"));
  EXPECT_EQ(read_file(output_ / "take.mid"), smf("new content"));
  EXPECT_FALSE(fs::exists(output_ / "edit_from_pipeline.mid"));
  EXPECT_TRUE(fs::is_directory(output_ / "keep-dir"));
}

TEST_F(WatchTest, MidiSuffixIsReportedButNeverMovedAndCaseIsIgnored) {
  report_every_file();
  const long long before = watch_inbox();
  // Every pass that lists LOUD.MID lists the files dropped before it too, and
  // its artifact scan runs to its end once LOUD.MID has been moved.
  drop("take.midi");
  drop("notes.txt");
  drop("LOUD.MID");
  ASSERT_TRUE(eventually(
      [&] { return has_event(before, "artifact_processed", "Processed output artifact: LOUD.MID"); }));
  runtime_->shutdown();
  EXPECT_TRUE(has_event(before, "midi_file_detected", "New MIDI file detected: take.midi"));
  EXPECT_TRUE(has_event(before, "midi_file_detected", "New MIDI file detected: LOUD.MID"));
  // Two reports for three files: notes.txt gets none. The capital letters of LOUD.MID do not
  // matter for the match and are kept in the output name.
  EXPECT_EQ(of_type(runtime_->get_events_after(before), "midi_file_detected").size(), 2u);
  EXPECT_EQ(of_type(runtime_->get_events_after(before), "artifact_processed").size(), 1u);
  EXPECT_TRUE(fs::exists(inbox_ / "take.midi"));
  EXPECT_TRUE(fs::exists(inbox_ / "notes.txt"));
  EXPECT_EQ(read_file(output_ / "LOUD.MID"), smf());
}

TEST_F(WatchTest, SecondFileWithinSpacingIsMovedButNotReported) {
  const long long before = watch_inbox();
  drop("first.mid");
  drop("second.mid");
  // Waiting for both moves makes sure the second file has been dealt with before its missing
  // report is checked.
  ASSERT_TRUE(eventually(
      [&] { return of_type(runtime_->get_events_after(before), "artifact_processed").size() == 2; }));
  core::Json events = runtime_->get_events_after(before);
  auto detected = of_type(events, "midi_file_detected");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0]["message"], "New MIDI file detected: first.mid");
  // The output directory keeps only the last file moved in.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(output_))
    left.push_back(entry.path().filename());
  // Each move clears the finished files before it, so moving second.mid removed first.mid.
  EXPECT_EQ(left, std::vector<std::string>{"second.mid"});
}

TEST_F(WatchTest, FileWrittenSlowlyIsTakenOnlyOnceSettled) {
  // The writer's pauses stay far inside the settle age even on a busy machine.
  WatchTiming timing = fast_timing();
  timing.settle_age = 2.0;
  runtime_ = make_runtime(store_, timing);
  const long long before = watch_inbox();
  const fs::path target = inbox_ / "slow.mid";
  const std::string content = smf("written slowly");
  // Rounding up splits the 53 bytes into five pieces of 9 and one of 8, with 150 ms after each:
  // about 0.9 seconds of writing against a settle age of 2.
  const std::size_t piece = content.size() / 6 + 1;
  for (std::size_t at = 0; at < content.size(); at += piece) {
    std::ofstream(target, std::ios::binary | std::ios::app) << content.substr(at, piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // Read before the wait below, so it still stands at the two events of the start unless a piece
  // was reported too early.
  const long long written = runtime_->latest_seq();
  EXPECT_EQ(written, before + 2) << "an event while the file was being written";
  ASSERT_TRUE(eventually(
      [&] { return has_event(before, "artifact_processed", "Processed output artifact: slow.mid"); }));
  EXPECT_EQ(of_type(runtime_->get_events_after(before), "midi_file_detected").size(), 1u);
  EXPECT_EQ(read_file(output_ / "slow.mid"), content) << "moved before it was complete";
}

TEST_F(WatchTest, TextFormatMovesNothing) {
  report_every_file();
  const long long before = watch_inbox(OutputFormat::text);
  drop("take.mid");
  ASSERT_TRUE(eventually(
      [&] { return has_event(before, "midi_file_detected", "New MIDI file detected: take.mid"); }));
  // A file dropped now is first listed by a later pass, so take.mid's pass,
  // artifact scan included, is over once it is reported.
  drop("later.mid");
  ASSERT_TRUE(eventually(
      [&] { return has_event(before, "midi_file_detected", "New MIDI file detected: later.mid"); }));
  EXPECT_TRUE(fs::exists(inbox_ / "take.mid"));
  // With the text format a report is all that happens: the file stays in the inbox and no artifact
  // event follows.
  EXPECT_TRUE(of_type(runtime_->get_events_after(before), "artifact_processed").empty());
  EXPECT_EQ(runtime_->get_status()["output_format"], "text");
}

TEST_F(WatchTest, OutputFormats) {
  struct Row {
    std::string value;
    std::optional<OutputFormat> format;
    std::optional<std::string> error;
  };
  // Case and surrounding spaces do not matter for a valid name, but the error repeats the value
  // exactly as given, spaces included: " wav " keeps both of its own.
  for (const Row& row : std::vector<Row>{{"wav", std::nullopt, "Unsupported output format: wav"},
                                         {" Text ", OutputFormat::text, std::nullopt},
                                         {"", std::nullopt, "Unsupported output format: "},
                                         {"MIDI", OutputFormat::midi, std::nullopt},
                                         {" wav ", std::nullopt, "Unsupported output format:  wav "}}) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(thrown_message([&] { parse_output_format(row.value); }), row.error);
    if (row.format) {
      EXPECT_EQ(parse_output_format(row.value), *row.format);
      EXPECT_EQ(output_format_name(*row.format), core::normalized(row.value));
    }
  }
  // A change while watching restarts the run; the same format changes nothing.
  const long long before = watch_inbox();
  // Already the current format, so the run goes on and no event is added.
  runtime_->set_output_format(OutputFormat::midi);
  EXPECT_EQ(runtime_->latest_seq(), before + 2);
  runtime_->set_output_format(OutputFormat::text);
  // A status and a log line for the stop, then the same pair for the new start.
  EXPECT_EQ(types_of(runtime_->get_events_after(before + 2)),
            (std::vector<std::string>{"status", "log", "status", "log"}));
  EXPECT_EQ(runtime_->get_status()["status"], "watching");
}

TEST_F(WatchTest, ProtectedAndInvalidFolders) {
  fs::create_directories(output_);
  // The link gives the output directory a second path, which is refused like the first.
  fs::create_symlink(output_, home_ / "link-to-output");
  fs::create_directories(home_ / "ableton-export" / "sub");
  // Overrides the fixture's unset variable for this test. The value has spaces around it and a
  // "~", which stands for the temporary home because HOME points there.
  ScopedEnv export_env("QUAVIX_ABLETON_OUTPUT_DIR", " ~/ableton-export ");
  const std::string refused =
      "Watch folder cannot use the Ableton/MIDI export directory. Choose a separate input folder.";
  struct Row {
    std::string folder;
    std::optional<std::string> error;
  };
  // The rule covers the export directories themselves, also through a link or with a trailing
  // slash. A folder inside one and the folder above one are both allowed.
  const std::vector<Row> rows = {
      {output_.string(), refused},
      {(home_ / "link-to-output").string(), refused},
      {(home_ / "ableton-export").string() + "/", refused},
      {(home_ / "ableton-export" / "sub").string(), std::nullopt},
      {output_.parent_path().string(), std::nullopt},
      {(home_ / "missing").string(), "Watch folder does not exist: " + (home_ / "missing").string()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    // Taken anew for each row, because an accepted row does change the file.
    const std::string saved_before = read_file(home_ / ".orvane_app_prefs");
    try {
      runtime_->update_settings(row.folder, true, std::nullopt);
      EXPECT_FALSE(row.error.has_value());
      EXPECT_EQ(runtime_->get_status()["status"], "watching");
    } catch (const std::invalid_argument& error) {
      // If a row that should pass throws, the comparison fails with a text that says so.
      EXPECT_EQ(std::string(error.what()), row.error.value_or("no error expected"));
      EXPECT_EQ(read_file(home_ / ".orvane_app_prefs"), saved_before) << "refused before anything is saved";
    }
  }
  // A saved folder that became protected is refused at start.
  write_file(home_ / ".orvane_app_prefs", R"({"watch_folder": ")" + output_.string() + "\"}");
  auto runtime = make_runtime(make_store());
  EXPECT_THROW(runtime->start_watching(), WatchArgumentError);
  // With no saved folder the default, Documents, is used; once it is removed, the start has
  // nothing valid to watch.
  fs::remove_all(home_ / "Documents");
  write_file(home_ / ".orvane_app_prefs", "{}");
  runtime = make_runtime(make_store());
  try {
    runtime->start_watching();
    ADD_FAILURE() << "no error";
  } catch (const WatchArgumentError& error) {
    EXPECT_EQ(std::string(error.what()), "Watch folder is not valid: " + (home_ / "Documents").string());
  }
}

TEST_F(WatchTest, UpdateSettings) {
  fs::create_directories(home_ / "other");
  long long before = runtime_->latest_seq();
  // An argument without a value leaves that setting as it is. While nothing is being watched, a
  // new folder gives one event and no run.
  core::Json status = runtime_->update_settings(inbox_.string(), std::nullopt, std::nullopt);
  EXPECT_EQ(status["watch_folder"], inbox_.string());
  EXPECT_EQ(status["watching_active"], false);
  EXPECT_EQ(types_of(runtime_->get_events_after(before)), std::vector<std::string>{"watch_folder_updated"});
  EXPECT_EQ(runtime_->get_events_after(before)[0]["message"], "Watch folder set to " + inbox_.string());

  status = runtime_->update_settings(std::nullopt, true, OutputFormat::text);
  EXPECT_EQ(status["watching_active"], true);
  EXPECT_EQ(status["output_format"], "text");

  // A new folder while watching restarts on it.
  before = runtime_->latest_seq();
  status = runtime_->update_settings((home_ / "other").string(), std::nullopt, std::nullopt);
  EXPECT_EQ(status["watch_folder"], (home_ / "other").string());
  // The folder update comes first, then the stop pair and the start pair, so index 3 is the status
  // event of the new run.
  EXPECT_EQ(types_of(runtime_->get_events_after(before)),
            (std::vector<std::string>{"watch_folder_updated", "status", "log", "status", "log"}));
  EXPECT_EQ(runtime_->get_events_after(before)[3]["watch_folder"], (home_ / "other").string());

  // A blank folder resets the setting to the default, Documents.
  status = runtime_->update_settings(std::string("  "), false, std::nullopt);
  EXPECT_EQ(status["watching_requested"], false);
  EXPECT_EQ(status["watching_active"], false);
  EXPECT_EQ(status["watch_folder"], (home_ / "Documents").string());
}

TEST_F(WatchTest, RemovedFolderGivesErrorsWhileStillActive) {
  const long long before = watch_inbox();
  fs::remove_all(inbox_);
  // A second error shows that the run survives the first one and keeps trying.
  ASSERT_TRUE(eventually([&] { return of_type(runtime_->get_events_after(before), "error").size() >= 2; }));
  core::Json status = runtime_->get_status();
  // The error changes the status but not the activity: the thread is still there, so
  // watching_active stays true.
  EXPECT_EQ(status["status"], "error");
  EXPECT_EQ(status["watching_active"], true);
  const auto errors = of_type(runtime_->get_events_after(before), "error");
  EXPECT_TRUE(errors[0]["message"].get<std::string>().starts_with("Error watching folder: ")) << errors[0];
  EXPECT_EQ(errors[0]["message"], "Error watching folder: " + status["last_error"].get<std::string>());
  // Errors come one per back-off (0.3 s), not one per scan interval (0.1 s).
  ASSERT_TRUE(eventually([&] { return of_type(runtime_->get_events_after(before), "error").size() >= 3; }));
  const auto spaced = of_type(runtime_->get_events_after(before), "error");
  for (size_t i = 1; i < spaced.size(); ++i) {
    // The limit lies a little below the back-off of 0.3 and well above the scan interval of 0.1,
    // so errors paced by the wrong pause would fail here.
    EXPECT_GE(epoch_seconds(spaced[i]["timestamp"]) - epoch_seconds(spaced[i - 1]["timestamp"]), 0.25)
        << spaced[i - 1] << " then " << spaced[i];
  }
  runtime_->stop_watching();
  EXPECT_EQ(runtime_->get_status()["status"], "stopped");
  EXPECT_EQ(runtime_->get_status()["last_error"], status["last_error"]) << "stopping keeps the last error";
}

// 2 events from the start, 299 x 4 = 1196 from the format changes and 2 from the stop make 1200.
// The newest thousand are then 201 to 1200, while numbering goes on regardless of what was
// dropped.
TEST_F(WatchTest, EventListKeepsTheNewestThousand) {
  watch_inbox();  // events 1 and 2
  // Each format change restarts the run: four events.
  for (int i = 0; i < 299; ++i)
    runtime_->set_output_format(i % 2 == 0 ? OutputFormat::text : OutputFormat::midi);
  runtime_->stop_watching();  // two more: 1,200 in all
  ASSERT_EQ(runtime_->latest_seq(), 1200);
  core::Json events = runtime_->get_events_after(0);
  ASSERT_EQ(events.size(), 1000u);
  EXPECT_EQ(events.front()["seq"], 201);
  EXPECT_EQ(events.back()["seq"], 1200);
  EXPECT_EQ(runtime_->get_events_after(1150).size(), 50u);
  EXPECT_EQ(runtime_->get_events_after(runtime_->latest_seq()).size(), 0u);
}

TEST_F(WatchTest, ShutdownKeepsTheWishAndStartupResumes) {
  watch_inbox();
  // shutdown() ends the run but keeps the saved wish to watch, which startup() then follows;
  // stop_watching() clears it, as the end of the test shows.
  runtime_->shutdown();
  EXPECT_TRUE(store_->get_watching_requested());
  EXPECT_EQ(runtime_->get_status()["status"], "stopped");

  auto store = make_store();
  auto resumed = make_runtime(store);
  resumed->startup();
  EXPECT_EQ(resumed->get_status()["status"], "watching");
  EXPECT_EQ(resumed->get_status()["watch_folder"], inbox_.string());
  resumed->stop_watching();
  EXPECT_FALSE(store->get_watching_requested());
}

TEST_F(WatchTest, StartupFallsBackThenFails) {
  watch_inbox();
  runtime_->shutdown();
  // The saved folder disappears between the two runs, while the wish to watch stays on file.
  fs::remove_all(inbox_);
  fs::create_directories(home_ / "Documents");
  auto fallback = make_runtime(make_store());
  fallback->startup();
  EXPECT_EQ(fallback->get_status()["watch_folder"], (home_ / "Documents").string());
  EXPECT_EQ(fallback->get_status()["status"], "watching");
  fallback->shutdown();

  // Now the default folder is gone as well, so there is nothing left to fall back on.
  fs::remove_all(home_ / "Documents");
  auto store = make_store();
  auto failing = make_runtime(store);
  // startup() does not throw for a bad folder as start_watching() does. It records the error,
  // clears the wish and returns, so the program can go on.
  failing->startup();
  core::Json status = failing->get_status();
  const std::string message = "Watch folder is not valid: " + (home_ / "Documents").string();
  EXPECT_EQ(status["status"], "error");
  EXPECT_EQ(status["watching_active"], false);
  EXPECT_EQ(status["watching_requested"], false);
  EXPECT_EQ(status["last_error"], message);
  core::Json events = failing->get_events_after(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "error");
  EXPECT_EQ(events[0]["message"], message);
  // Checked through a new store, which knows no more than what is in the preference files.
  EXPECT_FALSE(make_store()->get_watching_requested()) << "the cleared wish is saved";
}

TEST_F(WatchTest, EveryEventWakesTheHubOnceItIsStored) {
  // Each wake records the newest stored event at that moment.
  std::mutex mutex;
  std::vector<long long> woken_at;
  auto subscribe = [&] {
    runtime_->event_hub().subscribe([&] {
      std::lock_guard lock(mutex);
      // Reading the newest number inside the callback shows that the event is already stored when
      // the wake comes: a wake sent too early would record a lower number.
      woken_at.push_back(runtime_->latest_seq());
    });
  };
  subscribe();
  const long long before = watch_inbox();  // a subscriber is woken once, by the first event
  // The start adds two events but the list holds one number, since a subscription ends with its
  // first wake.
  EXPECT_EQ(woken_at, std::vector<long long>{before + 1});
  EXPECT_EQ(runtime_->event_hub().subscriber_count(), 0u);

  // Events of the watch thread wake subscribers too.
  subscribe();
  drop("take.mid");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return woken_at.size() == 2;
  }));
  std::lock_guard lock(mutex);
  // The two events of the start are before + 1 and before + 2, so the watch thread's first is
  // before + 3.
  EXPECT_EQ(woken_at[1], before + 3);
  EXPECT_EQ(runtime_->get_events_after(before + 2)[0]["message"], "Detected new file: take.mid");
}

TEST_F(WatchTest, StopWakesTheRunAtOnce) {
  // With an hour between passes and an hour of stop wait, stopping returns
  // only because the run's pause ends on the stop request.
  WatchTiming timing = fast_timing();
  timing.scan_interval = 3600;
  // The stop wait is just as long, so a pause that ignored the stop request would hang the test
  // instead of being given up on quickly.
  timing.stop_wait = 3600;
  runtime_ = make_runtime(store_, timing);
  watch_inbox();
  EXPECT_EQ(runtime_->stop_watching()["status"], "stopped");
  watch_inbox();
  runtime_->shutdown();
  EXPECT_EQ(runtime_->get_status()["status"], "stopped");
}

TEST_F(WatchTest, RunStuckInAPassIsSetAsideAndCannotTouchTheNextRun) {
  // Moves of the watch thread wait in the output directory lookup until
  // released, then fail; the test's own lookups pass straight through.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
  };
  // Shared with the callback, because the runtime lives on in the fixture after the test body,
  // with its locals, is gone.
  auto gate = std::make_shared<Gate>();
  const auto test_thread = std::this_thread::get_id();
  WatchOptions options;
  options.timing = fast_timing();
  // The restart waits this long for the stuck run before setting it aside.
  options.timing.stop_wait = 0.2;
  options.midi_output_dir = [gate, test_thread, out = output_]() -> fs::path {
    // Starting also looks up the output directory, on the test's own thread; blocking there would
    // hang the test before it could open the gate.
    if (std::this_thread::get_id() == test_thread) return out;
    std::unique_lock lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->released; });
    // Failing after the release keeps the old run from moving the file and gives it an error to
    // report while the next run is active.
    throw std::runtime_error("output directory vanished");
  };
  runtime_ = std::make_unique<WatchFolderRuntime>(store_, options);
  const long long before = watch_inbox();
  drop("stuck.mid");
  {
    std::unique_lock lock(gate->mutex);
    // The restart must come while the run is held in the lookup, so the test waits until it has
    // got there.
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
  }
  // The restart gives up on the stuck run after the stop wait instead of blocking.
  EXPECT_EQ(runtime_->start_watching(std::nullopt, true)["status"], "watching");
  {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
  }
  gate->changed.notify_all();
  // The old run's error still reaches the event list, while the status and last_error below belong
  // to the new run and must not change.
  ASSERT_TRUE(eventually(
      [&] { return has_event(before, "error", "Error watching folder: output directory vanished"); }));
  core::Json status = runtime_->get_status();
  EXPECT_EQ(status["status"], "watching");
  EXPECT_EQ(status["last_error"], nullptr);
  runtime_->shutdown();  // joins the set-aside thread as well
  // The old run failed before it could move the file, and for the new run the file was there at
  // the start and is left alone.
  EXPECT_TRUE(fs::exists(inbox_ / "stuck.mid"));
}

TEST_F(WatchTest, ConflictsAreNeverKnown) {
  EXPECT_EQ(thrown_message([&] { runtime_->resolve_conflict("abc", true); }), "Unknown conflict: abc");
  EXPECT_EQ(thrown_message([&] { runtime_->resolve_conflict("", false); }), "Unknown conflict: ");
}

TEST(ClearAndMove, AcrossFileSystemsAndOntoItself) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system";
  TempDir out;
  // A rename cannot cross file systems, so a source in /dev/shm makes the move copy instead when
  // the temporary directory lies elsewhere. The process id keeps test runs side by side from
  // sharing the name.
  const fs::path source = fs::path("/dev/shm") / ("quavix-watch-" + std::to_string(::getpid()) + ".mid");
  write_file(source, "cross-device");
  write_file(out / "stale.mid", "x");
  auto moved = clear_and_move(source, out.path());
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, fs::canonical(out / fs::path(source).filename()));
  EXPECT_EQ(read_file(*moved), "cross-device");
  EXPECT_FALSE(fs::exists(source));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out.path()))
    left.push_back(entry.path().filename());
  // The stale file is gone and the directory holds the moved file alone, so nothing used during
  // the copy was left beside it.
  EXPECT_EQ(left, std::vector<std::string>{source.filename().string()}) << "no partial file left";

  // A file already in the output directory stays where it is.
  auto again = clear_and_move(*moved, out.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(*again), "cross-device");
  TempDir elsewhere;
  // A missing source gives no path. It must also be noticed before the output directory is
  // cleared, or the file from the earlier move would be lost.
  EXPECT_FALSE(clear_and_move(elsewhere / "missing.mid", out.path()));
  EXPECT_TRUE(fs::exists(*again)) << "a failed move deletes nothing";
}

// A whole two-track file cut after the first track, as a writer that paused
// there leaves it: every chunk so far is complete, the second track is missing.
TEST_F(WatchTest, PausedWriterIsCapturedOnlyWhenWhole) {
  struct Row {
    const char* name;
    bool other_file_system;
  };
  for (const Row& row : {Row{"same file system", false}, Row{"another file system", true}}) {
    SCOPED_TRACE(row.name);
    std::optional<ScopedEnv> tmp;
    // Set before the temporary folder is created, so that the folder lands in /dev/shm. The
    // optional leaves the variable alone in the first row and puts it back at the end of the
    // second.
    if (row.other_file_system) tmp.emplace("TMPDIR", "/dev/shm");
    TempDir folder;
    if (row.other_file_system) {
      struct stat here {};
      struct stat there {};
      // Two paths on one file system have the same device number. /dev/shm may be missing or no
      // separate file system, and the row would then only repeat the first.
      if (::stat(home_.path().c_str(), &here) != 0 || ::stat(folder.path().c_str(), &there) != 0 ||
          here.st_dev == there.st_dev) {
        std::cout << "no second file system; row skipped\n";
        continue;
      }
    }
    // drop() and watch_inbox() go by inbox_, so they follow to the new folder; report_every_file()
    // gives each row a fresh runtime with its own numbering.
    inbox_ = folder.path();
    report_every_file();
    const long long before = watch_inbox();
    const std::string whole = watch_test::smf_tracks({"first track", "second track"});
    // The header takes 14 bytes and the head of the first track 8, so a search from 22 skips the
    // first "MTrk" and finds the second, here at byte 50. The cut falls exactly between the two
    // tracks.
    const fs::path paused = inbox_ / "paused.mid";
    // Two tracks announced, the first one complete; the pause is long past the settle age.
    write_file(paused, whole.substr(0, whole.find("MTrk", 22)));
    age_file(paused, 5.0);
    // A pass that takes a file dropped later has looked at the paused one too.
    drop("marker.mid");
    ASSERT_TRUE(eventually(
        [&] { return has_event(before, "artifact_processed", "Processed output artifact: marker.mid"); }));
    // The file has been quiet long enough to count as settled, so what holds it back is the second
    // track that its header announces.
    EXPECT_FALSE(has_event(before, "artifact_processed", "Processed output artifact: paused.mid"));
    EXPECT_TRUE(fs::exists(paused)) << "taken while its writer paused";

    // Appending the rest completes the file and renews its modification time, so it has to settle
    // once more before it is taken.
    std::ofstream(paused, std::ios::binary | std::ios::app) << whole.substr(whole.find("MTrk", 22));
    ASSERT_TRUE(eventually(
        [&] { return has_event(before, "artifact_processed", "Processed output artifact: paused.mid"); }));
    EXPECT_EQ(read_file(output_ / "paused.mid"), whole);
    EXPECT_FALSE(fs::exists(paused));
    // The folder is deleted at the end of this round, so the run that watches it has to be over
    // first.
    runtime_->shutdown();
  }
}

TEST_F(WatchTest, FilesThatNeverSettleDoNotHoldUpANewExport) {
  // Each file not taken yet used to cost a settle wait of its own, pass after
  // pass: thirty of them would hold the export up a minute.
  WatchTiming timing = fast_timing();
  // One wait of this length for each of the thirty files would come to 60 seconds, three times
  // what the test allows below.
  timing.settle_wait = 2.0;
  timing.accept_spacing = 0;
  runtime_ = make_runtime(store_, timing);
  const long long before = watch_inbox();
  // Time stamps an hour ahead, as a copy from a machine with a fast clock
  // leaves them; their names sort before the export's.
  for (int i = 0; i < 30; ++i) {
    // Starting at 100 gives each number three digits, so the names sort in order from bulk-100 to
    // bulk-129, all before export.mid.
    const fs::path file = inbox_ / ("bulk-" + std::to_string(100 + i) + ".mid");
    write_file(file, smf());
    // A negative age puts the modification time an hour into the future, so these files cannot
    // reach the settle age during the test.
    age_file(file, -3600);
  }
  drop("export.mid");
  ASSERT_TRUE(eventually(
      [&] { return has_event(before, "artifact_processed", "Processed output artifact: export.mid"); },
      std::chrono::seconds(20)));
  // The waiting files are passed over and not taken early: the first of them is still in the
  // inbox.
  EXPECT_TRUE(fs::exists(inbox_ / "bulk-100.mid")) << "taken before its time stamp was past";
}

TEST_F(WatchTest, OutputDirectoryBoundUnderAnotherNameIsThatDirectory) {
  fs::create_directories(output_);
  const fs::path bound = home_ / "bound";
  fs::create_directories(bound);
  // A bind mount shows the same directory under a second path with no link to resolve, so
  // comparing resolved paths would not reveal it. Mounting needs privileges, and without them the
  // test is skipped.
  if (::mount(output_.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path path;
    // Runs before the fixture removes the temporary home, so the clean-up does not reach the
    // output directory through the second path. MNT_DETACH lets the unmount succeed even while the
    // directory is in use.
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{bound};

  EXPECT_EQ(thrown_message([&] { runtime_->update_settings(bound.string(), true, std::nullopt); }),
            "Watch folder cannot use the Ableton/MIDI export directory. Choose a separate input folder.");
  // A file reached through the other name is already in place: nothing is
  // moved or deleted, least of all the file itself.
  write_file(output_ / "take.mid", smf());
  write_file(output_ / "earlier.mid", smf("earlier"));
  // Clearing the output directory first would delete the very file that is to be moved.
  // earlier.mid stays too, which shows that the clearing is left out and not just that one name is
  // spared.
  const std::optional<fs::path> moved = clear_and_move(bound / "take.mid", output_);
  ASSERT_TRUE(moved);
  EXPECT_EQ(read_file(output_ / "take.mid"), smf());
  EXPECT_EQ(read_file(output_ / "earlier.mid"), smf("earlier"));
}

// Lowers the descriptor limit to the descriptors open now and fills every
// free one below it, so that the next open(2) fails; undoes both on the way out.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    int highest = 0;
    // Listing the directory takes a descriptor of its own, which may be the highest one found. It
    // is free again after the loop, and the fillers take it.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit lowered = saved_;
    // The limit is one above the highest number allowed: with 12 as the highest open descriptor it
    // becomes 13. Only the soft limit is lowered, so it can be raised again without privileges.
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Opens until the limit refuses, which also fills the gaps that earlier closes left below it.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      fillers_.push_back(fd);
  }
  ~DescriptorsTaken() {
    // Gives back the fillers and then the saved limit, so the code after the scope can open files
    // again.
    for (int fd : fillers_)
      ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would close the same descriptors a second time, and by then they might belong to
  // something else.
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

TEST_F(WatchTest, StartupWithAFolderThatCannotBeListedStillStarts) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtimes need descriptors of their own, which this test takes";
#endif
  // Leaves the folder and the wish to watch on file, so that startup() below tries to resume.
  watch_inbox();
  runtime_->shutdown();
  auto runtime = make_runtime(make_store());
  {
    // Every descriptor taken: the folder is there but cannot be opened (the
    // one failure of a listing that root meets as well).
    DescriptorsTaken taken;
    // Must return rather than throw although the folder cannot be opened; the checks follow after
    // the scope, when descriptors are free again.
    runtime->startup();
  }
  // The text is the one for a folder that does not exist. The message names the saved folder, so a
  // failed listing does not lead to the default one.
  const std::string message = "Watch folder is not valid: " + inbox_.string();
  core::Json status = runtime->get_status();
  EXPECT_EQ(status["status"], "error");
  EXPECT_EQ(status["watching_active"], false);
  EXPECT_EQ(status["last_error"], message);
  EXPECT_TRUE(has_event_in(*runtime, "error", message));
  // The front end mends it through the running service.
  EXPECT_EQ(runtime->start_watching()["status"], "watching");
  // TearDown looks after runtime_ alone, so the run of this local runtime is ended here.
  runtime->shutdown();
}

TEST_F(WatchTest, CapturesAreRegularFilesWithValidNamesInsideTheOutputDirectory) {
  report_every_file();
  const long long before = watch_inbox();
  // canonical() on the next line needs the directory to exist already.
  fs::create_directories(output_);
  const fs::path output = fs::canonical(output_);
  const fs::path target = home_ / "elsewhere" / "linked.mid";
  struct Row {
    std::string name;
    std::function<void()> drop;
    std::string shown_name, content;
  };
  const std::vector<Row> rows = {
      {"a name that is not UTF-8", [&] { drop("take-\xFF\xFE.mid", smf("odd name")); },
       "take-\xEF\xBF\xBD\xEF\xBF\xBD.mid", smf("odd name")},
      {"a link to a file elsewhere",
       [&] {
         write_file(target, smf("linked"));
         // The age is given to the target; the link itself is created just now and is new.
         age_file(target, 5.0);
         fs::create_symlink(target, inbox_ / "linked.mid");
       },
       "linked.mid", smf("linked")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.drop();
    const std::string message = "Processed output artifact: " + row.shown_name;
    ASSERT_TRUE(eventually([&] { return has_event(before, "artifact_processed", message); }));
    for (const core::Json& event : of_type(runtime_->get_events_after(before), "artifact_processed")) {
      // The list also holds the captures of earlier rows, so the event is picked out by its
      // message.
      if (event["message"] != message) continue;
      const std::string destination = event["destination_path"];
      EXPECT_EQ(destination, (output / row.shown_name).string());
      EXPECT_TRUE(core::decode_utf8(destination).has_value()) << "not valid UTF-8";
      // symlink_status() does not follow links, so a link that was merely moved across would fail
      // here although its target is a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(destination))) << "not a regular file of its own";
      EXPECT_EQ(read_file(destination), row.content);
    }
  }
  EXPECT_EQ(read_file(target), smf("linked")) << "a link's target is left alone";
  // Looks at the link itself: it has left the inbox while its target stays where it was.
  EXPECT_FALSE(fs::exists(fs::symlink_status(inbox_ / "linked.mid")));
  EXPECT_FALSE(fs::exists(inbox_ / "take-\xFF\xFE.mid"));
}

TEST(ClearAndMove, RemovesOnlyFinishedFiles) {
  TempDir root;
  const fs::path out = root / "out";
  write_file(out / "finished.mid", smf("finished"));
  // The two names with a leading dot stand for work in progress, one as a file and one as a
  // folder. Clearing them would take a file away from its writer.
  write_file(out / ".song.mid.transcribing-a1b2c3", "being written");
  write_file(out / ".quavix-partial" / "edit.mid", "being written");
  write_file(out / "keep-dir" / "inner.mid", smf("inner"));
  write_file(root / "elsewhere.mid", smf("link target"));
  fs::create_symlink(root / "elsewhere.mid", out / "link.mid");
  write_file(root / "in" / "take.mid", smf());
  ASSERT_TRUE(clear_and_move(root / "in" / "take.mid", out));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out))
    left.push_back(entry.path().filename());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  // Of what was there before, finished.mid alone is gone: hidden entries, folders and links stay,
  // and take.mid has been added.
  EXPECT_EQ(left, (std::vector<std::string>{".quavix-partial", ".song.mid.transcribing-a1b2c3", "keep-dir",
                                            "link.mid", "take.mid"}));
  EXPECT_EQ(read_file(out / ".quavix-partial" / "edit.mid"), "being written");
  EXPECT_EQ(read_file(out / "keep-dir" / "inner.mid"), smf("inner"));
  EXPECT_EQ(read_file(root / "elsewhere.mid"), smf("link target"));
}

TEST(WholeMidiFile, EveryCutOfAFileIsRefused) {
  TempDir dir;
  const std::string whole = watch_test::smf_tracks({"first", "second"});
  const std::string track = watch_test::track_chunk("t");
  // Eight bytes of chunk head and six of content. The header comes from the two-track file, so
  // with_tracks changes the announced count and nothing else.
  const std::string header = whole.substr(0, 14);
  auto with_tracks = [&](char count) {
    std::string changed = header;
    // Bytes 10 and 11 hold the track count with the high byte first, so for small numbers setting
    // byte 11 is enough.
    changed[11] = count;
    return changed;
  };
  struct Row {
    const char* name;
    std::string content;
    bool whole;
  };
  // Bytes after the last announced track and unknown chunks before a track are accepted. Refused
  // are a header that announces no track, a track with length 0 although its events follow, and a
  // track without its end event.
  std::vector<Row> rows = {
      {"one track", smf(), true},
      {"two tracks", whole, true},
      {"bytes after the last track", whole + "xx", true},
      {"unknown chunk before the track", with_tracks(1) + "XFIH" + watch_test::be32(2) + "ab" + track, true},
      {"no track announced", with_tracks(0), false},
      {"track length not filled in yet", with_tracks(1) + "MTrk" + watch_test::be32(0) + track.substr(8),
       false},
      {"track without its end",
       with_tracks(1) + "MTrk" + watch_test::be32(4) + std::string("\x00\x90\x3C\x64", 4), false},
      {"header shorter than six bytes", "MThd" + watch_test::be32(4) + whole.substr(8), false},
      {"not a MIDI file", "RIFF" + whole.substr(4), false},
      {"empty", "", false},
  };
  // The file has 75 bytes, which gives 74 cuts. The one at 44, just after the first track, leaves
  // complete chunks alone, so it can be told from a whole file only by the announced count of two.
  for (std::size_t cut = 1; cut < whole.size(); ++cut)
    rows.push_back({"cut", whole.substr(0, cut), false});
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(row.content.size()) + " bytes");
    const fs::path file = dir / "file.mid";
    write_file(file, row.content);
    EXPECT_EQ(is_whole_midi_file(file), row.whole);
  }
  // A path that cannot be read as a file gives false and no exception, whether it is missing or a
  // folder.
  EXPECT_FALSE(is_whole_midi_file(dir / "missing.mid"));
  EXPECT_FALSE(is_whole_midi_file(dir.path())) << "a folder";
}

TEST(WatchTimingTest, EnvironmentOverridesEachPause) {
  // One row for each way a value can be given: with spaces, not a number, negative, zero, unset
  // and infinite. The variables are put back when env goes out of scope.
  ScopedEnv env{{"QUAVIX_WATCH_SCAN_INTERVAL", " 0.25 "},
                {"QUAVIX_WATCH_SETTLE_WAIT", "soon"},
                {"QUAVIX_WATCH_SETTLE_AGE", "-1"},
                {"QUAVIX_WATCH_ACCEPT_SPACING", "0"},
                {"QUAVIX_WATCH_ERROR_BACKOFF", std::nullopt},
                {"QUAVIX_WATCH_STOP_WAIT", "inf"}};
  const WatchTiming timing = WatchTiming::from_environment();
  const WatchTiming defaults;
  // 0.25 has an exact binary form, so comparing for equality is sound; the spaces around it are
  // ignored.
  EXPECT_EQ(timing.scan_interval, 0.25);
  EXPECT_EQ(timing.settle_wait, defaults.settle_wait) << "not a number";
  EXPECT_EQ(timing.settle_age, defaults.settle_age) << "negative";
  // Zero is a valid value and not a reason to fall back: it turns the spacing off, as
  // report_every_file() does for the tests above.
  EXPECT_EQ(timing.accept_spacing, 0);
  EXPECT_EQ(timing.error_backoff, defaults.error_backoff);
  EXPECT_EQ(timing.stop_wait, defaults.stop_wait) << "not finite";
}

}  // namespace
}  // namespace watch
