// Loaded into a server under test (LD_PRELOAD): appends the bytes of every
// sendmsg call to the file named by QUAVIX_SEND_LOG, each call as one record
// ("<size>\n" then the bytes), so a test can see how the server grouped what
// it sent.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  using Sendmsg = ssize_t (*)(int, const msghdr*, int);
  static const auto real = reinterpret_cast<Sendmsg>(dlsym(RTLD_NEXT, "sendmsg"));
  const ssize_t sent = real(fd, message, flags);
  static const char* path = std::getenv("QUAVIX_SEND_LOG");
  if (sent <= 0 || path == nullptr) return sent;
  std::string record;
  std::size_t left = static_cast<std::size_t>(sent);
  for (std::size_t i = 0; i < message->msg_iovlen && left > 0; ++i) {
    const std::size_t take = std::min(left, message->msg_iov[i].iov_len);
    record.append(static_cast<const char*>(message->msg_iov[i].iov_base), take);
    left -= take;
  }
  record = std::to_string(record.size()) + "\n" + record;
  const int log = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(log, record.data(), record.size());
    ::close(log);
  }
  return sent;
}
