/*
 * Sends HTTP requests over a blocking socket and parses the replies, with job helpers built on
 * top. Received bytes collect in buffer_, from which the line, header and body readers cut what
 * they need, so surplus bytes stay for the next read. A caller either uses request for a whole
 * exchange or begin followed by streaming reads; begin sets chunked_ and clears decoded_, which
 * read_sse_frame depends on. Timeouts apply to each wait for bytes, not to a whole response.
 * follow_job uses the streaming path, post_job the one-shot path.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "core/env.hpp"

namespace testing_support {

// Parses the body anew on each call and puts the offending text in the exception, so a failed test
// shows what the server sent.
core::Json HttpResponse::json() const {
  auto parsed = core::parse_json(body);
  if (!parsed) throw std::runtime_error("response body is not JSON: " + body);
  return *parsed;
}

// Lower-cases the name to match the keys stored by read_head. A missing header and an empty one
// both give "".
std::string HttpResponse::header(const std::string& name) const {
  auto it = headers.find(core::lower(name));
  return it == headers.end() ? std::string() : it->second;
}

HttpConnection::HttpConnection(int port, std::string host) : host_(std::move(host)) {
  // Close-on-exec keeps this socket out of programs the test starts, which could otherwise hold
  // the connection open after close().
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // The destructor does not run when a constructor throws, so the descriptor has to be released
    // here.
    fd_ = -1;
    throw std::runtime_error("connect failed to port " + std::to_string(port));
  }
  // Turns off Nagle's algorithm, so small writes are not held back waiting for earlier ones to be
  // acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConnection::~HttpConnection() {
  close();
}

void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless: the destructor calls this again, and by then the old number may
  // belong to another descriptor.
  fd_ = -1;
}

void HttpConnection::send_raw(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

// Appends at most one read to buffer_. False covers timeout, end of stream and error alike, so
// callers that need more bytes treat all three as a cut-off.
bool HttpConnection::fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char chunk[8192];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Hands out buffered bytes first, since read_head may have read past the headers. The bytes are
// raw, with any chunk framing still in them. Nothing means timeout, while "" means the stream
// ended or failed.
std::optional<std::string> HttpConnection::read_some(std::chrono::milliseconds timeout) {
  if (!buffer_.empty()) return std::exchange(buffer_, {});
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char chunk[8192];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return std::string();
  return std::string(chunk, static_cast<std::size_t>(n));
}

bool HttpConnection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Data that arrives before the close is discarded, and each round waits only for the time that
    // remains.
    auto data = read_some(left);
    if (!data) return false;
    if (data->empty()) return true;
  }
  return false;
}

std::string HttpConnection::read_line(std::chrono::milliseconds timeout) {
  std::size_t pos;
  while ((pos = buffer_.find("\r\n")) == std::string::npos) {
    if (!fill(timeout)) throw std::runtime_error("connection ended before a full line");
  }
  std::string line = buffer_.substr(0, pos);
  buffer_.erase(0, pos + 2);
  return line;
}

// Stops at the empty line and leaves the start of the body in buffer_. When a header name repeats,
// the last value wins.
HttpResponse HttpConnection::read_head(std::chrono::milliseconds timeout) {
  HttpResponse response;
  std::string status_line = read_line(timeout);
  // The code sits at a fixed place: in "HTTP/1.1 200 OK", the three characters from index 9 are
  // "200".
  response.status = std::stoi(status_line.substr(9, 3));
  while (true) {
    std::string line = read_line(timeout);
    if (line.empty()) break;
    auto colon = line.find(':');
    response.headers[core::lower(line.substr(0, colon))] = core::trim(line.substr(colon + 1));
  }
  return response;
}

HttpResponse HttpConnection::begin(const std::string& method, const std::string& target,
                                   const std::map<std::string, std::string>& headers) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
  for (const auto& [name, value] : headers)
    request += name + ": " + value + "\r\n";
  request += "\r\n";
  send_raw(request);
  HttpResponse response = read_head(std::chrono::seconds(10));
  chunked_ = core::lower(response.header("transfer-encoding")) == "chunked";
  decoded_.clear();
  return response;
}

// Returns the data of one chunk, or whatever has arrived when the body is not chunked. Empty means
// the body ended or, without chunking, that nothing came in time.
std::string HttpConnection::body_chunk(std::chrono::milliseconds timeout) {
  if (!chunked_) {
    if (buffer_.empty() && !fill(timeout)) return {};
    return std::exchange(buffer_, {});
  }
  std::string size_line = read_line(timeout);
  std::size_t size = std::stoul(size_line, nullptr, 16);
  // The two extra bytes are the CRLF after the data: for "5\r\nhello\r\n" the size is 5, and 7
  // bytes are awaited and erased.
  while (buffer_.size() < size + 2) {
    if (!fill(timeout)) throw std::runtime_error("chunk cut short");
  }
  std::string data = buffer_.substr(0, size);
  buffer_.erase(0, size + 2);
  if (size == 0) chunked_ = false;  // final chunk
  return data;
}

// Frames need not line up with chunks, so decoded text gathers in decoded_ until a blank line
// completes a frame; one chunk may also hold several, which later calls return without reading.
std::optional<std::string> HttpConnection::read_sse_frame(std::chrono::milliseconds timeout) {
  std::size_t end;
  while ((end = decoded_.find("\n\n")) == std::string::npos) {
    bool was_chunked = chunked_;
    std::string more;
    try {
      more = body_chunk(timeout);
    } catch (const std::exception&) {
      // A stream that breaks off or stalls ends the frames just as a normal end does.
      return std::nullopt;
    }
    if (more.empty()) return std::nullopt;
    decoded_ += more;
    if (!was_chunked && more.empty()) return std::nullopt;
  }
  std::string frame = decoded_.substr(0, end + 2);
  decoded_.erase(0, end + 2);
  if (frame.rfind("data: ", 0) != 0) throw std::runtime_error("not a data frame: " + frame);
  // Drops the 6 characters of "data: " and the 2 newlines: "data: {}\n\n" has 10, so 2 are kept
  // from index 6.
  return frame.substr(6, frame.size() - 8);
}

HttpResponse HttpConnection::request(const std::string& method, const std::string& target,
                                     const std::map<std::string, std::string>& headers,
                                     const std::string& body) {
  auto all = headers;
  if (!body.empty() || method == "POST" || method == "PUT") {
    // emplace leaves a header the caller already set under this spelling, so a test can send a
    // length that does not match the body.
    all.emplace("Content-Length", std::to_string(body.size()));
    if (!body.empty()) all.emplace("Content-Type", "application/json");
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
  for (const auto& [name, value] : all)
    request += name + ": " + value + "\r\n";
  request += "\r\n" + body;
  send_raw(request);
  const auto timeout = std::chrono::seconds(15);
  HttpResponse response = read_head(timeout);
  // Chunked framing is checked first, then Content-Length; with neither, the body runs until the
  // peer closes or stays silent for 15 seconds.
  if (core::lower(response.header("transfer-encoding")) == "chunked") {
    while (true) {
      std::size_t size = std::stoul(read_line(timeout), nullptr, 16);
      while (buffer_.size() < size + 2) {
        if (!fill(timeout)) throw std::runtime_error("chunk cut short");
      }
      response.body += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) break;
    }
  } else if (auto length = response.header("content-length"); !length.empty()) {
    std::size_t size = std::stoul(length);
    while (buffer_.size() < size) {
      if (!fill(timeout)) throw std::runtime_error("body cut short");
    }
    response.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
  } else if (method != "HEAD" && response.status != 204 && response.status != 304) {
    while (fill(timeout)) {
    }
    response.body = std::exchange(buffer_, {});
  }
  return response;
}

HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const std::map<std::string, std::string>& headers, const std::string& body) {
  HttpConnection connection(port);
  return connection.request(method, target, headers, body);
}

bool JobRun::logged(const std::string& message) const {
  return std::find(logs.begin(), logs.end(), message) != logs.end();
}

// A failed expectation does not stop the test, so the parsing below still has to cope with an
// error body.
std::string post_job(int port, const std::string& route, const core::Json& body, const std::string& token) {
  const HttpResponse response =
      http_request(port, "POST", route, {{"Authorization", "Bearer " + token}}, body.dump());
  EXPECT_EQ(response.status, 200) << response.body;
  const auto parsed = core::parse_json(response.body);
  return parsed && parsed->is_object() ? parsed->value("job_id", "") : "";
}

JobRun follow_job(int port, const std::string& job_id, const std::string& token,
                  std::chrono::milliseconds frame_timeout) {
  HttpConnection connection(port);
  EXPECT_EQ(connection.begin("GET", "/api/v1/jobs/" + job_id + "/events?token=" + token).status, 200);
  JobRun run;
  // The loop also ends when no frame arrives within frame_timeout, so callers should check
  // run.last to know that the job finished.
  while (auto frame = connection.read_sse_frame(frame_timeout)) {
    auto event = core::parse_json(*frame);
    if (!event) {
      ADD_FAILURE() << "event frame is not JSON: " << *frame;
      break;
    }
    if ((*event)["type"] == "log") run.logs.push_back((*event)["message"]);
    // The copy has to come before the move on the next line, which empties the event.
    run.events.push_back(*event);
    run.last = std::move(*event);
  }
  return run;
}

}  // namespace testing_support
