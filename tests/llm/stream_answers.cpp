/*
 * Turns a whole provider answer into the timed byte pieces of a stream that adds up to it.
 * stream_pieces picks a generator by shape; the generator walks the answer in order and hands
 * encoded events to a Pacer, which sets the delays and returns the pieces at the end. The Messages
 * and Bedrock shapes share one walk and differ in how an event is encoded, as server-sent text or
 * as a binary frame. Opening events carry emptied copies of the answer, so a reader has to build
 * the content from the later ones.
 */
#include "llm/stream_answers.hpp"

#include <zlib.h>

#include "core/base64.hpp"

namespace llm_testing {
namespace {

using Json = core::Json;

// Cuts by bytes, not characters, and the last token may be shorter: "hello there" gives "hell", "o
// th" and "ere". Empty text gives no tokens, so it produces no delta event.
std::vector<std::string> tokens_of(const std::string& text) {
  std::vector<std::string> tokens;
  for (std::size_t at = 0; at < text.size(); at += CHARS_PER_TOKEN)
    tokens.push_back(text.substr(at, CHARS_PER_TOKEN));
  return tokens;
}

// Collects the events of a stream, each text piece paced at the speed.
class Pacer {
 public:
  explicit Pacer(StreamSpeed speed) : speed_(speed) {}
  // An event that carries no text goes out with the next one.
  void event(std::string bytes) { pending_ += bytes; }
  // An event carrying one token.
  void token(std::string bytes) {
    // The first token waits first_token, later ones 1000 / tokens_per_second in whole
    // milliseconds: 30 per second gives 33 ms, and more than 1000 per second gives 0. At speed 0
    // they follow without a delay.
    std::chrono::milliseconds delay{0};
    if (!first_sent_) {
      delay = speed_.first_token;
      first_sent_ = true;
    } else if (speed_.tokens_per_second > 0) {
      delay = std::chrono::milliseconds(static_cast<long>(1000.0 / speed_.tokens_per_second));
    }
    // Waiting events go in front of the token, which keeps the order in which they were added. A
    // piece can therefore hold several events.
    pieces_.push_back({delay, pending_ + bytes});
    pending_.clear();
  }
  // Events after the last token become one final piece. If no token was sent, that piece takes the
  // first_token delay instead. The pieces are moved out, so call this once, after the last event.
  std::vector<StreamPiece> done() {
    if (!pending_.empty())
      pieces_.push_back({first_sent_ ? std::chrono::milliseconds(0) : speed_.first_token, pending_});
    return std::move(pieces_);
  }

 private:
  StreamSpeed speed_;
  std::vector<StreamPiece> pieces_;
  std::string pending_;
  bool first_sent_ = false;
};

// The fallback also applies when `object` is not an object. A member that is present but null is
// returned as null, not replaced.
Json member_or(const Json& object, const char* key, Json fallback) {
  return object.is_object() && object.contains(key) ? object[key] : fallback;
}

void responses_events(const Json& answer, Pacer& out) {
  int sequence = 0;
  // Numbers events in the order they are built, so each result must go to the Pacer before the
  // next call. The type and number are written before the data.
  const auto send = [&](const std::string& type, Json data) {
    Json event = {{"type", type}, {"sequence_number", sequence++}};
    for (auto& [key, value] : data.items())
      event[key] = value;
    return sse_event(type, event);
  };
  // The opening event shows the answer as not yet begun: status in_progress and no output.
  Json started = answer;
  started["status"] = "in_progress";
  started["output"] = Json::array();
  out.event(send("response.created", {{"response", started}}));
  const Json output = member_or(answer, "output", Json::array());
  for (std::size_t i = 0; i < output.size(); ++i) {
    const Json& item = output[i];
    // The item is announced without its content or arguments; the deltas fill these in, and the
    // done event below repeats the complete item.
    Json added = item;
    const std::string type = item.value("type", "");
    if (added.contains("content")) added["content"] = Json::array();
    if (type == "function_call") added["arguments"] = "";
    out.event(send("response.output_item.added", {{"output_index", i}, {"item", added}}));
    if (type == "message") {
      const Json content = member_or(item, "content", Json::array());
      for (std::size_t c = 0; c < content.size(); ++c) {
        const std::string text = content[c].value("text", "");
        for (const std::string& token : tokens_of(text))
          out.token(send("response.output_text.delta", {{"item_id", item.value("id", "")},
                                                        {"output_index", i},
                                                        {"content_index", c},
                                                        {"delta", token}}));
        out.event(
            send("response.output_text.done", {{"output_index", i}, {"content_index", c}, {"text", text}}));
      }
    } else if (type == "function_call") {
      // Arguments given as a string are sent unchanged, and any other JSON value is serialized
      // first.
      const Json arguments = member_or(item, "arguments", "");
      const std::string text = arguments.is_string() ? arguments.get<std::string>() : arguments.dump();
      for (const std::string& token : tokens_of(text))
        out.token(send("response.function_call_arguments.delta", {{"output_index", i}, {"delta", token}}));
    } else if (type == "reasoning") {
      // Reasoning goes out through event(), so it is not paced and does not count as the first
      // text.
      for (const Json& part : member_or(item, "summary", Json::array()))
        for (const std::string& token : tokens_of(part.value("text", "")))
          out.event(send("response.reasoning_summary_text.delta", {{"output_index", i}, {"delta", token}}));
    }
    out.event(send("response.output_item.done", {{"output_index", i}, {"item", item}}));
  }
  // The answer's own status chooses the closing event, which carries the whole answer again.
  const bool incomplete = answer.value("status", "") == "incomplete";
  out.event(send(incomplete ? "response.incomplete" : "response.completed", {{"response", answer}}));
}

// The Messages events of `answer`, each given to `emit` as its JSON.
template <typename Emit>
void messages_events(const Json& answer, Emit&& emit) {
  // Whatever is known only at the end is blanked here and sent in message_delta: the stop fields
  // and the output token count. The other usage numbers stay, because message_delta repeats only
  // output_tokens.
  Json start = answer;
  start["content"] = Json::array();
  if (start.contains("stop_reason")) start["stop_reason"] = nullptr;
  if (start.contains("stop_sequence")) start["stop_sequence"] = nullptr;
  start.erase("stop_details");
  if (start.contains("usage") && start["usage"].contains("output_tokens"))
    start["usage"]["output_tokens"] = 1;
  emit(Json{{"type", "message_start"}, {"message", start}}, false);
  emit(Json{{"type", "ping"}}, false);
  const Json content = member_or(answer, "content", Json::array());
  for (std::size_t i = 0; i < content.size(); ++i) {
    const Json& block = content[i];
    const std::string type = block.value("type", "");
    // The block opens with its text fields emptied and a tool's input as an empty object, while
    // its other fields, such as a tool's id and name, are kept.
    Json opened = block;
    for (const char* field : {"text", "thinking", "signature"})
      if (opened.contains(field)) opened[field] = "";
    if (type == "tool_use") opened["input"] = Json::object();
    emit(Json{{"type", "content_block_start"}, {"index", i}, {"content_block", opened}}, false);
    // The `token` flag decides whether a delta is paced as text or waits for the next paced one,
    // as thinking does.
    const auto deltas = [&](const std::string& text, const char* delta_type, const char* field, bool token) {
      for (const std::string& piece : tokens_of(text))
        emit(Json{{"type", "content_block_delta"},
                  {"index", i},
                  {"delta", {{"type", delta_type}, {field, piece}}}},
             token);
    };
    if (type == "text") deltas(block.value("text", ""), "text_delta", "text", true);
    if (type == "thinking") deltas(block.value("thinking", ""), "thinking_delta", "thinking", false);
    // The signature follows the block's text as a single delta, uncut.
    if (block.contains("signature"))
      emit(Json{{"type", "content_block_delta"},
                {"index", i},
                {"delta", {{"type", "signature_delta"}, {"signature", block["signature"]}}}},
           false);
    // Tool input is cut as text, so a piece is usually not valid JSON by itself: {"a":1} becomes
    // {"a" and then :1}. A reader can parse it once all the pieces are joined.
    if (type == "tool_use")
      deltas(core::compact_json(member_or(block, "input", Json::object())), "input_json_delta",
             "partial_json", true);
    emit(Json{{"type", "content_block_stop"}, {"index", i}}, false);
  }
  Json delta = {{"stop_reason", member_or(answer, "stop_reason", nullptr)}};
  if (answer.contains("stop_sequence")) delta["stop_sequence"] = answer["stop_sequence"];
  if (answer.contains("stop_details")) delta["stop_details"] = answer["stop_details"];
  Json finished = {{"type", "message_delta"}, {"delta", delta}};
  if (answer.contains("usage") && answer["usage"].contains("output_tokens"))
    finished["usage"] = {{"output_tokens", answer["usage"]["output_tokens"]}};
  emit(finished, false);
  emit(Json{{"type", "message_stop"}}, false);
}

void chat_events(const Json& answer, Pacer& out) {
  // These members are repeated in every JSON chunk.
  Json frame = {{"id", member_or(answer, "id", "chatcmpl-1")}, {"object", "chat.completion.chunk"}};
  if (answer.contains("created")) frame["created"] = answer["created"];
  if (answer.contains("model")) frame["model"] = answer["model"];
  const auto chunk = [&](Json delta, Json finish) {
    Json data = frame;
    data["choices"] =
        Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}});
    return sse_event("", data);
  };
  const Json choices = member_or(answer, "choices", Json::array());
  // Only the first choice is streamed. An answer without choices still gives a role chunk, a
  // finish chunk and the end marker.
  const Json choice = choices.empty() ? Json::object() : choices[0];
  const Json message = member_or(choice, "message", Json::object());
  out.event(chunk({{"role", "assistant"}}, nullptr));
  // Servers use either name for reasoning, so the chunk keeps the one found in the message.
  for (const char* key : {"reasoning_content", "reasoning"}) {
    const Json reasoning = member_or(message, key, nullptr);
    if (reasoning.is_string())
      for (const std::string& token : tokens_of(reasoning.get<std::string>()))
        out.event(chunk({{key, token}}, nullptr));
  }
  const Json content = member_or(message, "content", nullptr);
  if (content.is_string())
    for (const std::string& token : tokens_of(content.get<std::string>()))
      out.token(chunk({{"content", token}}, nullptr));
  const Json calls = member_or(message, "tool_calls", Json::array());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Json& call = calls[i];
    const Json function = member_or(call, "function", Json::object());
    // The first chunk of a call carries its id and name with empty arguments. The chunks after it
    // carry the index alone, so a reader must match them by that.
    out.event(chunk(
        {{"tool_calls",
          Json::array({{{"index", i},
                        {"id", member_or(call, "id", nullptr)},
                        {"type", "function"},
                        {"function", {{"name", member_or(function, "name", "")}, {"arguments", ""}}}}})}},
        nullptr));
    const Json arguments = member_or(function, "arguments", "");
    for (const std::string& token :
         tokens_of(arguments.is_string() ? arguments.get<std::string>() : arguments.dump()))
      out.token(chunk({{"tool_calls", Json::array({{{"index", i}, {"function", {{"arguments", token}}}}})}},
                      nullptr));
  }
  out.event(chunk(Json::object(), member_or(choice, "finish_reason", "stop")));
  // Usage comes after the finish chunk, in a chunk with no choices, so a reader must accept an
  // empty list there.
  if (answer.contains("usage")) {
    Json data = frame;
    data["choices"] = Json::array();
    data["usage"] = answer["usage"];
    out.event(sse_event("", data));
  }
  out.event("data: [DONE]\n\n");
}

// Writes the most significant byte first: 258 becomes 00 00 01 02.
void put_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint32_t crc(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace

// dump() without an indent writes one line and escapes line breaks inside strings, so a single
// data line is enough. The empty line ends the event.
std::string sse_event(const std::string& event, const core::Json& data) {
  std::string out;
  if (!event.empty()) out += "event: " + event + "\n";
  return out + "data: " + data.dump() + "\n\n";
}

std::string event_stream_frame(const std::map<std::string, std::string>& headers,
                               const std::string& payload) {
  std::string block;
  for (const auto& [name, value] : headers) {
    // The name's length takes one byte and the value's two, so names must stay within 255 bytes
    // and values within 65535. Type 7 marks a string value.
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(7);
    block += static_cast<char>((value.size() >> 8) & 0xFF);
    block += static_cast<char>(value.size() & 0xFF);
    block += value;
  }
  std::string frame;
  // The 16 bytes are the two lengths, the prelude checksum and the final checksum, four bytes
  // each. With 42 bytes of headers and 16 of payload the total is 74.
  put_be32(frame, static_cast<std::uint32_t>(16 + block.size() + payload.size()));
  put_be32(frame, static_cast<std::uint32_t>(block.size()));
  // Covers just the eight length bytes written so far, so it must come before the headers.
  put_be32(frame, crc(frame));
  frame += block;
  frame += payload;
  // Covers everything before it, including the prelude checksum, so it must come last.
  put_be32(frame, crc(frame));
  return frame;
}

std::string stream_content_type(StreamShape shape) {
  return shape == StreamShape::bedrock ? "application/vnd.amazon.eventstream"
                                       : "text/event-stream; charset=utf-8";
}

std::vector<StreamPiece> stream_pieces(StreamShape shape, const core::Json& answer, StreamSpeed speed) {
  Pacer out(speed);
  switch (shape) {
    case StreamShape::responses:
      responses_events(answer, out);
      break;
    case StreamShape::chat:
      chat_events(answer, out);
      break;
    case StreamShape::messages:
      messages_events(answer, [&](const Json& event, bool token) {
        std::string bytes = sse_event(event.value("type", ""), event);
        token ? out.token(std::move(bytes)) : out.event(std::move(bytes));
      });
      break;
    case StreamShape::bedrock:
      messages_events(answer, [&](const Json& event, bool token) {
        // The event's JSON is base64-encoded inside another JSON object, so a reader has to unpack
        // the frame, then the payload, then the event.
        const std::string payload =
            Json{{"bytes", core::base64_encode(event.dump())}, {"p", "abcdefgh"}}.dump();
        std::string bytes = event_stream_frame(
            {{":event-type", "chunk"}, {":content-type", "application/json"}, {":message-type", "event"}},
            payload);
        token ? out.token(std::move(bytes)) : out.event(std::move(bytes));
      });
      break;
  }
  return out.done();
}

ScriptedAnswer streamed_answer(StreamShape shape, const core::Json& answer, StreamSpeed speed) {
  return ScriptedAnswer::stream(stream_content_type(shape), stream_pieces(shape, answer, speed));
}

}  // namespace llm_testing
