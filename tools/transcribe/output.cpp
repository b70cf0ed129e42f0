#include "output.hpp"

#include <cerrno>
#include <cstdlib>

#include "core/json.hpp"

namespace transcribe {

std::mutex output_lock;

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string line_text(const Fields& fields) {
  core::Json object = core::Json::object();
  for (const auto& [name, value] : fields)
    object[name] = value;
  // compact_json replaces invalid UTF-8 instead of throwing, so this cannot fail.
  return core::compact_json(object);
}

void write_line(const Fields& fields, int fd) {
  const std::string text = line_text(fields);
  std::lock_guard lock(output_lock);
  // Written straight to the descriptor: no stdio buffer can hold a line back.
  if (!write_all(fd, text.data(), text.size()) || !write_all(fd, "\n", 1)) std::_Exit(1);
}

int exit_status_for(const Fields& fields) {
  return fields.count("error") != 0 ? 1 : 0;
}

void emit(const Fields& fields, int fd, const ExitFunction& exit_fn) {
  write_line(fields, fd);
  const int status = exit_status_for(fields);
  if (exit_fn) exit_fn(status);
  // Other threads (the stdin reader, the recogniser) may still be running:
  // end without running destructors under them.
  std::_Exit(status);
}

}  // namespace transcribe
