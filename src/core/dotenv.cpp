#include "core/dotenv.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/env.hpp"

namespace core {
namespace detail {

// What identifies one version of the file: a write changes the time or the
// size, a replacement by rename the inode.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  bool operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

// One reading of a dotenv file, or the finding that it is missing.
struct DotenvSnapshot {
  std::string path;
  bool present = false;
  FileStamp stamp;
  std::unordered_map<std::string, std::string> values;
  // The watch generation at which a stat last found the file still this
  // version (0: never); guarded by the watch's mutex.
  mutable std::uint64_t confirmed_at = 0;
};

}  // namespace detail

namespace {

using detail::FileStamp;
using Values = std::unordered_map<std::string, std::string>;

using Snapshot = detail::DotenvSnapshot;

std::string strip_pair(std::string text, char quote) {
  while (!text.empty() && text.front() == quote)
    text.erase(0, 1);
  while (!text.empty() && text.back() == quote)
    text.pop_back();
  return text;
}

std::string remove_all(std::string text, std::string_view needle) {
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle))
    text.erase(at, needle.size());
  return text;
}

Values parse(const std::filesystem::path& path) {
  Values values;
  std::ifstream file(path, std::ios::binary);
  std::string line;
  while (std::getline(file, line)) {
    const std::string trimmed = trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const auto equals = trimmed.find('=');
    if (equals == std::string::npos) continue;
    std::string key = trim(remove_all(trim(trimmed.substr(0, equals)), "export "));
    values.try_emplace(std::move(key), strip_pair(strip_pair(trim(trimmed.substr(equals + 1)), '"'), '\''));
  }
  return values;
}

std::mutex g_mutex;
std::shared_ptr<const Snapshot> g_snapshot;  // guarded by g_mutex
std::shared_ptr<const Snapshot> g_missing;   // the last file found missing; guarded by g_mutex

// The file's stamp now; nothing when it is missing (or no regular file).
std::optional<FileStamp> stamp_now(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

// Returns the values of the file as it is now, reading it only when it changed.
std::shared_ptr<const Snapshot> read_current(const std::filesystem::path& path) {
  const std::optional<FileStamp> found = stamp_now(path);
  if (!found) {
    std::lock_guard lock(g_mutex);
    if (!g_missing || g_missing->path != path.native())
      g_missing = std::make_shared<const Snapshot>(Snapshot{path.native(), false, {}, {}});
    return g_missing;
  }
  const FileStamp& stamp = *found;
  {
    std::lock_guard lock(g_mutex);
    if (g_snapshot && g_snapshot->stamp == stamp && g_snapshot->path == path.native()) return g_snapshot;
  }
  // Stamped before reading: a write during the read leaves a stale stamp, so
  // the next lookup reads again.
  auto fresh = std::make_shared<const Snapshot>(Snapshot{path.native(), true, stamp, parse(path)});
  std::lock_guard lock(g_mutex);
  g_snapshot = fresh;
  return fresh;
}

// Tells whether anything may have changed at one path since a moment, for
// one read of an event queue instead of a stat and its walk of the path:
// inotify watches on every directory from the root down, each for its own
// removal or renaming, the deepest existing one also for the entry of the
// path's next component (created, removed, renamed and, for the file itself,
// written or touched), and the file itself (written through another hard
// link). Each event that concerns the path moves the generation on and the
// watches are set up again on the next question, since the path may lead
// elsewhere now. A relative path, a symbolic link on the way or a kernel that
// refuses the watches leaves it without an answer: the caller stats.
class PathWatch {
 public:
  explicit PathWatch(std::string path) : path_(std::move(path)) {
    // Only a plain absolute path names the directories it passes through.
    const std::filesystem::path given(path_);
    permanent_failure_ = !given.is_absolute() || given.lexically_normal() != given || !given.has_filename() ||
                         given == given.root_path();
  }
  ~PathWatch() { close_queue(); }
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  const std::string& path() const { return path_; }

  // The generation now, after the events queued so far; nothing when the
  // watch cannot tell.
  std::optional<std::uint64_t> generation() {
    if (fd_ < 0 && !permanent_failure_) set_up();
    if (fd_ >= 0) drain();
    if (fd_ < 0 && !permanent_failure_) set_up();  // an event asked for new watches
    if (fd_ < 0 || !usable_) return std::nullopt;
    return generation_;
  }

 private:
  static constexpr std::uint32_t SELF_EVENTS = IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;
  static constexpr std::uint32_t ENTRY_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  static constexpr std::uint32_t CONTENT_EVENTS = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;

  struct Level {
    int wd;
    std::string entry;  // the component watched inside; "" for none
  };

  void close_queue() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    levels_.clear();
    file_wd_ = -1;
    usable_ = false;
  }

  void set_up() {
    ++generation_;  // whatever was confirmed before is confirmed no longer
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      permanent_failure_ = true;
      return;
    }
    const std::filesystem::path file(path_);
    std::vector<std::string> directories{"/"};
    std::vector<std::string> components;
    for (const auto& part : file.relative_path())
      components.push_back(part.string());
    for (std::size_t i = 0; i + 1 < components.size(); ++i)
      directories.push_back((directories.back() == "/" ? "/" : directories.back() + "/") + components[i]);
    usable_ = true;
    for (std::size_t i = 0; i < directories.size(); ++i) {
      // What this directory holds next on the way: a directory, or the file.
      const std::string next = directories[i] + (directories[i] == "/" ? "" : "/") + components[i];
      struct stat info {};
      const bool next_missing = ::lstat(next.c_str(), &info) != 0;
      const bool last = i + 1 == directories.size();
      const bool next_is_link = !next_missing && S_ISLNK(info.st_mode);
      const bool deepest = last || next_missing || next_is_link || !S_ISDIR(info.st_mode);
      std::uint32_t mask = SELF_EVENTS;
      if (deepest) mask |= ENTRY_EVENTS | (last ? CONTENT_EVENTS : 0);
      const int wd = ::inotify_add_watch(fd_, directories[i].c_str(), mask);
      if (wd < 0) {
        close_queue();
        permanent_failure_ = true;  // out of watches, or a directory we may not read
        return;
      }
      levels_.push_back({wd, deepest ? components[i] : ""});
      if (next_is_link) usable_ = false;  // watched for being replaced, but stat follows it
      if (!deepest) continue;
      if (last && !next_missing && S_ISREG(info.st_mode)) {
        file_wd_ = ::inotify_add_watch(fd_, next.c_str(),
                                       CONTENT_EVENTS | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW);
        if (file_wd_ < 0) usable_ = false;
      }
      return;
    }
  }

  // True when `event` (with `name`, "" when it has none) may change what
  // the path leads to.
  bool concerns_path(const inotify_event& event, std::string_view name) const {
    if ((event.mask & IN_Q_OVERFLOW) != 0 || event.wd == file_wd_) return true;
    for (const Level& level : levels_) {
      if (level.wd != event.wd) continue;
      if ((event.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) return true;
      return !level.entry.empty() && name == level.entry;
    }
    return false;
  }

  void drain() {
    alignas(inotify_event) std::array<char, 4096> buffer;
    bool changed = false;
    for (;;) {
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        inotify_event event;
        std::memcpy(&event, buffer.data() + at, sizeof event);
        // The name follows the fixed part, padded with NULs.
        const char* name = buffer.data() + at + sizeof event;
        changed |=
            concerns_path(event, event.len > 0 ? std::string_view(name, ::strnlen(name, event.len)) : "");
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
    if (changed) close_queue();
  }

  std::string path_;
  int fd_ = -1;
  std::vector<Level> levels_;
  int file_wd_ = -1;
  bool usable_ = false;
  bool permanent_failure_ = false;
  std::uint64_t generation_ = 0;  // never goes back, so a confirmation stays tied to its moment
};

std::mutex g_watch_mutex;
std::optional<PathWatch> g_watch;  // the last path a version was checked at; guarded by g_watch_mutex

thread_local DotenvReadScope* t_scope = nullptr;

}  // namespace

// The one door to a scope's reading.
struct DotenvScopeAccess {
  static std::shared_ptr<const Snapshot>& snapshot(DotenvReadScope& scope) { return scope.snapshot_; }
};

DotenvReadScope::DotenvReadScope() : outer_(t_scope) {
  t_scope = this;
}

DotenvReadScope::~DotenvReadScope() {
  t_scope = outer_;
}

namespace {

// Returns the values of the file as it is now, reading it only when it
// changed; within a scope, as the scope first found them (a missing file
// included).
std::shared_ptr<const Snapshot> current(const std::filesystem::path& path) {
  if (t_scope == nullptr) return read_current(path);
  auto& held = DotenvScopeAccess::snapshot(*t_scope);
  if (held && held->path == path.native()) return held;
  held = read_current(path);
  return held;
}

}  // namespace

bool DotenvVersion::current() const {
  std::lock_guard lock(g_watch_mutex);
  if (!g_watch || g_watch->path() != snapshot_->path) g_watch.emplace(snapshot_->path);
  // Read before the stat: an event after this moment moves the generation on.
  const std::optional<std::uint64_t> generation = g_watch->generation();
  if (generation && snapshot_->confirmed_at == *generation) return true;
  const std::optional<FileStamp> now = stamp_now(snapshot_->path);
  const bool same = now ? snapshot_->present && *now == snapshot_->stamp : !snapshot_->present;
  if (same && generation) snapshot_->confirmed_at = *generation;
  return same;
}

std::optional<DotenvVersion> DotenvReadScope::version_read() const {
  if (!snapshot_) return std::nullopt;
  return DotenvVersion(snapshot_);
}

std::string dotenv_value(const std::filesystem::path& path, std::string_view name) {
  const auto snapshot = current(path);
  if (!snapshot->present) return "";
  const auto found = snapshot->values.find(std::string(name));
  return found == snapshot->values.end() ? std::string() : found->second;
}

}  // namespace core
