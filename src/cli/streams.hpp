// "-" as a file name: reading a whole input from a file or standard input,
// and a temporary file for code that reads or writes only by path.
#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// Returns true for "-", the name of the standard stream.
inline bool is_standard_stream(std::string_view path) {
  return path == "-";
}

// Returns the whole content of the file at `path`, or of `in` when `path` is
// "-"; nothing when the file cannot be read.
std::optional<std::string> read_input(const std::string& path, std::istream& in);

// An empty file in the temporary directory whose name ends in `suffix`
// (which code that checks extensions may need), removed with the object.
class TemporaryFile {
 public:
  // Throws std::runtime_error "cannot create a temporary file: {reason}".
  explicit TemporaryFile(std::string_view suffix);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Replaces the content; throws std::runtime_error when it cannot.
  void write(std::string_view bytes) const;
  // Returns the content; throws std::runtime_error when it cannot.
  std::string read() const;

 private:
  std::filesystem::path path_;
};

}  // namespace cli
