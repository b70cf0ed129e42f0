// Streamed answers: the two framings the providers stream in (server-sent
// events, and the binary event stream of the AWS runtimes, each frame's
// checksums checked), and what a wire format supplies to turn its events
// back into the very answer it gives when it does not stream. The transport
// (transport.hpp) reads a streamed call through these; the formats
// (openai_responses.cpp, anthropic_messages.cpp, openai_chat_completions.cpp)
// each bring their assembler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "net/http_client.hpp"

namespace llm {

// One event of an answer stream.
struct StreamEvent {
  std::string_view name;   // the event's name; "" when the framing gives none
  std::string_view data;   // its data (JSON for every format here)
  bool exception = false;  // the framing marks it as an error (AWS exception frames)
};

// Told the text of the answer so far (the answer text and the arguments of
// its tool calls) whenever more of it arrives. It runs on the calling
// thread, inside the transfer: keep it short.
using StreamProgress = std::function<void(std::string_view text_so_far)>;

// Builds a format's answer from the events of its stream.
class StreamAssembler {
 public:
  virtual ~StreamAssembler() = default;
  // Takes the next event of the answer `head` (status and headers). An error
  // event throws the net::HttpStatusError of the status the provider gives
  // the same failure when it is not streaming (stream_error below), so it
  // reads as that failure everywhere after.
  virtual void take(const StreamEvent& event, const net::HttpResponse& head) = 0;
  // Returns true once the event that ends the answer has arrived.
  virtual bool complete() const = 0;
  virtual std::string_view text_so_far() const = 0;
  // Returns the answer as the format gives it unstreamed (once complete).
  virtual core::Json answer() = 0;
};

enum class StreamFraming { server_sent_events, aws_event_stream };

// Returns the content type a stream of that framing comes with.
std::string_view stream_content_type(StreamFraming framing);

// Returns the event's data as JSON; net::ResponseDecodeError when it is not.
core::Json event_json(const StreamEvent& event);

// Returns the error answer `status` with `body` under the stream's headers.
net::HttpStatusError stream_error(const net::HttpResponse& head, int status, std::string body);

// Splits a byte stream into server-sent events (lines ending in LF, CRLF or
// CR; "event" and "data" fields; comments and other fields skipped). An
// event left without its blank line when the stream ends is dropped.
class SseDecoder {
 public:
  void feed(std::string_view bytes, const std::function<void(const StreamEvent&)>& emit);

 private:
  void line(std::string_view text, const std::function<void(const StreamEvent&)>& emit);
  std::string partial_;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  bool after_cr_ = false;
};

// The frames of an AWS event stream are larger than any event here; a frame
// announcing more is corrupt.
inline constexpr std::uint32_t MAX_EVENT_FRAME_BYTES = 16u * 1024 * 1024;

// Splits an AWS event stream into its frames: a prelude (total length,
// header length, the prelude's CRC32), typed headers, the payload and the
// CRC32 of the whole frame. A frame whose checksums or lengths do not hold
// is net::ResponseDecodeError. Event frames are emitted under their
// ":event-type", exception and error frames as exceptions under their
// ":exception-type" or ":error-code" (an error frame's message as the JSON
// {"message": ...}).
class AwsEventStreamDecoder {
 public:
  void feed(std::string_view bytes, const std::function<void(const StreamEvent&)>& emit);
  // Returns true when bytes of an unfinished frame are waiting.
  bool pending() const { return !buffer_.empty(); }

 private:
  std::string buffer_;
};

// Returns the standard CRC32 of `bytes`.
std::uint32_t crc32_of(std::string_view bytes);

}  // namespace llm
