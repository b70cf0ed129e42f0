#include "demo/file_io.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"

namespace demo::detail {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = fmt::format("cannot open {}: {}", path.string(), std::strerror(errno));
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) {
    error = fmt::format("cannot read {}", path.string());
    return std::nullopt;
  }
  return std::move(out).str();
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
