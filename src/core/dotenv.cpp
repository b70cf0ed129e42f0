#include "core/dotenv.hpp"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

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
  const std::optional<FileStamp> now = stamp_now(snapshot_->path);
  return now ? snapshot_->present && *now == snapshot_->stamp : !snapshot_->present;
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
