// Durable file replacement: content is written to a private file in the
// destination's directory, flushed to disk, and only then given its final
// name, so a reader (or a crash) sees the old file or the new one, never a
// truncated one. `StagedFile` is the first half on its own, for writers that
// name the result themselves (a rename over a file, or an exclusive link that
// never takes a name already in use); `write_file_atomically` is the whole.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core {

namespace fs = std::filesystem;

// A complete, flushed file under a private name ("." + stem + tag + six random
// characters) in one directory. It is removed on destruction unless it was
// given its final name. Failures throw std::filesystem::filesystem_error
// whose text is "cannot <step> <subject>".
class StagedFile {
 public:
  // Writes `content` into a new private file in `directory` and flushes it.
  // `mode`: the permission bits; nothing keeps what open(2) gives 0666 under
  // the process umask. `subject` names the content in error texts.
  static StagedFile write(const fs::path& directory, std::string_view stem, std::string_view tag,
                          std::string_view content, std::optional<mode_t> mode = std::nullopt,
                          std::string_view subject = "file");

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const fs::path& path() const { return path_; }

  // Renames the file over `destination` (which must be in the same
  // directory) and flushes the directory so that the rename survives a crash.
  void replace(const fs::path& destination);

  // Gives the file the name `destination` only when no entry has that name
  // (link(2) refuses existing names, whatever a racing writer does). Returns
  // false, keeping the file staged, when the name is taken.
  bool link_exclusive(const fs::path& destination);

 private:
  StagedFile(fs::path path, std::string subject) : path_(std::move(path)), subject_(std::move(subject)) {}
  void discard() noexcept;

  fs::path path_;
  std::string subject_;
};

struct AtomicWriteOptions {
  // Permission bits of a file that does not exist yet; nothing: 0666 under
  // the process umask.
  std::optional<mode_t> new_file_mode;
  // Whether a replaced file keeps its permission bits.
  bool keep_existing_mode = true;
  // Names the content in error texts ("cannot write preferences").
  std::string_view subject = "file";
  // Whether a destination that is a symbolic link is replaced where it
  // really lives (settings kept as links by dotfile managers). Outputs say
  // false: the link itself is then replaced by the new file (rename(2) never
  // follows the final name), so nothing outside the folder is written.
  bool follow_links = true;
};

// Replaces `path` with `content` through a StagedFile tagged ".tmp-". A
// destination that is a symbolic link is replaced where it really lives, so
// the link survives, unless options.follow_links is false (then the link is
// replaced). Throws std::filesystem::filesystem_error.
void write_file_atomically(const fs::path& path, std::string_view content,
                           const AtomicWriteOptions& options = {});

// Removes private files that write_file_atomically left beside `path` when
// the process died between writing and renaming: regular files named like
// its temporaries, owned by this user and unmodified for `min_age`. Returns
// how many were removed; never throws.
int remove_stale_temporaries(const fs::path& path, std::chrono::seconds min_age);

}  // namespace core
