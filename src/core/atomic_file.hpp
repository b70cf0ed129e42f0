// Durable file replacement: content is written to a private file on the
// destination's file system, flushed to disk, and only then given its final
// name, so a reader (or a crash) sees the old file or the new one, never a
// truncated one. `StagedFile` is the first half on its own, for writers that
// name the result themselves (a rename over a file, or an exclusive link that
// never takes a name already in use); `write_file_atomically` is the whole.
// Outputs are staged out of sight, in a hidden folder of their directory, so
// that whoever lists or clears that directory never meets a file still being
// written; settings files, which nobody else lists, are staged beside
// themselves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core {

namespace fs = std::filesystem;

// The hidden folder of a destination directory that holds the files being
// written into it. It exists only while a write is in flight (or after a
// crash, until remove_stale_temporaries runs), is private to this user, and
// lies on the directory's own file system, so the final rename stays atomic.
inline constexpr std::string_view PARTIAL_FOLDER_NAME = ".quavix-partial";

// Where a staged file is written before it is given its final name.
enum class Staging {
  // As a hidden file beside the destination: settings files.
  beside,
  // In the destination directory's PARTIAL_FOLDER_NAME: output folders that
  // other programs (a watch folder's clear step, a DAW's browser) list.
  partial_folder,
};

// A complete, flushed file under a private name ("." + stem + tag + six random
// characters) staged for one directory. It is removed on destruction unless
// it was given its final name. Failures throw std::filesystem::filesystem_error
// whose text is "cannot <step> <subject>".
class StagedFile {
 public:
  // Writes `content` into a new private file staged for `directory` (in its
  // partial folder unless `staging` says beside) and flushes it. `mode`: the
  // permission bits; nothing keeps what open(2) gives 0666 under the process
  // umask. `subject` names the content in error texts.
  static StagedFile write(const fs::path& directory, std::string_view stem, std::string_view tag,
                          std::string_view content, std::optional<mode_t> mode = std::nullopt,
                          std::string_view subject = "file", Staging staging = Staging::partial_folder);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const fs::path& path() const { return path_; }

  // Renames the file over `destination` (in the directory it was staged
  // for) and flushes that directory so that the rename survives a crash.
  void replace(const fs::path& destination);

  // Gives the file the name `destination` only when no entry has that name
  // (link(2) refuses existing names, whatever a racing writer does). Returns
  // false, keeping the file staged, when the name is taken.
  bool link_exclusive(const fs::path& destination);

 private:
  StagedFile(fs::path path, std::string subject, fs::path partial_folder)
      : path_(std::move(path)), subject_(std::move(subject)), partial_folder_(std::move(partial_folder)) {}
  void discard() noexcept;
  void release_partial_folder() noexcept;

  fs::path path_;
  std::string subject_;
  fs::path partial_folder_;  // empty when staged beside the destination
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
  // Where the new content is staged: outputs say Staging::partial_folder.
  Staging staging = Staging::beside;
};

// Replaces `path` with `content` through a StagedFile tagged ".tmp-". A
// destination that is a symbolic link is replaced where it really lives, so
// the link survives, unless options.follow_links is false (then the link is
// replaced). Throws std::filesystem::filesystem_error.
void write_file_atomically(const fs::path& path, std::string_view content,
                           const AtomicWriteOptions& options = {});

// Removes private files that write_file_atomically left for `path` (beside
// it or in its directory's partial folder) when the process died between
// writing and renaming: regular files named like its temporaries, owned by
// this user and unmodified for `min_age`. Returns how many were removed;
// never throws.
int remove_stale_temporaries(const fs::path& path, std::chrono::seconds min_age);

}  // namespace core
