// Values of a dotenv file ("NAME=value" lines), read once and read again only
// when the file changes. Every settings reader shares the one cache, so a
// request that asks for five keys costs five stat calls, not five reads.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Returns the value of `name` in the dotenv file at `path`, or "" when the
// file or the line is missing. The first line naming the key wins; blanks
// around the name and value, a leading "export " and surrounding quotes are
// dropped, and lines starting with "#" are skipped. The file is read again
// when its modification time, size or identity differ from the last read.
// Safe to call from any thread.
std::string dotenv_value(const std::filesystem::path& path, std::string_view name);

namespace detail {
struct DotenvSnapshot;
}

// One version of a dotenv file as a lookup found it (or found it missing).
class DotenvVersion {
 public:
  // True while the file is still that version, or still missing: a look at
  // the events on its path (inotify) while nothing happened there since a
  // stat found it so, else one stat call. Safe to call from any thread.
  bool current() const;

 private:
  friend class DotenvReadScope;
  explicit DotenvVersion(std::shared_ptr<const detail::DotenvSnapshot> snapshot)
      : snapshot_(std::move(snapshot)) {}
  std::shared_ptr<const detail::DotenvSnapshot> snapshot_;
};

// While one lives on a thread, that thread's lookups in a file share the
// first lookup's reading of it, or its finding that the file is missing: a
// report that reads several settings sees one version of the file, for one
// stat call. Scopes nest; each holds what was read within it.
class DotenvReadScope {
 public:
  DotenvReadScope();
  ~DotenvReadScope();
  DotenvReadScope(const DotenvReadScope&) = delete;
  DotenvReadScope& operator=(const DotenvReadScope&) = delete;

  // The version of the file the lookups within the scope read; nothing when
  // none looked.
  std::optional<DotenvVersion> version_read() const;

 private:
  friend struct DotenvScopeAccess;
  DotenvReadScope* outer_;
  std::shared_ptr<const detail::DotenvSnapshot> snapshot_;
};

}  // namespace core
