#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

namespace core {
namespace {

// The characters mkstemp(3) uses, so that names look the same as before.
constexpr std::string_view NAME_CHARACTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The cleanup matches names by this length and REPLACE_TAG; after a change to either, older
// leftovers are no longer recognised.
constexpr std::size_t RANDOM_LENGTH = 6;
constexpr std::string_view REPLACE_TAG = ".tmp-";

// The error number comes in as an argument, so building the text cannot disturb errno first.
[[noreturn]] void fail(std::string_view step, std::string_view subject, const fs::path& path, int code) {
  std::string what = "cannot ";
  what.append(step).append(" ").append(subject);
  throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

std::string random_suffix() {
  // One engine per thread needs no lock. Uniqueness does not rest on it, since the exclusive open
  // detects a clash.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, NAME_CHARACTERS.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < RANDOM_LENGTH; ++i)
    out += NAME_CHARACTERS[pick(engine)];
  return out;
}

fs::path directory_of(const fs::path& path) {
  // A bare name such as "prefs.json" has no parent, and an empty path could not be opened as a
  // directory.
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Makes a finished rename or link durable; a directory that cannot be
// opened or flushed (some file systems refuse) costs durability, not data.
void flush_directory(const fs::path& directory) noexcept {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A file kept as a link (dotfile managers do this) is replaced where it
// really lives, so the link itself survives.
fs::path resolve_destination(const fs::path& link_or_file) {
  std::error_code error;
  if (!fs::is_symlink(link_or_file, error)) return link_or_file;
  const fs::path target = fs::weakly_canonical(link_or_file, error);
  return error ? link_or_file : target;
}

// Makes `folder` (a partial folder) when missing and checks that it is a
// directory of this user's, never a link to somewhere else. False with errno
// set when it cannot be used.
bool make_partial_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    errno = S_ISDIR(info.st_mode) ? EPERM : ENOTDIR;
    return false;
  }
  return true;
}

std::string temporary_prefix(const fs::path& destination) {
  return "." + destination.filename().string() + std::string(REPLACE_TAG);
}

}  // namespace

StagedFile StagedFile::write(const fs::path& directory, std::string_view stem, std::string_view tag,
                             std::string_view content, std::optional<mode_t> mode, std::string_view subject,
                             Staging staging) {
  const std::string prefix = "." + std::string(stem) + std::string(tag);
  const fs::path folder = staging == Staging::partial_folder ? directory / PARTIAL_FOLDER_NAME : directory;
  int fd = -1;
  fs::path path;
  for (int attempt = 0; fd < 0; ++attempt) {
    // The partial folder goes when its last staged file does, so it may
    // vanish between making it and creating a file in it: then try again.
    if (staging == Staging::partial_folder && !make_partial_folder(folder)) {
      if (errno != ENOENT || attempt == 100) fail("create temporary", "file", folder, errno);
      continue;
    }
    path = folder / (prefix + random_suffix());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const bool retry = errno == EEXIST || (errno == ENOENT && staging == Staging::partial_folder);
    if (fd < 0 && (!retry || attempt == 100)) fail("create temporary", "file", path, errno);
  }
  StagedFile staged(path, std::string(subject), staging == Staging::partial_folder ? folder : fs::path());
  const auto fail_open = [&](std::string_view step) {
    const int code = errno;
    ::close(fd);
    fail(step, staged.subject_, staged.path_, code);
  };
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_open("write");
    }
    written += static_cast<std::size_t>(n);
  }
  if (mode && ::fchmod(fd, *mode) != 0) fail_open("write");
  if (::fsync(fd) != 0) fail_open("flush");
  if (::close(fd) != 0) fail("close", staged.subject_, staged.path_, errno);
  return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      subject_(std::move(other.subject_)),
      partial_folder_(std::exchange(other.partial_folder_, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, {});
    subject_ = std::move(other.subject_);
    partial_folder_ = std::exchange(other.partial_folder_, {});
  }
  return *this;
}

StagedFile::~StagedFile() {
  discard();
}

void StagedFile::discard() noexcept {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
  release_partial_folder();
}

// Removes the partial folder when this was its last file; a folder that
// still holds another writer's file stays (rmdir(2) refuses it).
void StagedFile::release_partial_folder() noexcept {
  if (partial_folder_.empty()) return;
  ::rmdir(partial_folder_.c_str());
  partial_folder_.clear();
}

void StagedFile::replace(const fs::path& destination) {
  if (::rename(path_.c_str(), destination.c_str()) != 0) fail("replace", subject_, destination, errno);
  path_.clear();
  release_partial_folder();
  flush_directory(directory_of(destination));
}

bool StagedFile::link_exclusive(const fs::path& destination) {
  if (::link(path_.c_str(), destination.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail("write", subject_, destination, errno);
  }
  // Both names now refer to the same file; removing the private one leaves the content under the
  // final name.
  discard();
  flush_directory(directory_of(destination));
  return true;
}

void write_file_atomically(const fs::path& link_or_file, std::string_view content,
                           const AtomicWriteOptions& options) {
  const fs::path path = options.follow_links ? resolve_destination(link_or_file) : link_or_file;
  std::optional<mode_t> mode = options.new_file_mode;
  struct stat old_info {};
  // lstat: a link's target never lends its bits to a file that replaces the link.
  if (options.keep_existing_mode && ::lstat(path.c_str(), &old_info) == 0 && S_ISREG(old_info.st_mode))
    mode = old_info.st_mode & 07777;
  StagedFile staged = StagedFile::write(directory_of(path), path.filename().string(), REPLACE_TAG, content,
                                        mode, options.subject, options.staging);
  staged.replace(path);
}

int remove_stale_temporaries(const fs::path& link_or_file, std::chrono::seconds min_age) {
  const fs::path path = resolve_destination(link_or_file);
  const std::string prefix = temporary_prefix(path);
  const auto cutoff = std::chrono::system_clock::now() - min_age;
  const uid_t me = ::geteuid();
  const fs::path partial_folder = directory_of(path) / PARTIAL_FOLDER_NAME;
  int removed = 0;
  for (const fs::path& folder : {directory_of(path), partial_folder}) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.size() != prefix.size() + RANDOM_LENGTH || name.compare(0, prefix.size(), prefix) != 0)
        continue;
      if (name.find_first_not_of(NAME_CHARACTERS, prefix.size()) != std::string::npos) continue;
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != me) continue;
      if (std::chrono::system_clock::from_time_t(info.st_mtime) > cutoff) continue;
      if (::unlink(it->path().c_str()) == 0) ++removed;
    }
  }
  ::rmdir(partial_folder.c_str());  // only when nothing else is staged there
  return removed;
}

}  // namespace core
