/*
 * Turns raw request text into the values handlers look up, and handler results into the responses
 * the server writes. Query text is split first and each name and value decoded after, so lookups
 * compare decoded text. Both error paths, Response::error and HttpError, carry a JSON detail; the
 * former wraps it and goes through Response::json.
 */
#include "http/request.hpp"

#include "core/env.hpp"

namespace http {

std::optional<std::string> Request::header(const std::string& name) const {
  // Only the asked name is lowered here; the match relies on the stored names being lower-case
  // already.
  auto it = headers.find(core::lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::query_param(const std::string& name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

Response Response::json(const Json& body, int status) {
  Response response;
  response.status = status;
  // UTF-8 as is, no blanks: what JSON clients of the service expect.
  response.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return response;
}

Response Response::error(int status, const Json& detail) {
  return json(Json{{"detail", detail}}, status);
}

Response Response::event_stream(std::shared_ptr<EventStream> stream) {
  Response response;
  response.content_type = "text/event-stream; charset=utf-8";
  response.headers = {
      {"cache-control", "no-cache"}, {"connection", "keep-alive"}, {"x-accel-buffering", "no"}};
  response.stream = std::move(stream);
  return response;
}

// The base is initialised before the members, so it reads `detail` before the last initialiser
// moves it away.
HttpError::HttpError(int status, Json detail)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : core::compact_json(detail)),
      status_(status),
      detail_(std::move(detail)) {}

namespace {
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A malformed or cut-off escape is kept as text: "100%" and "%zz" come out unchanged.
    if (c == '%' && i + 2 < text.size()) {
      int high = hex(text[i + 1]);
      int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, "A". Output is not decoded again, so "%2541" ends as "%41".
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::multimap<std::string, std::string> parse_query(std::string_view query) {
  std::multimap<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Decoding after the split keeps an escaped separator inside its value: "a=x%26y" is one pair,
    // "a" and "x&y". Only the first "=" divides, and a name without one gets an empty value.
    std::string name = percent_decode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace http
