#include "http/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "http/auth.hpp"

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
// Sockets and streams carry the loop's own executor type, not the
// type-erased one: every asynchronous step copies and destroys its
// executor, which the erased form turns into calls through a table.
using LoopExecutor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, LoopExecutor>;
using Stream = beast::basic_stream<tcp, LoopExecutor>;

// The server's parts, named (not file-local) because the server's state
// holds them.
namespace detail {

class Session;

// Bytes of request bodies held across all connections. Shared with the
// sessions, which may outlive the server's state while the loop winds down.
struct BodyBudget {
  std::size_t limit = 0;
  std::size_t used = 0;
};

// One body's share of the budget, given back when the request is answered.
class BodyReservation {
 public:
  BodyReservation(std::shared_ptr<BodyBudget> budget, std::size_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  ~BodyReservation() { budget_->used -= bytes_; }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // Takes `bytes` more; returns false (taking nothing) beyond the limit.
  bool grow(std::size_t bytes) {
    if (bytes > budget_->limit - budget_->used) return false;
    budget_->used += bytes;
    bytes_ += bytes;
    return true;
  }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::size_t bytes_;
};

// A request body as a string that grows with the bytes received. (Beast's
// string body reserves the whole announced length when the header arrives.)
struct GrowingStringBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool is_request, class Fields>
    reader(bhttp::header<is_request, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& error) { error = {}; }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& error) {
      const std::size_t extra = beast::buffer_bytes(buffers);
      const std::size_t size = body_.size();
      body_.resize(size + extra);
      error = {};
      return net::buffer_copy(net::buffer(body_.data() + size, extra), buffers);
    }

    void finish(beast::error_code& error) { error = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = bhttp::request_parser<GrowingStringBody>;

constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 1000;
constexpr std::size_t DESCRIPTOR_RESERVE = 64;  // log, data files, sockets of outgoing calls
constexpr std::size_t DEFAULT_BODY_BYTES_IN_FLIGHT = 128 * 1024 * 1024;
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(100);
constexpr auto REFUSAL_HEADER_TIMEOUT = std::chrono::milliseconds(5000);
constexpr double LONGEST_SETTING_SECONDS = 24 * 3600;
constexpr const char* TOO_MANY_CONNECTIONS_MESSAGE = "Too many open connections; try again shortly";
constexpr const char* TOO_MANY_BODY_BYTES_MESSAGE = "Too many request bytes in flight; try again shortly";

// One lane of blocking work: at most `threads` threads, started one at a
// time when a task finds none idle (a service that never needs a lane starts
// none of its threads, and none is started before the port is open), and a
// count of its tasks that have started and not yet ended, so that shut-down
// can wait for them with a deadline.
class Lane {
 public:
  explicit Lane(std::size_t threads) : max_threads_(std::max<std::size_t>(threads, 1)) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  void post(core::Task task) {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_threads_ && threads_.size() < max_threads_)
      threads_.emplace_back([this] { run(); });
    else
      ready_.notify_one();
  }

  // Drops queued tasks; running ones go on.
  void stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
    queue_.clear();
    ready_.notify_all();
  }

  // Waits until no task runs or the deadline passes; true when none runs.
  bool wait_idle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock_);
    return idle_.wait_until(guard, deadline, [this] { return running_ == 0; });
  }

  // Waits for every thread to end; call after stop().
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(lock_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads)
      thread.join();
  }

 private:
  void run() {
    std::unique_lock guard(lock_);
    for (;;) {
      ++idle_threads_;
      ready_.wait(guard, [this] { return stopped_ || !queue_.empty(); });
      --idle_threads_;
      if (stopped_) return;
      core::Task task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      guard.unlock();
      // Tasks catch their own failures (the frame's rule); one that does not
      // is logged here, and its thread and the service go on.
      try {
        task();
      } catch (...) {
        core::log_exception("a task on a worker lane failed");
      }
      task = nullptr;  // what it holds goes before the lane counts it done
      guard.lock();
      if (--running_ == 0) idle_.notify_all();
    }
  }

  const std::size_t max_threads_;
  std::mutex lock_;
  std::condition_variable ready_;  // a task was queued, or the lane stopped
  std::condition_variable idle_;   // no task runs any more
  std::deque<core::Task> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_threads_ = 0;
  std::size_t running_ = 0;
  bool stopped_ = false;
};

// The chunk of the frame written last (its size line, the frame, CRLF, then
// the last chunk), rendered once: the readers of a burst all write the same
// frame, one after another, and so send the same bytes. A frame written
// between others is rendered again; the one it replaced goes when no write
// holds it any more.
class FrameChunks {
 public:
  static constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";

  // Returns `frame` as its chunk followed by the last chunk; the chunk alone
  // is all but the last LAST_CHUNK.size() bytes.
  const std::shared_ptr<const std::string>& chunk(const EventStream::Frame& frame) {
    if (frame != frame_) {
      auto rendered = std::make_shared<std::string>(fmt::format("{:x}\r\n", frame->size()));
      rendered->reserve(rendered->size() + frame->size() + 2 + LAST_CHUNK.size());
      rendered->append(*frame).append("\r\n").append(LAST_CHUNK);
      frame_ = frame;
      chunk_ = std::move(rendered);
    }
    return chunk_;
  }

 private:
  EventStream::Frame frame_;  // held, so that no other frame takes its address
  std::shared_ptr<const std::string> chunk_;
};

}  // namespace detail

using detail::ACCEPT_RETRY_DELAY;
using detail::BodyBudget;
using detail::DEFAULT_BODY_BYTES_IN_FLIGHT;
using detail::DEFAULT_MAX_CONNECTIONS;
using detail::DESCRIPTOR_RESERVE;
using detail::FrameChunks;
using detail::Lane;
using detail::Session;

struct Server::State {
  ServerConfig config;
  const Router& router;
  Lifecycle lifecycle;
  net::io_context loop{1};
  Lane workers;
  Lane jobs;
  Lane calls;
  net::basic_socket_acceptor<tcp, LoopExecutor> acceptor{loop};
  net::signal_set signals{loop, SIGINT, SIGTERM};
  std::unique_ptr<Dispatcher> dispatcher;
  std::set<std::weak_ptr<Session>, std::owner_less<std::weak_ptr<Session>>> sessions;
  // The sessions waiting for a request header, longest waiting first: at the
  // connection cap the first of them makes room for a new connection.
  std::list<std::weak_ptr<Session>> awaiting_header;
  bool stopping = false;
  // Access and resource limits, settled by apply_limits() before the first accept.
  OriginPolicy origins;
  std::vector<std::string> own_addresses;
  std::size_t max_connections = DEFAULT_MAX_CONNECTIONS;
  std::shared_ptr<BodyBudget> body_budget = std::make_shared<BodyBudget>();
  net::steady_timer accept_retry{loop};
  bool accept_failing = false;
  FrameChunks frame_chunks;
  // Event streams written to their end, closed together once the loop has
  // served what is ready (a burst of closing frames is not held up by them).
  std::vector<std::shared_ptr<Session>> finished_streams;

  State(ServerConfig c, const Router& r)
      : config(std::move(c)),
        router(r),
        workers(config.worker_threads),
        jobs(config.job_threads),
        calls(config.call_threads) {}

  Lane* lanes[3] = {&workers, &jobs, &calls};

  void do_accept();
  void on_accept(beast::error_code error, Socket socket);
  void on_accept_error(beast::error_code error);
  void close_finished(std::shared_ptr<Session> session);
  bool make_room();
  void apply_limits();
  void shutdown();
};

namespace detail {

// Turns a Beast request into ours: lower-cased headers, decoded path and query.
std::shared_ptr<Request> to_request(bhttp::request<GrowingStringBody>&& in) {
  auto request = std::make_shared<Request>();
  request->method = std::string(in.method_string());
  request->target = std::string(in.target());
  const auto question = request->target.find('?');
  request->path = percent_decode(request->target.substr(0, question));
  if (question != std::string::npos) request->query = parse_query(request->target.substr(question + 1));
  for (const auto& field : in) {
    std::string name = core::lower(std::string(field.name_string()));
    auto [it, inserted] = request->headers.emplace(name, std::string(field.value()));
    if (!inserted) it->second += ", " + std::string(field.value());
  }
  request->body = std::move(in.body());
  return request;
}

bool is_preflight(const Request& request) {
  return request.method == "OPTIONS" && request.header("origin") &&
         request.header("access-control-request-method");
}

Response preflight_response(const Request& request) {
  Response response;
  response.status = 200;
  response.content_type = "text/plain; charset=utf-8";
  response.body = "OK";
  response.headers = {{"access-control-allow-methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT"},
                      {"access-control-max-age", "600"},
                      {"vary", "Origin"}};
  if (auto requested = request.header("access-control-request-headers")) {
    response.headers.emplace_back("access-control-allow-headers", *requested);
  }
  return response;
}

// One connection. Lives on the event loop; every member is touched there only.
// Each asynchronous step is a do_ function that starts it and an on_ function
// that takes its completion: read the header, read the body, dispatch, write
// the answer, read again; or, for an event stream, write the header, then one
// chunk per frame, then the last chunk.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket socket, Server::State& server) : stream_(std::move(socket)), server_(server) {}

  void start() {
    // The names this connection may be addressed by: the service's own, and
    // the address this socket was accepted on (they differ on a wildcard bind).
    own_addresses_ = server_.own_addresses;
    beast::error_code error;
    const auto local = stream_.socket().local_endpoint(error);
    if (!error) own_addresses_.push_back(local.address().to_string());
    do_read_header();
  }
  // Reads the request header only to answer it 503 and close: the service
  // already holds as many connections as it serves.
  void refuse() {
    refusing_ = true;
    do_read_header();
  }

  // Ends the connection at once (server stop, or room for a new connection).
  void close() {
    if (closed_) return;
    closed_ = true;
    stop_awaiting_header();
    if (event_stream_) event_stream_->cancel();
    event_stream_.reset();
    body_.reset();
    beast::error_code ignored;
    // A stream that was written to its end needs no shutdown: everything is
    // sent, and its reader has usually gone already.
    if (!stream_finished_) stream_.socket().shutdown(Socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  bool closed() const { return closed_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Waits for the next request: a kept-alive connection with nothing
  // received yet may stay idle for a while; a new one, or one whose next
  // request has begun, gets the header deadline.
  void do_read_header() {
    parser_.emplace();
    parser_->body_limit(server_.config.limits.body_bytes);
    parser_->header_limit(static_cast<std::uint32_t>(server_.config.limits.header_bytes));
    if (refusing_) {
      stream_.expires_after(
          std::min<std::chrono::milliseconds>(REFUSAL_HEADER_TIMEOUT, server_.config.limits.header_timeout));
      return do_read_whole_header();
    }
    await_header();
    if (served_ && buffer_.size() == 0) return do_wait_request();
    stream_.expires_after(server_.config.limits.header_timeout);
    do_read_whole_header();
  }

  void do_wait_request() {
    stream_.expires_after(server_.config.limits.idle_timeout);
    stream_.async_read_some(buffer_.prepare(REQUEST_READ_SIZE),
                            beast::bind_front_handler(&Session::on_wait_request, shared_from_this()));
  }

  void on_wait_request(beast::error_code error, std::size_t bytes) {
    if (error) return on_read_error(error);
    buffer_.commit(bytes);
    stream_.expires_after(server_.config.limits.header_timeout);
    do_read_whole_header();
  }

  void do_read_whole_header() {
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::on_read_header, shared_from_this()));
  }

  void on_read_header(beast::error_code error, std::size_t) {
    stop_awaiting_header();
    if (error) return on_read_error(error);
    if (refusing_) return reply_and_close(503, TOO_MANY_CONNECTIONS_MESSAGE);
    // A body whose length the coding does not tell (a last coding other
    // than chunked) cannot be read, and the next request not found.
    if (parser_->get().count(bhttp::field::transfer_encoding) > 0 && !parser_->chunked())
      return reply_and_close(400, "Bad Request");
    body_.reset();
    charged_ = 0;
    body_deadline_ = Clock::now() + server_.config.limits.body_timeout;
    do_read_body();
  }

  // Reads the body a part at a time: each part takes its share of the body
  // budget as it arrives, and renews the deadline of the next stretch.
  void do_read_body() {
    if (parser_->is_done()) return on_read_body();
    stream_.expires_at(
        std::min<Clock::time_point>(Clock::now() + server_.config.limits.body_idle_timeout, body_deadline_));
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           beast::bind_front_handler(&Session::on_read_body_part, shared_from_this()));
  }

  void on_read_body_part(beast::error_code error, std::size_t) {
    if (error) return on_read_error(error);
    const std::size_t received = parser_->get().body().size();
    if (!reserve_body(received - charged_)) return reply_and_close(503, TOO_MANY_BODY_BYTES_MESSAGE);
    charged_ = received;
    do_read_body();
  }

  void on_read_body() {
    stream_.expires_never();
    served_ = true;
    keep_alive_ = parser_->get().keep_alive();
    version_ = parser_->get().version();
    auto request = to_request(parser_->release());
    allow_origin_.clear();  // a refusal below carries no CORS header
    if (auto refusal = access_refusal(*request)) return do_write(std::move(*refusal));
    if (auto origin = request->header("origin")) allow_origin_ = allow_origin_value(*origin);
    if (is_preflight(*request)) return do_write(preflight_response(*request));
    // A route answered on the loop has answered when dispatch returns; only
    // an answer that leaves the loop is worth watching the client for.
    answering_ = true;
    server_.dispatcher->dispatch(
        request, [self = shared_from_this()](Response response) { self->on_response(std::move(response)); });
    if (answering_ && !closed_) do_watch_departure(request->client_gone);
  }

  void on_response(Response response) {
    answering_ = false;
    if (closed_) return;
    stop_watching_departure();
    if (response.stream) return do_write_stream_header(std::move(response));
    do_write(std::move(response));
  }

  // Answers a failed read: a limit or a malformed request gets its status,
  // a client that went away or timed out is closed without one.
  void on_read_error(beast::error_code error) {
    if (error == bhttp::error::body_limit) return reply_and_close(413, "Request body too large");
    if (error == bhttp::error::header_limit) return reply_and_close(431, "Request header fields too large");
    if (error == bhttp::error::end_of_stream || error == beast::error::timeout || error == net::error::eof ||
        error == net::error::connection_reset || error == net::error::operation_aborted || closed_) {
      return close();
    }
    reply_and_close(400, "Bad Request");
  }

  // Takes `bytes` more of the shared body budget; false when it is spent.
  bool reserve_body(std::size_t bytes) {
    if (!body_) body_.emplace(server_.body_budget, 0);
    return body_->grow(bytes);
  }

  // Joins the sessions that may be closed to make room, behind those that
  // have waited longer.
  void await_header() {
    if (awaiting_) return;
    awaiting_ = server_.awaiting_header.insert(server_.awaiting_header.end(), weak_from_this());
  }

  void stop_awaiting_header() {
    if (!awaiting_) return;
    server_.awaiting_header.erase(*awaiting_);
    awaiting_.reset();
  }

  // While a request is being answered, notices a client that closes its
  // side: the socket turns readable with nothing to read. Data (a pipelined
  // request) is left in the socket for the next read.
  void do_watch_departure(std::shared_ptr<std::atomic<bool>> gone) {
    watching_ = true;
    stream_.socket().async_wait(Socket::wait_read,
                                [self = shared_from_this(), gone](beast::error_code error) {
                                  self->on_departure_wait(error, *gone);
                                });
  }

  void on_departure_wait(beast::error_code error, std::atomic<bool>& gone) {
    if (error || !watching_ || closed_) return;
    watching_ = false;
    char byte = 0;
    const ssize_t peeked = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) gone.store(true);
  }

  void stop_watching_departure() {
    if (!watching_) return;
    watching_ = false;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // only the wait is pending here
  }

  // Returns the 403 answer for a request from outside this computer's own
  // pages and tools (a foreign Host or Origin), or nothing.
  std::optional<Response> access_refusal(const Request& request) {
    if (!is_allowed_host(request.header("host"), own_addresses_)) {
      core::log_warning("refused {} {}: Host {} is not this computer", request.method, request.path,
                        core::text_literal(request.header("host").value_or("")));
      return Response::error(403, HOST_REFUSED_MESSAGE);
    }
    const auto origin = request.header("origin");
    if (!server_.origins.allows(origin)) {
      core::log_warning("refused {} {}: Origin {} is not allowed", request.method, request.path,
                        core::text_literal(*origin));
      return Response::error(403, origin_refused_message(*origin));
    }
    return std::nullopt;
  }

  template <typename Message>
  void decorate(Message& message, const Response& response) {
    message.set(bhttp::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers)
      message.set(name, value);
    if (!allow_origin_.empty()) message.set(bhttp::field::access_control_allow_origin, allow_origin_);
  }

  void reply_and_close(int status, const char* detail) {
    keep_alive_ = false;
    do_write(Response::error(status, detail));
  }

  void do_write(Response response) {
    response_.emplace(static_cast<bhttp::status>(response.status), version_);
    decorate(*response_, response);
    response_->body() = std::move(response.body);
    response_->keep_alive(keep_alive_);
    response_->prepare_payload();
    stream_.expires_after(server_.config.limits.write_timeout);
    bhttp::async_write(
        stream_, *response_,
        beast::bind_front_handler(&Session::on_write, shared_from_this(), response_->keep_alive()));
  }

  void on_write(bool keep_alive, beast::error_code error, std::size_t) {
    response_.reset();
    body_.reset();  // answered: the body's bytes are free again
    if (error || !keep_alive) return close();
    do_read_header();
  }

  // Event stream: header, then one chunk per frame, then the last chunk. An
  // HTTP/1.0 client knows no chunks: its stream ends with the connection.
  void do_write_stream_header(Response response) {
    event_stream_ = response.stream;
    stream_header_.emplace(static_cast<bhttp::status>(response.status), version_);
    decorate(*stream_header_, response);
    chunked_stream_ = version_ >= 11;
    if (chunked_stream_) {
      stream_header_->chunked(true);
    } else {
      stream_header_->set(bhttp::field::connection, "close");
    }
    stream_serializer_.emplace(*stream_header_);
    stream_.expires_after(server_.config.limits.write_timeout);
    bhttp::async_write_header(
        stream_, *stream_serializer_,
        beast::bind_front_handler(&Session::on_write_stream_header, shared_from_this()));
  }

  void on_write_stream_header(beast::error_code error, std::size_t) {
    if (error) return close();
    // Frames are first tried without waiting (on_next_frame).
    stream_.expires_never();
    stream_.socket().non_blocking(true, error);
    if (error) return close();
    do_watch_disconnect();
    do_next_frame();
  }

  // Keeps a read pending on the raw socket (outside the stream's time-outs):
  // it completes with an error as soon as the client goes away.
  void do_watch_disconnect() {
    stream_.socket().async_read_some(
        net::buffer(probe_), beast::bind_front_handler(&Session::on_watch_disconnect, shared_from_this()));
  }

  void on_watch_disconnect(beast::error_code error, std::size_t) {
    if (closed_) return;
    if (error) return close();
    do_watch_disconnect();  // stray bytes: ignored
  }

  // Waits for the stream's next frame; the wait holds the session only weakly.
  // A frame that is ready at once and written at once asks for the next one
  // from this loop, not from a nested call, so a long backlog never deepens
  // the stack.
  void do_next_frame() {
    if (closed_ || !event_stream_) return;
    if (asking_) {
      ask_again_ = true;
      return;
    }
    asking_ = true;
    do {
      ask_again_ = false;
      std::weak_ptr<Session> weak = shared_from_this();
      event_stream_->next([weak](EventStream::Frame frame) {
        if (auto self = weak.lock()) self->on_next_frame(std::move(frame));
      });
    } while (ask_again_ && !closed_ && event_stream_);
    asking_ = false;
  }

  // Writes the frame at once when the socket takes it whole, which it nearly
  // always does: no asynchronous operation and no timer per reader, which is
  // most of the cost of a fan-out to many readers. What the socket does not
  // take is written asynchronously, under the write time-out, from the shared
  // bytes. Chunked, every reader of a frame sends the same bytes, rendered
  // once, and the stream's closing frame goes in the same send as the body's
  // end; unchunked, the frame alone.
  void on_next_frame(EventStream::Frame frame) {
    if (closed_) return;
    if (!frame) return do_write_last_chunk();
    if (frame->empty()) return do_next_frame();  // an empty chunk would end the body
    const bool last = event_stream_->ended();
    const auto& bytes = chunked_stream_ ? server_.frame_chunks.chunk(frame) : frame;
    const net::const_buffer buffer(
        bytes->data(), bytes->size() - (chunked_stream_ && !last ? FrameChunks::LAST_CHUNK.size() : 0));
    beast::error_code error;
    const std::size_t written = stream_.socket().write_some(buffer, error);
    if (!error && written == buffer.size()) return last ? end_stream() : do_next_frame();
    if (error && error != net::error::would_block && error != net::error::try_again) return close();
    unsent_bytes_ = bytes;  // held until its write completes
    writing_last_ = last;
    unsent_ = buffer + written;  // nothing written on an error
    stream_.expires_after(server_.config.limits.write_timeout);
    net::async_write(stream_, unsent_,
                     beast::bind_front_handler(&Session::on_write_frame, shared_from_this()));
  }

  void on_write_frame(beast::error_code error, std::size_t) {
    unsent_bytes_.reset();
    if (error) return close();
    stream_.expires_never();
    if (writing_last_) return end_stream();
    do_next_frame();
  }

  // A stream that ends without a closing frame of its own (a reader caught
  // up with a finished job) still ends its body.
  void do_write_last_chunk() {
    if (!chunked_stream_) return end_stream();
    event_stream_.reset();
    stream_.expires_after(server_.config.limits.write_timeout);
    net::async_write(stream_, net::buffer(FrameChunks::LAST_CHUNK),
                     beast::bind_front_handler(&Session::on_write_last_chunk, shared_from_this()));
  }

  void on_write_last_chunk(beast::error_code error, std::size_t) {
    if (error) return close();
    end_stream();
  }

  // Everything is written: the connection closes once the loop has served
  // what is ready, so that a burst of closing frames to many readers is not
  // held up by their closes (nor by their streams' release).
  void end_stream() {
    stream_finished_ = true;
    server_.close_finished(shared_from_this());
  }

  Stream stream_;
  Server::State& server_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // The answer being written; one write is in flight at a time.
  std::optional<bhttp::response<bhttp::string_body>> response_;
  std::optional<bhttp::response<bhttp::empty_body>> stream_header_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> stream_serializer_;
  bool keep_alive_ = true;
  std::string allow_origin_;  // the CORS header's value; empty without an Origin
  bool refusing_ = false;
  bool served_ = false;  // a request was read whole: the connection is kept alive
  // This session's place among those waiting for a request header.
  std::optional<std::list<std::weak_ptr<Session>>::iterator> awaiting_;
  Clock::time_point body_deadline_;
  std::optional<BodyReservation> body_;  // this request's share of the body budget
  std::size_t charged_ = 0;              // the body bytes it holds
  static constexpr std::size_t REQUEST_READ_SIZE = 4096;
  unsigned version_ = 11;
  bool chunked_stream_ = true;  // an event stream's framing: chunks, or the end of the connection
  bool closed_ = false;
  std::shared_ptr<EventStream> event_stream_;
  // The bytes being written asynchronously (a frame, or its chunk), shared with other readers.
  std::shared_ptr<const std::string> unsent_bytes_;
  net::const_buffer unsent_;      // what of them the socket did not take at once
  bool writing_last_ = false;     // the frame being written asynchronously closes the stream
  bool stream_finished_ = false;  // the stream was written to its end
  bool answering_ = false;        // a request was dispatched and not yet answered
  bool asking_ = false;           // do_next_frame is asking the stream
  bool ask_again_ = false;        // a frame was written at once meanwhile: ask for the next
  std::array<char, 512> probe_{};
  bool watching_ = false;  // a departure watch is pending
  std::vector<std::string> own_addresses_;
};

}  // namespace detail

void Server::State::close_finished(std::shared_ptr<Session> session) {
  finished_streams.push_back(std::move(session));
  if (finished_streams.size() > 1) return;  // the close is posted already
  net::post(loop, [this] {
    for (const auto& finished : std::exchange(finished_streams, {}))
      finished->close();
  });
}

void Server::State::do_accept() {
  acceptor.async_accept(
      loop, [this](beast::error_code error, Socket socket) { on_accept(error, std::move(socket)); });
}

void Server::State::on_accept(beast::error_code error, Socket socket) {
  if (stopping || !acceptor.is_open()) return;
  if (error) return on_accept_error(error);
  if (accept_failing) {
    accept_failing = false;
    core::log_info("accepting connections again");
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<Session>(std::move(socket), *this);
  // Forget sessions that have ended, so the set stays as large as the live ones.
  std::erase_if(sessions, [](const auto& weak) {
    auto live = weak.lock();
    return !live || live->closed();
  });
  const bool over_cap = sessions.size() >= max_connections && !make_room();
  sessions.insert(session);
  if (over_cap) {
    session->refuse();
  } else {
    session->start();
  }
  do_accept();
}

// Closes the connection that has waited longest for a request header (one
// that sends it slowly, or an idle kept-alive one); false when every
// connection is busy with a request.
bool Server::State::make_room() {
  while (!awaiting_header.empty()) {
    auto oldest = awaiting_header.front().lock();
    if (!oldest) {
      awaiting_header.pop_front();
      continue;
    }
    oldest->close();  // leaves the list and the count
    sessions.erase(oldest);
    return true;
  }
  return false;
}

// A client that gave up before its connection was taken is no failure. Any
// other error (no descriptors left, no memory) would fail again at once: it
// is logged once, and accepting resumes after a pause instead of spinning.
void Server::State::on_accept_error(beast::error_code error) {
  if (error == net::error::connection_aborted || error == net::error::try_again ||
      error == net::error::interrupted) {
    return do_accept();
  }
  if (!accept_failing) {
    accept_failing = true;
    core::log_error("accepting a connection failed: {}; retrying every {}ms", error.message(),
                    ACCEPT_RETRY_DELAY.count());
  }
  accept_retry.expires_after(ACCEPT_RETRY_DELAY);
  accept_retry.async_wait([this](beast::error_code waited) {
    if (waited || stopping) return;
    do_accept();
  });
}

namespace {

// Reads a time-out setting in seconds (a positive decimal number); nothing
// when unset, or, with a WARNING, when it is no such number.
std::optional<std::chrono::milliseconds> seconds_setting(const char* name) {
  const std::string text = core::env_trimmed(name);
  if (text.empty()) return std::nullopt;
  double seconds = 0;  // read without the locale: a point is the decimal separator everywhere
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() && std::isfinite(seconds) &&
      seconds > 0 && seconds <= detail::LONGEST_SETTING_SECONDS) {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000))));
  }
  core::log_warning("{} must be a positive number of seconds, got {}; using the default", name,
                    core::text_literal(text));
  return std::nullopt;
}

// Raises the soft open-file limit to the hard one; returns the soft limit now in force.
rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 20);  // an unlimited hard limit
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

}  // namespace

void Server::State::apply_limits() {
  origins = OriginPolicy::from_setting(config.allowed_origins);
  own_addresses = {config.host, acceptor.local_endpoint().address().to_string()};
  const rlim_t descriptors = raise_descriptor_limit();
  if (config.limits.max_connections) {
    max_connections = *config.limits.max_connections;
  } else if (descriptors != RLIM_INFINITY) {
    const auto usable =
        descriptors > 2 * DESCRIPTOR_RESERVE ? descriptors - DESCRIPTOR_RESERVE : descriptors / 2;
    max_connections = std::min<std::size_t>(DEFAULT_MAX_CONNECTIONS, std::max<rlim_t>(usable, 1));
  }
  body_budget->limit = config.limits.body_bytes_in_flight.value_or(DEFAULT_BODY_BYTES_IN_FLIGHT);
  if (auto timeout = seconds_setting("QUAVIX_HEADER_TIMEOUT")) config.limits.header_timeout = *timeout;
  if (auto timeout = seconds_setting("QUAVIX_BODY_IDLE_TIMEOUT")) config.limits.body_idle_timeout = *timeout;
}

void Server::State::shutdown() {
  if (stopping) return;
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  signals.cancel(ignored);
  if (lifecycle.shutdown) lifecycle.shutdown();
  for (const auto& weak : sessions) {
    if (auto session = weak.lock()) session->close();
  }
  sessions.clear();
  loop.stop();
}

Server::Server(ServerConfig config, const Router& router)
    : state_(std::make_unique<State>(std::move(config), router)) {
  state_->dispatcher = std::make_unique<Dispatcher>(router, executors());
}

Server::~Server() {
  // No queued work starts after this; running work is waited for.
  for (Lane* lane : state_->lanes)
    lane->stop();
  for (Lane* lane : state_->lanes)
    lane->join();
}

core::Executors Server::executors() {
  State* state = state_.get();
  return {[loop = state->loop.get_executor()](core::Task task) { net::post(loop, std::move(task)); },
          [state](core::Task task) { state->workers.post(std::move(task)); },
          [state](core::Task task) { state->jobs.post(std::move(task)); },
          [state](core::Task task) { state->calls.post(std::move(task)); }};
}

bool Server::join_pools(std::chrono::steady_clock::time_point deadline) {
  for (Lane* lane : state_->lanes)
    lane->stop();
  for (Lane* lane : state_->lanes)
    if (!lane->wait_idle(deadline)) return false;
  for (Lane* lane : state_->lanes)
    lane->join();
  return true;
}

void Server::stop() {
  net::post(state_->loop, [state = state_.get()] { state->shutdown(); });
}

void Server::run(Lifecycle lifecycle) {
  State& state = *state_;
  state.lifecycle = std::move(lifecycle);
  // The port first: a port in use stops the service before any runtime
  // object starts (and would need its shut-down step).
  const tcp::endpoint endpoint{net::ip::make_address(state.config.host), state.config.port};
  state.acceptor.open(endpoint.protocol());
  state.acceptor.set_option(net::socket_base::reuse_address(true));
  state.acceptor.bind(endpoint);
  state.acceptor.listen(net::socket_base::max_listen_connections);
  if (state.lifecycle.startup) state.lifecycle.startup();
  const auto bound = state.acceptor.local_endpoint();
  const std::string host =
      bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  core::log_info("listening on http://{}:{}", host, bound.port());

  state.signals.async_wait([&state](beast::error_code error, int signal) {
    if (error) return;
    core::log_info("received signal {}, shutting down", signal);
    state.shutdown();
  });
  state.apply_limits();
  state.do_accept();
  state.loop.run();
  // Work already running (a model call, an upload) ends on its own or is
  // aborted by the shut-down step; nothing queued starts any more.
  for (Lane* lane : state.lanes)
    lane->stop();
}

}  // namespace http
