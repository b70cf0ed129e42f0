/*
 * Runs one blocking HTTP exchange at a time on the calling thread's own libcurl handle and turns
 * the ways it can end into a return value or a typed exception. http_exchange sets the options,
 * and while the transfer runs, on_header, on_body and on_progress share one Transfer on its stack.
 * They record an overflow, a silence or an observer's exception there and return a value that
 * stops libcurl, and the code after the transfer reads that record to choose what to throw.
 * http_send adds the check for error statuses, and http_send_json adds the parsing. The abort flag
 * is process-wide, while handles and counters belong to their thread.
 */
#include "net/http_client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "core/cancel.hpp"
#include "core/env.hpp"
#include "core/paths.hpp"
#include "net/curl_api.hpp"

namespace net {
namespace {

std::atomic<bool> g_aborted{false};

// One curl handle per thread: its connection cache keeps the TCP and TLS
// sessions of earlier calls alive for the next call to the same host.
struct ThreadHandle {
  CURL* easy = nullptr;
  ConnectionStats stats;
  // A failure to load libcurl leaves here as std::runtime_error. A null handle is not checked
  // here: thread_handle turns it into a ConnectionError.
  ThreadHandle() { easy = curl_api().easy_init(); }
  ~ThreadHandle() {
    if (easy != nullptr) curl_api().easy_cleanup(easy);
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
};

// A libcurl easy handle must not be used by two threads at once, so each thread owns one, made on
// its first request and cleaned up when the thread ends or reset_thread_connections runs.
thread_local std::unique_ptr<ThreadHandle> t_handle;

ThreadHandle& thread_handle() {
  if (!t_handle) t_handle = std::make_unique<ThreadHandle>();
  if (t_handle->easy == nullptr) throw ConnectionError("could not create an HTTP client handle");
  return *t_handle;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_api().slist_free_all(list); }
};

using Clock = std::chrono::steady_clock;

// What one transfer's callbacks share: where the body goes, how much it may
// take, and when the last byte arrived.
struct Transfer {
  CURL* easy = nullptr;
  HttpResponse* response = nullptr;
  std::size_t limit = 0;
  const BodyObserver* observer = nullptr;  // none: the body is kept whole
  std::optional<std::chrono::milliseconds> idle_timeout{};
  Clock::time_point last_data = Clock::now();
  bool overflowed = false;
  bool went_idle = false;
  std::exception_ptr observer_failure{};
};

// Returns true when the answer's status lets its body go to the observer.
bool observed(Transfer& transfer) {
  if (transfer.observer == nullptr || !*transfer.observer) return false;
  long status = 0;
  curl_api().easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  return status > 0 && status < 300;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  transfer->last_data = Clock::now();
  if (observed(*transfer)) {
    // An exception must not cross libcurl's C frames. Returning 0 ends the transfer, and
    // http_exchange then rethrows the stored exception with its type intact.
    try {
      (*transfer->observer)(*transfer->response, std::string_view(data, bytes));
    } catch (...) {
      transfer->observer_failure = std::current_exception();
      return 0;
    }
    return bytes;
  }
  std::string& body = transfer->response->body;
  // The stored body never exceeds `limit`, so this unsigned subtraction cannot wrap. With a limit
  // of 10 and 8 bytes held, a piece of 2 fits exactly, while a piece of 3 is refused whole (3 >
  // 2).
  if (bytes > transfer->limit - body.size()) {
    transfer->overflowed = true;
    return 0;  // anything but `bytes` makes libcurl stop with a write error
  }
  body.append(data, bytes);
  return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->last_data = Clock::now();
  HeaderList* headers = &transfer->response->headers;
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new answer (after 100 Continue or a redirect) starts
    return size * count;
  }
  // The first colon ends the name, so a value such as 07:28:00 keeps its own colons. The blank
  // line that closes the headers has no colon and is skipped.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos)
    headers->emplace_back(core::trim(line.substr(0, colon)), core::trim(line.substr(colon + 1)));
  return size * count;
}

// libcurl calls this at least about once a second, even on an idle
// connection, which bounds how long an aborted, cancelled or silent transfer
// lingers. It runs on the thread of the transfer, so the cancel scope it
// sees is that transfer's own.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Relaxed order is enough because the flag guards no other data. A non-zero return makes libcurl
  // end with CURLE_ABORTED_BY_CALLBACK.
  if (g_aborted.load(std::memory_order_relaxed) || core::scope_cancelled()) return 1;
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->idle_timeout && Clock::now() - transfer->last_data > *transfer->idle_timeout) {
    transfer->went_idle = true;
    return 1;
  }
  return 0;
}

std::string aborted_message(const std::string& url) {
  return fmt::format("transfer to {} aborted: the service is shutting down", url);
}

std::string cancelled_message(const std::string& url) {
  return fmt::format("transfer to {} canceled", url);
}

// The failure for a transfer stopped by on_progress (or before it began).
[[noreturn]] void throw_stopped(const std::string& url) {
  // The abort is tested first, so a transfer that is both aborted and cancelled is reported as
  // aborted.
  if (transfers_aborted()) throw TransferAbortedError(aborted_message(url));
  throw TransferCancelledError(cancelled_message(url));
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  const std::string wanted = core::lower(name);
  for (const auto& [key, value] : headers)
    if (core::lower(key) == wanted) return value;
  return "";
}

std::string HttpResponse::text() const {
  // Dumping the bytes as a JSON string with the `replace` handler swaps bad UTF-8 for U+FFFD
  // instead of throwing, and parsing it back undoes the JSON escapes. The stored body stays as
  // received.
  const std::string quoted = core::Json(body).dump(-1, ' ', false, core::Json::error_handler_t::replace);
  return core::trim(core::Json::parse(quoted).get<std::string>());
}

// The base class is built before response_, so the message reads the status before the response is
// moved away. A 404 gives "HTTP Error 404: Not Found".
HttpStatusError::HttpStatusError(HttpResponse response)
    : TransportError(fmt::format("HTTP Error {}: {}", response.status, reason_phrase(response.status))),
      response_(std::move(response)) {}

RedirectError::RedirectError(int status, std::string url, std::string location)
    : TransportError(fmt::format("unexpected redirect from {}: HTTP {} {} to {}", url, status,
                                 reason_phrase(status), location.empty() ? "(no location)" : location)),
      status_(status) {}

HttpResponse http_send(const HttpRequest& request) {
  HttpResponse response = http_exchange(request);
  if (response.status >= 400) throw HttpStatusError(std::move(response));
  return response;
}

HttpResponse http_exchange(const HttpRequest& request) {
  if (transfers_aborted() || core::scope_cancelled()) throw_stopped(request.url);
  ThreadHandle& handle = thread_handle();
  CURL* easy = handle.easy;
  // The reset also drops the previous request's options, whose callback data pointed at a Transfer
  // that no longer exists.
  curl_api().easy_reset(easy);  // keeps live connections and TLS session ids

  HttpResponse response;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_api().slist_append(header_list.get(), line.c_str());
    if (next == nullptr) throw ConnectionError("out of memory building request headers");
    // slist_append returns the list's head, which is the same pointer as before once the list has
    // an element. Without the release, reset would free the very list it is about to hold.
    header_list.release();
    header_list.reset(next);
  };
  for (const auto& [name, value] : request.headers)
    add_header(name + ": " + value);
  add_header("Expect:");  // no 100-continue round trip before the body

  char error_text[CURL_ERROR_SIZE] = {0};
  const std::string ca_bundle = ca_bundle_path().string();
  // easy_setopt is variadic and converts nothing, so each number must have exactly the type its
  // option expects, long or curl_off_t. Hence the L suffixes and the casts.
  curl_api().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_api().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_api().easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_api().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_api().easy_setopt(easy, CURLOPT_CAINFO, ca_bundle.c_str());
  curl_api().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_api().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_api().easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_api().easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  Transfer transfer{.easy = easy,
                    .response = &response,
                    .limit = request.max_response_bytes,
                    .observer = request.on_body ? &request.on_body : nullptr,
                    .idle_timeout = request.idle_timeout};
  curl_api().easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_api().easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  // Stops an answer whose declared length is already too large before its body is read. The count
  // in on_body covers answers that declare no length.
  curl_api().easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.max_response_bytes));
  // Progress calls are off by default, and without them on_progress would never run.
  curl_api().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_api().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_api().easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  curl_api().easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_api().easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  if (request.method == "GET") {
    curl_api().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_api().easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so `request` must stay unchanged until the transfer ends.
    // The explicit size lets the body contain zero bytes.
    curl_api().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_api().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_api().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_api().easy_perform(easy);
  long connects = 0;
  curl_api().easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  handle.stats.requests += 1;
  handle.stats.new_connections += static_cast<std::uint64_t>(connects);
  // The handle outlives this call but the header list and error buffer do not, so it must stop
  // pointing at them.
  curl_api().easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_api().easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  // The order matters, since several causes share one libcurl code. An observer's exception comes
  // first because it otherwise looks like a plain write error, and the idle case must precede
  // throw_stopped because both arrive as CURLE_ABORTED_BY_CALLBACK.
  if (code != CURLE_OK) {
    if (transfer.observer_failure) std::rethrow_exception(transfer.observer_failure);
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.went_idle)
      throw TimeoutError(fmt::format("timed out: no data from {} for {:g} seconds", request.url,
                                     std::chrono::duration<double>(*transfer.idle_timeout).count()));
    if (code == CURLE_ABORTED_BY_CALLBACK) throw_stopped(request.url);
    if (transfer.overflowed || code == CURLE_FILESIZE_EXCEEDED)
      throw ResponseTooLargeError(fmt::format("response from {} exceeds the limit of {} bytes", request.url,
                                              request.max_response_bytes));
    const std::string detail = error_text[0] != '\0' ? error_text : curl_api().easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) throw TimeoutError(fmt::format("timed out: {}", detail));
    throw ConnectionError(fmt::format("connection to {} failed: {}", request.url, detail));
  }
  long status = 0;
  curl_api().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (response.status >= 300 && response.status < 400)
    throw RedirectError(response.status, request.url, response.header("Location"));
  return response;
}

core::Json http_send_json(const HttpRequest& request, HttpResponse* raw) {
  HttpResponse response = http_send(request);
  auto parsed = core::parse_json(response.body);
  // Filled before the parse result is checked, so the caller has the answer even when
  // ResponseDecodeError follows. It stays untouched when http_send throws.
  if (raw != nullptr) *raw = response;
  if (!parsed) throw ResponseDecodeError(fmt::format("response from {} is not valid JSON", request.url));
  return std::move(*parsed);
}

void abort_transfers() noexcept {
  g_aborted.store(true);
}

bool transfers_aborted() noexcept {
  return g_aborted.load();
}

void detail::resume_transfers() noexcept {
  g_aborted.store(false);
}

std::filesystem::path ca_bundle_path() {
  const std::string configured = core::env_trimmed("QUAVIX_CA_BUNDLE");
  if (!configured.empty()) return core::expand_user(configured);
  return core::resources_dir() / "ca-bundle" / "cacert.pem";
}

std::optional<std::time_t> parse_http_date(const std::string& text) {
  const std::time_t when = curl_api().getdate(text.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  return when;
}

// Creates no handle: a thread that has sent nothing gets zeros. The counters live in the handle,
// so reset_thread_connections restarts them.
ConnectionStats connection_stats() {
  return t_handle ? t_handle->stats : ConnectionStats{};
}

void reset_thread_connections() {
  t_handle.reset();
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // Unsigned bytes keep values above 127 positive for the two-digit format: "é" in UTF-8 becomes
  // %C3%A9. A slash becomes %2F, so encode the parts of a URL, not a whole one.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 529:
      return "Site Overloaded";
    default:
      // Statuses not listed get the name of their range: 507 gives "Server Error", 418 "Client
      // Error", and anything else below 400 "Redirect".
      if (status >= 500) return "Server Error";
      return status >= 400 ? "Client Error" : "Redirect";
  }
}

}  // namespace net
