// Streamed answers as the providers send them, for the loopback fake: the
// events that add up to a given whole answer, in each wire format, paced like
// a model at a set speed (time to the first token, tokens per second).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "llm/fake_provider.hpp"

namespace llm_testing {

enum class StreamShape {
  responses,  // OpenAI Responses: server-sent events
  messages,   // Anthropic Messages: server-sent events
  bedrock,    // Anthropic Messages events in Bedrock's binary event stream
  chat        // Chat Completions: server-sent chunks, then [DONE]
};

struct StreamSpeed {
  std::chrono::milliseconds first_token{0};  // from the request to the first text
  double tokens_per_second = 0;              // 0: the rest at once
};

// Roughly four characters of text make one token.
inline constexpr std::size_t CHARS_PER_TOKEN = 4;

// Returns the pieces of a stream whose events add up to `answer`, a whole
// answer of the shape's format; one piece per event.
std::vector<StreamPiece> stream_pieces(StreamShape shape, const core::Json& answer, StreamSpeed speed = {});

// Returns a scripted streamed answer of the shape carrying `answer`.
ScriptedAnswer streamed_answer(StreamShape shape, const core::Json& answer, StreamSpeed speed = {});

// Returns one server-sent event.
std::string sse_event(const std::string& event, const core::Json& data);

// Returns one frame of an AWS event stream with string headers.
std::string event_stream_frame(const std::map<std::string, std::string>& headers, const std::string& payload);

// Returns the content type the shape streams with.
std::string stream_content_type(StreamShape shape);

}  // namespace llm_testing
