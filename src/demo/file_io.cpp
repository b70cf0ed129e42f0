#include "demo/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <stdexcept>
#include <streambuf>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/unique_fd.hpp"

namespace demo::detail {

namespace fs = std::filesystem;

namespace {

// Opens a regular file of at most `max_bytes` for reading and tells its size;
// an invalid descriptor (with the reason in `error`) when it cannot.
core::UniqueFd open_regular(const fs::path& path, std::string& error, std::uintmax_t max_bytes,
                            std::uintmax_t& size) {
  // Non-blocking, so a FIFO without a writer is refused below instead of
  // holding the caller in open().
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    error = fmt::format("cannot open {}: {}", path.string(), std::strerror(errno));
    return fd;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    error = fmt::format("cannot read {}: {}", path.string(), std::strerror(errno));
    return {};
  }
  if (!S_ISREG(info.st_mode)) {
    error = fmt::format("{} is not a regular file", path.string());
    return {};
  }
  size = static_cast<std::uintmax_t>(info.st_size);
  if (size > max_bytes) {
    error = fmt::format("{} holds {} bytes, more than the {} bytes allowed", path.string(), size, max_bytes);
    return {};
  }
  return fd;
}

// A stream buffer over the first `size` bytes of an open file, read a piece
// at a time; a read error ends the stream early and is kept.
class FileSpanBuffer : public std::streambuf {
 public:
  FileSpanBuffer(int fd, std::uintmax_t size) : fd_(fd), remaining_(size) {}
  int read_errno() const { return read_errno_; }

 protected:
  int_type underflow() override {
    while (remaining_ > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uintmax_t>(sizeof buffer_, remaining_));
      const ssize_t got = ::pread(fd_, buffer_, want, static_cast<off_t>(offset_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        read_errno_ = got < 0 ? errno : 0;
        break;
      }
      offset_ += static_cast<std::uintmax_t>(got);
      remaining_ -= static_cast<std::uintmax_t>(got);
      setg(buffer_, buffer_, buffer_ + got);
      return traits_type::to_int_type(buffer_[0]);
    }
    return traits_type::eof();
  }

 private:
  int fd_;
  std::uintmax_t remaining_;
  std::uintmax_t offset_ = 0;
  int read_errno_ = 0;
  char buffer_[65536];
};

struct TooDeep {};

}  // namespace

std::optional<std::string> read_file(const fs::path& path, std::string& error, std::uintmax_t max_bytes) {
  std::uintmax_t size = 0;
  const core::UniqueFd fd = open_regular(path, error, max_bytes, size);
  if (!fd.valid()) return std::nullopt;
  // One byte beyond the size, so the end shows without growing the buffer;
  // a file that grows meanwhile is read on only up to the bound.
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (filled > max_bytes) {
        error = fmt::format("{} grew past the {} bytes allowed", path.string(), max_bytes);
        return std::nullopt;
      }
      bytes.resize(static_cast<std::size_t>(std::min<std::uintmax_t>(filled * 2, max_bytes) + 1));
    }
    const ssize_t got =
        ::pread(fd.get(), bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = fmt::format("cannot read {}: {}", path.string(), std::strerror(errno));
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

std::optional<core::Json> read_json_file(const fs::path& path, std::string& error, std::uintmax_t max_bytes,
                                         const core::Json::parser_callback_t& on_event) {
  std::uintmax_t size = 0;
  const core::UniqueFd fd = open_regular(path, error, max_bytes, size);
  if (!fd.valid()) return std::nullopt;
  FileSpanBuffer buffer(fd.get(), size);
  std::istream stream(&buffer);
  // Called at each event; `depth` counts the levels around it.
  const auto within_depth = [&on_event](int depth, core::Json::parse_event_t event, core::Json& parsed) {
    const bool opens =
        event == core::Json::parse_event_t::object_start || event == core::Json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= core::MAX_JSON_DEPTH) throw TooDeep{};
    return on_event ? on_event(depth, event, parsed) : true;
  };
  try {
    core::Json document = core::Json::parse(stream, within_depth, /*allow_exceptions=*/false);
    if (buffer.read_errno() != 0) {
      error = fmt::format("cannot read {}: {}", path.string(), std::strerror(buffer.read_errno()));
      return std::nullopt;
    }
    if (!document.is_discarded()) return document;
  } catch (const TooDeep&) {
  }
  error = fmt::format("{} is not valid JSON", path.string());
  return std::nullopt;
}

std::string decoded_midi(const std::string& b64) {
  auto bytes = core::strict_base64_decode(b64);
  if (!bytes) throw std::runtime_error("cached MIDI is not valid Base64");
  return std::move(*bytes);
}

void write_midi(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  core::write_file_atomically(path, bytes,
                              {.new_file_mode = std::nullopt,
                               .keep_existing_mode = true,
                               .subject = "MIDI output",
                               .staging = core::Staging::partial_folder});
}

}  // namespace demo::detail
