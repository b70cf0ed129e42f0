/*
 * Runs a small HTTP or HTTPS server on the loopback address that replays scripted answers and
 * records what clients send. An acceptor thread starts one thread per connection, which loops:
 * read a request, record it, pick an answer, wait out its delay, then send a plain body or a
 * chunked stream, or drop the connection. Tests and server threads meet in State, under one mutex.
 * The destructor raises a stop flag, wakes blocked threads through the condition variable and by
 * shutting down their sockets, then joins them. For TLS, a throwaway CA and server certificate are
 * made with the openssl command.
 */
#include "llm/fake_provider.hpp"

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/env.hpp"

namespace llm_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + command);
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << file.rdbuf();
  return out.str();
}

// Content-Type goes in front of the caller's headers and does not replace one given there. The
// body is not checked, so broken JSON can be scripted too.
ScriptedAnswer ScriptedAnswer::json(int status, std::string body, Headers headers) {
  headers.insert(headers.begin(), {"Content-Type", "application/json"});
  return ScriptedAnswer{status, std::move(headers), std::move(body)};
}

// With no pieces the answer is not streamed: serve() then sends it as a plain response with an
// empty body.
ScriptedAnswer ScriptedAnswer::stream(std::string content_type, std::vector<StreamPiece> pieces) {
  ScriptedAnswer answer{200, {{"Content-Type", std::move(content_type)}, {"Cache-Control", "no-cache"}}};
  answer.pieces = std::move(pieces);
  return answer;
}

ScriptedAnswer ScriptedAnswer::file(int status, const std::filesystem::path& path, Headers headers) {
  return json(status, read_file(path), std::move(headers));
}

// HTTP header names ignore case, so both sides are lowered. Of repeated headers the first wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string wanted = core::lower(name);
  for (const auto& [key, value] : headers)
    if (core::lower(key) == wanted) return value;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& header : headers)
    names.push_back(header.first);
  return names;
}

core::Json RecordedRequest::json() const {
  return core::Json::parse(body);
}

TestCertificates TestCertificates::create() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quavix-llm-certs-XXXXXX").string();
  // mkdtemp writes the real name over the X's in place, so `pattern` must be a writable string and
  // holds the directory only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  TestCertificates certs{pattern, pattern + "/ca.pem", pattern + "/server.pem", pattern + "/server.key"};
  const std::string dir = certs.dir.string();
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The order matters: the CA must exist before it can sign the server's request. -nodes leaves
  // the keys without a passphrase, so the server can load them unattended.
  run("openssl req -x509 " + ec + " -keyout " + dir + "/ca.key -out " + dir +
      "/ca.pem -days 2 -subj '/CN=Quavix Test CA'");
  run("openssl req " + ec + " -keyout " + dir + "/server.key -out " + dir +
      "/server.csr -subj /CN=localhost");
  {
    std::ofstream ext(dir + "/server.ext");
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
           "extendedKeyUsage=serverAuth\n";
  }
  run("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
      "/ca.key -CAcreateserial -out " + dir + "/server.pem -days 2 -extfile " + dir + "/server.ext");
  return certs;
}

// Shared by the test, the acceptor thread and the connection threads. The constructor fills the
// socket, TLS and port fields before it starts a thread, so they are read without the lock;
// `stopping` and the scripts, records and counters need it.
struct FakeProvider::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  int port = 0;
  bool stopping = false;
  std::condition_variable stop_signal;  // wakes answers held back by `delay`

  mutable std::mutex lock;
  std::map<std::string, std::deque<ScriptedAnswer>> queues;
  std::map<std::string, ScriptedAnswer> defaults;
  std::vector<RecordedRequest> recorded;
  int accepted = 0;
  int streams_closed = 0;
  std::vector<int> open_fds;
  std::vector<std::thread> connections;
  std::thread acceptor_thread;

  // A queued answer is used once; when the queue is missing or drained, the default is copied and
  // stays in place. The 404 body names the key, which shows in a failing test what was not
  // scripted.
  ScriptedAnswer next_answer(const std::string& method, const std::string& path) {
    const std::string key = method + " " + path;
    std::lock_guard<std::mutex> guard(lock);
    if (auto queue = queues.find(key); queue != queues.end() && !queue->second.empty()) {
      ScriptedAnswer answer = std::move(queue->second.front());
      queue->second.pop_front();
      return answer;
    }
    if (auto fallback = defaults.find(key); fallback != defaults.end()) return fallback->second;
    return ScriptedAnswer::json(404, core::Json{{"error", "no scripted answer for " + key}}.dump());
  }

  // Waits `delay` for the next piece of a stream; false when the fake stops
  // or the client closes the connection meanwhile.
  bool wait_for_piece(int fd, std::chrono::milliseconds delay) {
    const auto until = std::chrono::steady_clock::now() + delay;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      if (stopping) return false;
      char byte = 0;
      // Peeking leaves any bytes for the next request to read. 0 means that the client closed its
      // side, EAGAIN that it is open but silent.
      const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ++streams_closed;
        return false;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      // A closing client does not signal the condition, so the wait is cut into slices of at most
      // 20 ms: a 50 ms delay peeks at about 0, 20, 40 and 50 ms. The lock is free while it waits.
      stop_signal.wait_for(
          guard, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
  }

  // Returns true only if the connection can carry another request. A client that leaves is counted
  // once: by wait_for_piece during a delay, or here when a chunk can't be written. A failed header
  // write is not counted.
  template <typename Stream>
  bool send_stream(Stream& stream, int fd, const bhttp::request<bhttp::string_body>& request,
                   const ScriptedAnswer& answer) {
    bhttp::response<bhttp::empty_body> head;
    head.version(request.version());
    head.result(static_cast<unsigned>(answer.status));
    for (const auto& [name, value] : answer.headers)
      head.insert(name, value);
    head.chunked(true);
    head.keep_alive(request.keep_alive() && !answer.cut_stream);
    bhttp::response_serializer<bhttp::empty_body> serializer(head);
    beast::error_code error;
    bhttp::write_header(stream, serializer, error);
    if (error) return false;
    for (const StreamPiece& piece : answer.pieces) {
      if (piece.delay.count() > 0 && !wait_for_piece(fd, piece.delay)) return false;
      asio::write(stream, bhttp::make_chunk(asio::buffer(piece.bytes)), error);
      if (error) {
        std::lock_guard<std::mutex> guard(lock);
        ++streams_closed;
        return false;
      }
    }
    // Leaves out the closing zero-length chunk, so the client sees a body that breaks off.
    if (answer.cut_stream) return false;
    asio::write(stream, bhttp::make_chunk_last(), error);
    return !error && head.keep_alive();
  }

  template <typename Stream>
  void serve(Stream& stream, int connection) {
    // Outlives the loop because a read may already take in the start of the next request.
    beast::flat_buffer buffer;
    for (;;) {
      // Uploads of a whole recording (up to 32 MiB) must fit.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      beast::error_code error;
      bhttp::read(stream, buffer, parser, error);
      if (error) return;
      bhttp::request<bhttp::string_body> request = parser.release();
      RecordedRequest record;
      record.method = std::string(request.method_string());
      record.target = std::string(request.target());
      record.path = record.target.substr(0, record.target.find('?'));
      for (const auto& field : request)
        record.headers.emplace_back(field.name_string(), field.value());
      record.body = request.body();
      record.connection = connection;
      {
        std::lock_guard<std::mutex> guard(lock);
        // Recorded before the answer is sent, so a client holding its reply can count on the
        // request being listed, and a dropped one is recorded as well.
        recorded.push_back(record);
      }
      ScriptedAnswer answer = next_answer(record.method, record.path);
      if (answer.delay.count() > 0) {
        std::unique_lock<std::mutex> guard(lock);
        // True means that the fake is stopping; false means that the delay ran out and the answer
        // is due.
        if (stop_signal.wait_for(guard, answer.delay, [this] { return stopping; })) return;
      }
      if (answer.drop_connection) return;
      if (!answer.pieces.empty()) {
        if (!send_stream(stream, static_cast<int>(beast::get_lowest_layer(stream).native_handle()), request,
                         answer))
          return;
        continue;
      }
      bhttp::response<bhttp::string_body> response;
      response.version(request.version());
      response.result(static_cast<unsigned>(answer.status));
      if (answer.status == 529) response.reason("Site Overloaded");
      for (const auto& [name, value] : answer.headers)
        response.insert(name, value);
      response.body() = answer.body;
      if (answer.close_delimited) {
        response.keep_alive(false);  // no length: the body ends where the connection does
        bhttp::write(stream, response, error);
        return;
      }
      response.keep_alive(request.keep_alive());
      // Sets Content-Length from the body, so it must follow the assignment above.
      response.prepare_payload();
      bhttp::write(stream, response, error);
      if (error || !response.keep_alive()) return;
    }
  }

  void handle(tcp::socket socket, int connection) {
    try {
      if (tls) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        beast::error_code error;
        // A failed handshake, as when the client refuses the certificate, skips serving and only
        // closes the socket.
        stream.handshake(asio::ssl::stream_base::server, error);
        if (!error) serve(stream, connection);
        stream.lowest_layer().close(error);
      } else {
        serve(socket, connection);
        beast::error_code error;
        socket.shutdown(tcp::socket::shutdown_both, error);
        socket.close(error);
      }
    } catch (...) {
      // A broken connection only ends that connection.
    }
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code error;
      acceptor.accept(socket, error);
      std::lock_guard<std::mutex> guard(lock);
      // Tested before `error`: shutting the acceptor down makes accept fail, and `continue` would
      // then loop without end.
      if (stopping) return;
      if (error) continue;
      socket.set_option(tcp::no_delay(true), error);
      const int connection = ++accepted;
      // Must come before the move below, which leaves `socket` without its descriptor.
      open_fds.push_back(socket.native_handle());
      connections.emplace_back(
          [this, connection, s = std::move(socket)]() mutable { handle(std::move(s), connection); });
    }
  }
};

FakeProvider::FakeProvider(std::optional<TestCertificates> tls) : state_(std::make_shared<State>()) {
  if (tls) {
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(tls->cert_file.string());
    state_->tls->use_private_key_file(tls->key_file.string(), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free one, read back after the bind, so several fakes can run
  // side by side.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // Started last, when everything it reads is set. The raw pointer stays valid because the
  // destructor joins the thread.
  state_->acceptor_thread = std::thread([state = state_.get()] { state->accept_loop(); });
}

FakeProvider::~FakeProvider() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->stopping = true;
    state_->stop_signal.notify_all();
    for (int fd : state_->open_fds)
      ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  {
    // Wakes a blocked accept on systems where shutdown does not.
    beast::error_code error;
    tcp::socket poke(state_->io);
    poke.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(state_->port)), error);
  }
  // After this join no connection can be added, so the list taken next is complete.
  state_->acceptor_thread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    // Taken out under the lock but joined without it, since the connection threads may need the
    // lock to finish.
    connections.swap(state_->connections);
  }
  for (auto& thread : connections)
    thread.join();
}

int FakeProvider::port() const {
  return state_->port;
}

std::string FakeProvider::base_url() const {
  return (state_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(state_->port);
}

void FakeProvider::enqueue(const std::string& method, const std::string& path, ScriptedAnswer answer) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->queues[method + " " + path].push_back(std::move(answer));
}

void FakeProvider::set_default(const std::string& method, const std::string& path, ScriptedAnswer answer) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->defaults[method + " " + path] = std::move(answer);
}

std::vector<RecordedRequest> FakeProvider::requests() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->recorded;
}

size_t FakeProvider::request_count() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->recorded.size();
}

// A closing is noticed only during a delay or on a failed write, so the count can lag behind the
// client.
int FakeProvider::streams_closed_by_client() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->streams_closed;
}

int FakeProvider::connections_accepted() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->accepted;
}

void FakeProvider::clear_requests() {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->recorded.clear();
}

}  // namespace llm_testing
