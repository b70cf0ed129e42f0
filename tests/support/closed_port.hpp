// A loopback address where nothing listens, for tests of refused connections:
// the port is one the system just handed out and that was closed again, so no
// test depends on some well-known port being closed on the machine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace testing_support {

// Returns "http://127.0.0.1:PORT" for a port that was just bound and closed.
inline std::string closed_port_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot create a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  ::close(fd);  // bound but never listening, and now released: connections are refused
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

}  // namespace testing_support
