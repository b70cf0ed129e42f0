// Loaded into a server under test (LD_PRELOAD): appends the bytes of every
// sendmsg, send and sendto call to the file named by QUAVIX_SEND_LOG, each
// call as one record ("<size>\n" then the bytes), so a test can see how the
// server grouped what it sent.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Appends `bytes` as one record to the log, if one is named.
void record_send(const std::string& bytes) {
  static const char* path = std::getenv("QUAVIX_SEND_LOG");
  if (path == nullptr) return;
  const std::string record = std::to_string(bytes.size()) + "\n" + bytes;
  const int log = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(log, record.data(), record.size());
    ::close(log);
  }
}

template <typename Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  static const auto real = next_definition<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  const ssize_t sent = real(fd, message, flags);
  if (sent <= 0) return sent;
  std::string bytes;
  std::size_t left = static_cast<std::size_t>(sent);
  for (std::size_t i = 0; i < message->msg_iovlen && left > 0; ++i) {
    const std::size_t take = std::min(left, message->msg_iov[i].iov_len);
    bytes.append(static_cast<const char*>(message->msg_iov[i].iov_base), take);
    left -= take;
  }
  record_send(bytes);
  return sent;
}

// A write of one buffer goes by send (or sendto) instead.
extern "C" ssize_t sendto(int fd, const void* data, size_t size, int flags, const sockaddr* to,
                          socklen_t to_size) {
  static const auto real =
      next_definition<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  const ssize_t sent = real(fd, data, size, flags, to, to_size);
  if (sent > 0) record_send(std::string(static_cast<const char*>(data), static_cast<std::size_t>(sent)));
  return sent;
}

extern "C" ssize_t send(int fd, const void* data, size_t size, int flags) {
  return sendto(fd, data, size, flags, nullptr, 0);
}
