/*
 * Turns the raw bytes of a streamed answer into StreamEvent values, for server-sent events and for
 * AWS binary frames. Bytes may arrive cut at any point: each decoder keeps the unfinished rest
 * between calls of feed, so one decoder serves one stream, fed in order. Events go to the emit
 * callback synchronously, and their name and data are views into decoder storage or locals, valid
 * only until the callback returns. event_json and stream_error then help a receiver parse an
 * event's data or turn it into an HTTP failure.
 */
#include "llm/event_stream.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <map>

namespace llm {

std::string_view stream_content_type(StreamFraming framing) {
  return framing == StreamFraming::aws_event_stream ? "application/vnd.amazon.eventstream"
                                                    : "text/event-stream";
}

core::Json event_json(const StreamEvent& event) {
  auto parsed = core::parse_json(event.data);
  if (!parsed)
    throw net::ResponseDecodeError(
        fmt::format("streamed event {} is not valid JSON",
                    event.name.empty() ? std::string("(unnamed)") : std::string(event.name)));
  // Dereferencing the optional gives an lvalue, so the explicit move is what avoids copying the
  // whole JSON tree.
  return std::move(*parsed);
}

net::HttpStatusError stream_error(const net::HttpResponse& head, int status, std::string body) {
  net::HttpResponse response;
  // The status comes from the caller, not from `head`, whose own status belongs to the stream that
  // had already begun.
  response.status = status;
  response.headers = head.headers;
  response.body = std::move(body);
  return net::HttpStatusError(std::move(response));
}

void SseDecoder::feed(std::string_view bytes, const std::function<void(const StreamEvent&)>& emit) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != '\n' && c != '\r') {
      after_cr_ = false;
      continue;
    }
    // Treating this LF as a line end of its own would add a blank line after each CRLF line and so
    // end the event early. The flag is a member because the pair may be split: "data: a\r" in one
    // call, "\n" in the next.
    const bool lf_after_cr = c == '\n' && after_cr_ && i == start && partial_.empty();
    after_cr_ = c == '\r';
    if (lf_after_cr) {  // the LF of a CRLF whose CR ended the last line
      start = i + 1;
      continue;
    }
    if (partial_.empty()) {
      line(bytes.substr(start, i - start), emit);
    } else {
      partial_.append(bytes.substr(start, i - start));
      const std::string whole = std::move(partial_);
      partial_.clear();
      line(whole, emit);
    }
    start = i + 1;
  }
  // Holds the unended line for the next call: "data: a" followed by "b\n" yields the one line
  // "data: ab". A chunk ending in a line end appends nothing.
  partial_.append(bytes.substr(start));
}

void SseDecoder::line(std::string_view text, const std::function<void(const StreamEvent&)>& emit) {
  if (text.empty()) {
    if (has_data_) {
      // The state is moved out and reset before emit runs, so a callback that throws leaves no
      // half-cleared event behind.
      const std::string event = std::move(event_);
      const std::string data = std::move(data_);
      event_.clear();
      data_.clear();
      has_data_ = false;
      emit(StreamEvent{.name = event, .data = data});
    }
    // A blank line without data emits nothing, yet still drops the name so that it cannot leak
    // into the next event.
    event_.clear();
    return;
  }
  if (text.front() == ':') return;
  const auto colon = text.find(':');
  const std::string_view field = text.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "event") {
    event_ = value;
  } else if (field == "data") {
    // Tests the flag rather than data_, since an empty "data:" line counts too: two of them give
    // the data "\n".
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  }
}

std::uint32_t crc32_of(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    // zlib takes the length as a uInt, which may be narrower than size_t, so long input goes
    // through in pieces of at most 1 GiB, the running CRC carried along.
    const auto piece = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), piece);
    bytes.remove_prefix(piece);
  }
  return static_cast<std::uint32_t>(crc);
}

namespace {

// The caller guarantees that at + width lies within `bytes`, and width is at most 4. The bytes 00
// 00 01 00 give 256.
std::uint32_t big_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

[[noreturn]] void corrupt(const std::string& why) {
  throw net::ResponseDecodeError("event stream frame is corrupt: " + why);
}

// The string headers of a frame; headers of other types are skipped.
std::map<std::string, std::string, std::less<>> frame_headers(std::string_view bytes) {
  std::map<std::string, std::string, std::less<>> headers;
  std::size_t at = 0;
  // `at` never passes the end because each advance is checked first, so the subtraction cannot
  // wrap.
  const auto need = [&](std::size_t count) {
    if (bytes.size() - at < count) corrupt("a header runs past its block");
  };
  while (at < bytes.size()) {
    need(1);
    const std::size_t name_length = static_cast<unsigned char>(bytes[at++]);
    // The extra byte is the type that follows the name.
    need(name_length + 1);
    const std::string name(bytes.substr(at, name_length));
    at += name_length;
    const int type = static_cast<unsigned char>(bytes[at++]);
    std::size_t width = 0;
    switch (type) {
      case 0:  // true
      case 1:  // false
        break;
      case 2:  // byte
        width = 1;
        break;
      case 3:  // short
        width = 2;
        break;
      case 4:  // integer
        width = 4;
        break;
      case 5:  // long
      case 8:  // timestamp
        width = 8;
        break;
      case 9:  // uuid
        width = 16;
        break;
      case 6:    // bytes
      case 7: {  // string
        need(2);
        const std::size_t length = big_endian(bytes, at, 2);
        at += 2;
        need(length);
        // A repeated name keeps its last value.
        if (type == 7) headers[name] = std::string(bytes.substr(at, length));
        at += length;
        continue;
      }
      default:
        // Without a known width the start of the next header cannot be found, so skipping is
        // impossible.
        corrupt(fmt::format("unknown header type {}", type));
    }
    need(width);
    at += width;
  }
  return headers;
}

std::string header_or(const std::map<std::string, std::string, std::less<>>& headers, std::string_view name) {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

}  // namespace

void AwsEventStreamDecoder::feed(std::string_view bytes,
                                 const std::function<void(const StreamEvent&)>& emit) {
  buffer_.append(bytes);
  std::size_t at = 0;
  while (buffer_.size() - at >= 12) {
    const std::string_view rest = std::string_view(buffer_).substr(at);
    const std::uint32_t total = big_endian(rest, 0, 4);
    const std::uint32_t headers_length = big_endian(rest, 4, 4);
    // Checked before the lengths are used and before the whole frame is there: a damaged length
    // could otherwise leave the decoder waiting for bytes that never come.
    if (big_endian(rest, 8, 4) != crc32_of(rest.substr(0, 8))) corrupt("prelude checksum mismatch");
    // 16 is the 12-byte prelude plus the 4-byte closing CRC. The total < 16 test must come first,
    // as total - 16 is unsigned and would wrap.
    if (total < 16 || total > MAX_EVENT_FRAME_BYTES || headers_length > total - 16)
      corrupt(fmt::format("impossible lengths (frame {}, headers {})", total, headers_length));
    if (rest.size() < total) break;
    const std::string_view frame = rest.substr(0, total);
    if (big_endian(frame, total - 4, 4) != crc32_of(frame.substr(0, total - 4)))
      corrupt("message checksum mismatch");
    const auto headers = frame_headers(frame.substr(12, headers_length));
    // With total 100 and headers 40, the payload starts at 52 and is 44 long, ending at 96 where
    // the closing CRC begins.
    const std::string_view payload = frame.substr(12 + headers_length, total - 16 - headers_length);
    const std::string type = header_or(headers, ":message-type");
    if (type == "exception") {
      const std::string name = header_or(headers, ":exception-type");
      emit(StreamEvent{.name = name, .data = payload, .exception = true});
    } else if (type == "error") {
      const std::string name = header_or(headers, ":error-code");
      // The replace handler keeps dump from throwing when the message holds invalid UTF-8.
      const std::string data = core::Json{{"message", header_or(headers, ":error-message")}}.dump(
          -1, ' ', false, core::Json::error_handler_t::replace);
      emit(StreamEvent{.name = name, .data = data, .exception = true});
    } else {
      const std::string name = header_or(headers, ":event-type");
      emit(StreamEvent{.name = name, .data = payload});
    }
    at += total;
  }
  // Erased once after the loop, since the views taken inside it point into buffer_; only the
  // unfinished frame remains.
  buffer_.erase(0, at);
}

}  // namespace llm
