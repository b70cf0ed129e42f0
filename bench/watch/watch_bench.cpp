// The watch runtime with its real timings over real files: how long a whole
// capture of a writer that pauses mid-export takes (and whether it is whole),
// and how long a new export waits in a folder that 20 future-dated files or a
// 100-file bulk copy keep busy. Usage: bench_watch [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "hotkeys/desktop_test_support.hpp"
#include "watch/smf_fixture.hpp"
#include "watch/watch_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using desktop_test::age_file;
using desktop_test::read_file;
using desktop_test::ScopedEnv;
using desktop_test::TempDir;
using desktop_test::write_file;

struct Bench {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  fs::path inbox;
  fs::path output = home / "out";
  std::shared_ptr<prefs::HotkeySettingsStore> store = std::make_shared<prefs::HotkeySettingsStore>(
      prefs::StoreOptions{home / ".orvane_app_prefs", home / ".corvel_prefs", "other"});
  std::unique_ptr<watch::WatchFolderRuntime> runtime;
  long long before = 0;

  explicit Bench(fs::path folder) : inbox(std::move(folder)) {
    fs::create_directories(inbox);
    watch::WatchOptions options;
    options.midi_output_dir = [out = output] { return out; };
    runtime = std::make_unique<watch::WatchFolderRuntime>(store, options);
    store->update_watch_preferences(inbox.string(), std::nullopt);
    before = runtime->latest_seq();
    runtime->start_watching(watch::OutputFormat::midi);
  }
  ~Bench() { runtime->shutdown(); }

  // Waits for the capture of `name`; returns the seconds from `since`, or -1 after a minute.
  double captured(const std::string& name, Clock::time_point since) {
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    while (Clock::now() < deadline) {
      for (const auto& event : runtime->get_events_after(before)) {
        if (event["type"] == "artifact_processed" &&
            event["message"] == "Processed output artifact: " + name) {
          return std::chrono::duration<double>(Clock::now() - since).count();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // Drops a whole, settled export (renamed in, as a DAW that writes aside does).
  Clock::time_point drop_export() {
    const fs::path aside = inbox.parent_path() / ".export.mid";
    write_file(aside, watch_test::smf("export"));
    age_file(aside, 5.0);
    const auto at = Clock::now();
    fs::rename(aside, inbox / "export.mid");
    return at;
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// A two-track export written up to its second track, a 3 s pause, then the rest.
void paused_writer(const char* label, const std::optional<std::string>& tmpdir, int runs) {
  std::vector<double> after_end;
  int whole = 0;
  for (int run = 0; run < runs; ++run) {
    std::optional<ScopedEnv> tmp;
    if (tmpdir) tmp.emplace("TMPDIR", *tmpdir);
    TempDir folder;
    Bench bench(folder.path());
    const std::string content = watch_test::smf_tracks({"first track", "second track"});
    const std::size_t cut = content.find("MTrk", 22);
    const fs::path file = folder / "paused.mid";
    write_file(file, content.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::ofstream(file, std::ios::binary | std::ios::app) << content.substr(cut);
    const double seconds = bench.captured("paused.mid", Clock::now());
    after_end.push_back(seconds);
    whole += read_file(bench.output / "paused.mid") == content;
  }
  std::printf("paused writer (%s): whole %d of %d, captured %.2f s (median) after its last byte\n", label,
              whole, runs, median(after_end));
}

void busy_folder(const char* label, int files, bool future_dated, int runs) {
  std::vector<double> delays;
  for (int run = 0; run < runs; ++run) {
    TempDir folder;
    Bench bench(folder.path());
    for (int i = 0; i < files; ++i) {
      const fs::path file = folder / ("bulk-" + std::to_string(1000 + i) + ".mid");
      write_file(file, watch_test::smf("bulk " + std::to_string(i)));
      // A copy that keeps time stamps (cp -a), or one from a clock an hour ahead.
      age_file(file, future_dated ? -3600.0 : 3600.0);
    }
    delays.push_back(bench.captured("export.mid", bench.drop_export()));
  }
  std::printf("%s: a new export captured %.2f s (median of %d) after it appeared\n", label, median(delays),
              runs);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  {
    TempDir quiet;
    Bench bench(quiet.path());
    std::printf("quiet folder: a new export captured %.2f s after it appeared\n",
                bench.captured("export.mid", bench.drop_export()));
  }
  paused_writer("same file system", std::nullopt, runs);
  paused_writer("watch folder on /dev/shm", "/dev/shm", runs);
  busy_folder("20 future-dated files", 20, true, runs);
  busy_folder("100-file bulk copy", 100, false, runs);
  return 0;
}
