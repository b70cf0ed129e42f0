#include "http/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <set>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

class Session;

}  // namespace

struct Server::State {
  ServerConfig config;
  const Router& router;
  Lifecycle lifecycle;
  net::io_context loop{1};
  net::thread_pool workers;
  tcp::acceptor acceptor{loop};
  net::signal_set signals{loop, SIGINT, SIGTERM};
  std::unique_ptr<Dispatcher> dispatcher;
  std::set<std::weak_ptr<Session>, std::owner_less<std::weak_ptr<Session>>> sessions;
  bool stopping = false;

  State(ServerConfig c, const Router& r) : config(std::move(c)), router(r), workers(config.worker_threads) {}

  void accept();
  void shutdown();
};

namespace {

// Turns a Beast request into ours: lower-cased headers, decoded path and query.
std::shared_ptr<Request> _to_request(bhttp::request<bhttp::string_body>&& in) {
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

bool _is_preflight(const Request& request) {
  return request.method == "OPTIONS" && request.header("origin") &&
         request.header("access-control-request-method");
}

// One connection. Lives on the event loop; every member is touched there only.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::State& server) : stream_(std::move(socket)), server_(server) {}

  void start() { _read_request(); }

  // Ends the connection at once (server stop).
  void close() {
    if (closed_) return;
    closed_ = true;
    if (event_stream_) event_stream_->cancel();
    event_stream_.reset();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  void _read_request() {
    parser_.emplace();
    parser_->body_limit(server_.config.limits.body_bytes);
    parser_->header_limit(static_cast<std::uint32_t>(server_.config.limits.header_bytes));
    stream_.expires_after(server_.config.limits.header_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->_on_header(error); });
  }

  void _on_header(beast::error_code error) {
    if (error) return _on_read_error(error);
    stream_.expires_after(server_.config.limits.body_timeout);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->_on_read(error); });
  }

  void _on_read_error(beast::error_code error) {
    if (error == bhttp::error::body_limit) return _reply_and_close(413, "Request body too large");
    if (error == bhttp::error::header_limit) return _reply_and_close(431, "Request header fields too large");
    if (error == bhttp::error::end_of_stream || error == beast::error::timeout || error == net::error::eof ||
        error == net::error::connection_reset || error == net::error::operation_aborted || closed_) {
      return close();
    }
    _reply_and_close(400, "Bad Request");
  }

  void _on_read(beast::error_code error) {
    if (error) return _on_read_error(error);
    stream_.expires_never();
    keep_alive_ = parser_->get().keep_alive();
    version_ = parser_->get().version();
    auto request = _to_request(parser_->release());
    has_origin_ = request->header("origin").has_value();
    if (_is_preflight(*request)) return _write(_preflight(*request));
    server_.dispatcher->dispatch(request, [self = shared_from_this()](Response response) {
      if (self->closed_) return;
      if (response.stream) return self->_start_stream(std::move(response));
      self->_write(std::move(response));
    });
  }

  Response _preflight(const Request& request) {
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

  template <typename Message>
  void _decorate(Message& message, const Response& response) {
    message.set(bhttp::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers)
      message.set(name, value);
    if (has_origin_) message.set(bhttp::field::access_control_allow_origin, "*");
  }

  void _write(Response response) {
    auto message = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(response.status), version_);
    _decorate(*message, response);
    message->body() = std::move(response.body);
    message->keep_alive(keep_alive_);
    message->prepare_payload();
    stream_.expires_after(server_.config.limits.write_timeout);
    bhttp::async_write(stream_, *message,
                       [self = shared_from_this(), message](beast::error_code error, std::size_t) {
                         if (error || !message->keep_alive()) return self->close();
                         self->_read_request();
                       });
  }

  void _reply_and_close(int status, const char* detail) {
    keep_alive_ = false;
    _write(Response::error(status, detail));
  }

  // Event stream: header, then one chunk per frame, then the last chunk.
  void _start_stream(Response response) {
    event_stream_ = response.stream;
    auto header = std::make_shared<bhttp::response<bhttp::empty_body>>(
        static_cast<bhttp::status>(response.status), version_);
    _decorate(*header, response);
    header->chunked(true);
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*header);
    stream_.expires_after(server_.config.limits.write_timeout);
    bhttp::async_write_header(
        stream_, *serializer,
        [self = shared_from_this(), header, serializer](beast::error_code error, std::size_t) {
          if (error) return self->close();
          self->_watch_disconnect();
          self->_pump();
        });
  }

  // Keeps a read pending on the raw socket (outside the stream's time-outs):
  // it completes with an error as soon as the client goes away.
  void _watch_disconnect() {
    stream_.socket().async_read_some(net::buffer(probe_),
                                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                                       if (self->closed_) return;
                                       if (error) return self->close();
                                       self->_watch_disconnect();  // stray bytes: ignored
                                     });
  }

  void _pump() {
    if (closed_ || !event_stream_) return;
    std::weak_ptr<Session> weak = shared_from_this();
    event_stream_->next([weak](std::optional<std::string> frame) {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      if (!frame) return self->_finish_stream();
      self->frame_ = std::move(*frame);
      self->stream_.expires_after(self->server_.config.limits.write_timeout);
      net::async_write(self->stream_, bhttp::make_chunk(net::buffer(self->frame_)),
                       [self](beast::error_code error, std::size_t) {
                         if (error) return self->close();
                         self->_pump();
                       });
    });
  }

  void _finish_stream() {
    event_stream_.reset();
    stream_.expires_after(server_.config.limits.write_timeout);
    net::async_write(stream_, bhttp::make_chunk_last(),
                     [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
  }

  beast::tcp_stream stream_;
  Server::State& server_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool keep_alive_ = true;
  bool has_origin_ = false;
  unsigned version_ = 11;
  bool closed_ = false;
  std::shared_ptr<EventStream> event_stream_;
  std::string frame_;
  std::array<char, 512> probe_{};
};

}  // namespace

void Server::State::accept() {
  acceptor.async_accept(loop, [this](beast::error_code error, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (!error) {
      socket.set_option(tcp::no_delay(true));
      auto session = std::make_shared<Session>(std::move(socket), *this);
      // Forget sessions that have ended, so the set stays as large as the live ones.
      std::erase_if(sessions, [](const auto& weak) { return weak.expired(); });
      sessions.insert(session);
      session->start();
    }
    accept();
  });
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
  state_->workers.stop();
  state_->workers.join();
}

core::Executors Server::executors() {
  return {
      [loop = state_->loop.get_executor()](core::Task task) { net::post(loop, std::move(task)); },
      [workers = state_->workers.get_executor()](core::Task task) { net::post(workers, std::move(task)); }};
}

void Server::stop() {
  net::post(state_->loop, [state = state_.get()] { state->shutdown(); });
}

void Server::run(Lifecycle lifecycle) {
  State& state = *state_;
  state.lifecycle = std::move(lifecycle);
  if (state.lifecycle.startup) state.lifecycle.startup();

  const tcp::endpoint endpoint{net::ip::make_address(state.config.host), state.config.port};
  state.acceptor.open(endpoint.protocol());
  state.acceptor.set_option(net::socket_base::reuse_address(true));
  state.acceptor.bind(endpoint);
  state.acceptor.listen(net::socket_base::max_listen_connections);
  const auto bound = state.acceptor.local_endpoint();
  const std::string host =
      bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  core::log_info("listening on http://{}:{}", host, bound.port());

  state.signals.async_wait([&state](beast::error_code error, int signal) {
    if (error) return;
    core::log_info("received signal {}, shutting down", signal);
    state.shutdown();
  });
  state.accept();
  state.loop.run();
  // Work already running (a model call, an upload) ends on its own or is
  // aborted by the shut-down step; nothing queued starts any more.
  state.workers.stop();
  state.workers.join();
}

}  // namespace http
