/*
 * Moves whole inputs and scratch data between files and strings, opening files in binary mode so
 * the bytes stay unchanged. An unreadable input comes back as nullopt, while the temporary file
 * reports failure by throwing. Its constructor reserves a unique name on disk and closes the
 * descriptor; write and read each reopen the file by path, and the destructor removes it.
 */
#include "cli/streams.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace cli {

std::optional<std::string> read_input(const std::string& path, std::istream& in) {
  if (is_standard_stream(path)) return std::string(std::istreambuf_iterator<char>(in), {});
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text(std::istreambuf_iterator<char>(file), {});
  // Reaching the end does not set badbit, so an empty file gives an empty string, not nullopt.
  if (file.bad()) return std::nullopt;
  return text;
}

TemporaryFile::TemporaryFile(std::string_view suffix) {
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
  if (error) throw std::runtime_error("cannot create a temporary file: " + error.message());
  std::string name = (directory / "quavix-").string() + "XXXXXX" + std::string(suffix);
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  // Replaces the six X's in place, hence the writable, null-terminated buffer; the suffix length
  // tells it where they end.
  const int fd = ::mkstemps(buffer.data(), static_cast<int>(suffix.size()));
  if (fd < 0)
    throw std::runtime_error(std::string("cannot create a temporary file: ") + std::strerror(errno));
  ::close(fd);
  path_ = buffer.data();
}

TemporaryFile::~TemporaryFile() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void TemporaryFile::write(std::string_view bytes) const {
  std::ofstream file(path_, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error still reaches the check below.
  file.close();
  if (!file) throw std::runtime_error("cannot write the temporary file " + path_.string());
}

std::string TemporaryFile::read() const {
  std::ifstream file(path_, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(file), {});
  if (!file.is_open() || file.bad())
    throw std::runtime_error("cannot read the temporary file " + path_.string());
  return text;
}

}  // namespace cli
