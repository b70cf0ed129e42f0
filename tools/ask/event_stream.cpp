/*
 * Runs one blocking libcurl transfer and passes the JSON objects in its body to the caller's
 * handlers. Both callbacks share a Transfer that lives on the stack of follow_event_stream:
 * on_body feeds the splitter or collects an error body, and on_progress runs the tick. A handler
 * that returns false aborts the transfer, which then counts as a normal return; other failures are
 * thrown once curl has finished.
 */
#include "event_stream.hpp"

#include <curl/curl.h>

#include <memory>

namespace ask {

// Text after the last blank line waits in pending_. Feeding "data: {}" and one newline returns
// nothing; the second newline completes the event.
std::vector<core::Json> FrameSplitter::feed(std::string_view piece) {
  pending_.append(piece);
  std::vector<core::Json> events;
  for (auto end = pending_.find("\n\n"); end != std::string::npos; end = pending_.find("\n\n")) {
    const std::string frame = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    constexpr std::string_view PREFIX = "data: ";
    if (frame.rfind(PREFIX, 0) != 0) continue;
    if (auto event = core::parse_json(frame.substr(PREFIX.size())); event && event->is_object())
      events.push_back(std::move(*event));
  }
  return events;
}

namespace {

struct Transfer {
  const StreamHandlers* handlers = nullptr;
  FrameSplitter splitter{};
  std::string error_body{};
  bool stopped = false;
  long status = 0;
  CURL* handle = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // The status is known once body bytes arrive, so one lookup serves all later pieces.
  if (transfer.status == 0) curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &transfer.status);
  if (transfer.status >= 400) {
    transfer.error_body.append(data, bytes);
    // Reporting the bytes as taken lets the rest of the error body arrive for StreamRefused.
    return bytes;
  }
  for (const core::Json& event : transfer.splitter.feed(std::string_view(data, bytes))) {
    if (!transfer.handlers->on_event(event)) {
      transfer.stopped = true;
      // A count short of the bytes offered makes libcurl abort; events left in this piece are
      // dropped.
      return 0;
    }
  }
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.handlers->on_tick && !transfer.handlers->on_tick()) {
    transfer.stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

void follow_event_stream(const std::string& url, const std::string& token, const StreamHandlers& handlers) {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) throw StreamError("cannot start an HTTP transfer");
  curl_slist* headers = curl_slist_append(nullptr, "Accept: text/event-stream");
  // curl_slist_append copies the string, so the temporary may die here, but the list itself must
  // outlive the transfer.
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                                &curl_slist_free_all);

  Transfer transfer{.handlers = &handlers, .splitter = {}, .error_body = {}, .handle = handle.get()};
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Limits connecting only; no total timeout is set, so a long job can keep its stream open.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Progress callbacks are off by default in libcurl; without this on_tick would never run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  const CURLcode code = curl_easy_perform(curl);
  // Must come first, since a deliberate stop also leaves an error in code.
  if (transfer.stopped) return;
  // An error response without a body never reaches on_body, so the status is read again here.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.status);
  if (transfer.status >= 400) throw StreamRefused(static_cast<int>(transfer.status), transfer.error_body);
  if (code != CURLE_OK) throw StreamError(curl_easy_strerror(code));
}

}  // namespace ask
