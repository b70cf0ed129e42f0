// Streamed answers against the loopback fake: every wire format's stream
// reads into the answer its whole form reads into, errors inside a stream
// read as the same errors as their status, silence and cancellation end the
// stream, and broken framing is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "core/cancel.hpp"
#include "llm/client.hpp"
#include "llm/errors.hpp"
#include "llm/event_stream.hpp"
#include "llm/fake_provider.hpp"
#include "llm/provider_answers.hpp"
#include "llm/scoped_env.hpp"
#include "llm/sqlite_reader.hpp"
#include "llm/stream_answers.hpp"
#include "llm/telemetry.hpp"
#include "llm/temp_dir.hpp"

namespace llm {
namespace {

using llm_testing::FakeProvider;
using llm_testing::ScopedEnv;
using llm_testing::ScriptedAnswer;
using llm_testing::StreamPiece;
using llm_testing::StreamShape;
using llm_testing::TempDir;

const std::filesystem::path DATA = TESTDATA_DIR;
// The colon in the model id is percent-encoded, and the path must match the client's request in
// that form.
constexpr const char* BEDROCK_STREAM_PATH =
    "/model/us.anthropic.claude-haiku-4-5-20251001-v1%3A0/invoke-with-response-stream";

core::Json fixture_json(const std::string& name) {
  return core::Json::parse(llm_testing::read_file(DATA / name));
}

// Key order aside, the same JSON.
std::string canonical(const core::Json& value) {
  // nlohmann::json keeps object keys sorted, so parsing and dumping again removes differences in
  // key order. Array order still counts.
  return nlohmann::json::parse(value.dump()).dump();
}

const char* path_of(StreamShape shape) {
  switch (shape) {
    case StreamShape::responses:
      return "/v1/responses";
    case StreamShape::messages:
      return "/v1/messages";
    case StreamShape::bedrock:
      return BEDROCK_STREAM_PATH;
    case StreamShape::chat:
      return "/v1/chat/completions";
  }
  return "";
}

// Bedrock falls under the default because its frames carry Messages events; only the transport
// differs.
WireFormat format_of(StreamShape shape) {
  switch (shape) {
    case StreamShape::responses:
      return WireFormat::openai_responses;
    case StreamShape::chat:
      return WireFormat::chat_completions;
    default:
      return WireFormat::anthropic_messages;
  }
}

class StreamingTest : public ::testing::Test {
 protected:
  // Clearing comes first, because the settings below must survive it. Every provider's address
  // points at the fake, and the data and app directories are temporary, so neither real keys nor a
  // real telemetry database come into play.
  void SetUp() override {
    llm_testing::clear_llm_environment(env_);
    env_.set("QUAVIX_LLM_STREAMING", std::nullopt);  // on by default
    env_.set("QUAVIX_OPENAI_BASE_URL", fake_.base_url());
    env_.set("QUAVIX_ANTHROPIC_BASE_URL", fake_.base_url());
    env_.set("QUAVIX_BEDROCK_BASE_URL", fake_.base_url());
    // This base address includes /v1 while the others do not; the client's request must arrive at
    // /v1/chat/completions, as path_of expects.
    env_.set("ORVANE_COMPAT_BASE_URL", fake_.base_url() + "/v1");
    env_.set("ORVANE_COMPAT_MODEL", "local-model");
    env_.set("AWS_BEARER_TOKEN_BEDROCK", "bedrock-token");
    env_.set("QUAVIX_DATA_DIR", data_.path().string());
    env_.set("QUAVIX_APP_DIR", data_.path().string());
    // Connections this thread kept from an earlier test would lead to a fake that no longer
    // exists.
    net::reset_thread_connections();
  }

  // Bedrock is the Anthropic provider plus a switch. For other shapes the switch is removed, so a
  // Bedrock call earlier in the same test does not redirect a later Messages call.
  void use(StreamShape shape) {
    env_.set("ORVANE_LLM_PROVIDER", std::string(provider_name(provider_of(shape))));
    env_.set("ORVANE_ANTHROPIC_BEDROCK",
             shape == StreamShape::bedrock ? std::optional<std::string>("1") : std::nullopt);
  }

  static LlmProvider provider_of(StreamShape shape) {
    switch (shape) {
      case StreamShape::responses:
        return LlmProvider::openai;
      case StreamShape::chat:
        return LlmProvider::openai_compatible;
      default:
        return LlmProvider::anthropic;
    }
  }

  // Selects the shape in the environment first and then sends one small request with the matching
  // provider. Failures reach the caller as exceptions. Without a telemetry context the pointer
  // stays null.
  ModelAnswer call(StreamShape shape, StreamProgress progress = {},
                   const LLMCallTelemetryContext* telemetry = nullptr) {
    use(shape);
    return HttpLlmClient().call({.role = ModelRole::classifier,
                                 .api_key = "key",
                                 .provider = provider_of(shape),
                                 .system_text = "s",
                                 .user_text = "u",
                                 .telemetry = telemetry,
                                 .on_progress = std::move(progress)});
  }

  // Members are destroyed in reverse order, so the environment scope ends before the directory and
  // the server that its variables name.
  FakeProvider fake_;
  TempDir data_;
  ScopedEnv env_;
};

// The recorded answers of each format, streamed, read into the answer their
// whole form reads into: text, reasoning, tool calls and their arguments,
// cut-off reason, usage, ids and the raw answer itself.
TEST_F(StreamingTest, EachFormatsStreamReadsAsItsWholeAnswer) {
  struct Row {
    const char* fixture;
    StreamShape shape;
  };
  // Bedrock reuses the Anthropic fixtures, since the answer inside its frames has the same format.
  const Row rows[] = {
      {"openai-responses-reasoning-text.json", StreamShape::responses},
      {"openai-responses-function-call.json", StreamShape::responses},
      {"openai-responses-incomplete-max-output-tokens.json", StreamShape::responses},
      {"anthropic-messages-thinking-text.json", StreamShape::messages},
      {"anthropic-messages-tool-use.json", StreamShape::messages},
      {"anthropic-messages-max-tokens.json", StreamShape::messages},
      {"anthropic-messages-tool-use.json", StreamShape::bedrock},
      {"anthropic-messages-max-tokens.json", StreamShape::bedrock},
      {"chat-completions-reasoning-fenced.json", StreamShape::chat},
      {"chat-completions-tool-calls.json", StreamShape::chat},
      {"chat-completions-length.json", StreamShape::chat},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.fixture) + " as " + path_of(row.shape));
    const core::Json whole = fixture_json(row.fixture);
    // The expected answer comes from the client's own reader applied to the whole JSON, so a
    // difference below points at how the stream was put together.
    const ModelAnswer expected = wire_format(format_of(row.shape)).read(whole);
    fake_.enqueue("POST", path_of(row.shape), llm_testing::streamed_answer(row.shape, whole));
    // Each report replaces the one before, leaving the last text reported.
    std::string last_progress;
    const ModelAnswer streamed = call(row.shape, [&](std::string_view text) { last_progress = text; });
    EXPECT_EQ(streamed.format, expected.format);
    EXPECT_EQ(streamed.text, expected.text);
    EXPECT_EQ(streamed.reasoning_summary, expected.reasoning_summary);
    EXPECT_EQ(streamed.response_id, expected.response_id);
    EXPECT_EQ(streamed.incomplete_reason, expected.incomplete_reason);
    EXPECT_EQ(streamed.model, expected.model);
    EXPECT_EQ(streamed.answer_id, expected.answer_id);
    EXPECT_EQ(streamed.usage.input_tokens, expected.usage.input_tokens);
    EXPECT_EQ(streamed.usage.output_tokens, expected.usage.output_tokens);
    EXPECT_EQ(streamed.usage.total_tokens, expected.usage.total_tokens);
    // A fatal check, because the loop below indexes both lists by the expected size.
    ASSERT_EQ(streamed.tool_calls.size(), expected.tool_calls.size());
    for (std::size_t i = 0; i < expected.tool_calls.size(); ++i) {
      EXPECT_EQ(streamed.tool_calls[i].name, expected.tool_calls[i].name);
      EXPECT_EQ(streamed.tool_calls[i].call_id, expected.tool_calls[i].call_id);
      EXPECT_EQ(canonical(streamed.tool_calls[i].arguments), canonical(expected.tool_calls[i].arguments));
    }
    // The chat chunks carry a selection of the answer's members, and just the first choice, so the
    // raw answer cannot be compared there.
    if (row.shape != StreamShape::chat) {
      EXPECT_EQ(canonical(streamed.raw), canonical(whole));
    }
    // Answers that consist of tool calls alone have no text, so no report is required for them.
    if (!expected.text.empty()) {
      EXPECT_FALSE(last_progress.empty());
    }

    const core::Json body = fake_.requests().back().json();
    // Bedrock is asked for a stream through the request path, so its body must not contain the
    // field the other formats use.
    if (row.shape == StreamShape::bedrock) {
      EXPECT_FALSE(body.contains("stream"));
    } else {
      EXPECT_EQ(body["stream"], true);
    }
    // Chat Completions servers send the usage chunk when this option asks for it, and the token
    // counts compared above depend on it.
    if (row.shape == StreamShape::chat) {
      EXPECT_EQ(body["stream_options"], (core::Json{{"include_usage", true}}));
    }
  }
}

// The telemetry row of a streamed answer is the row of the same answer
// whole: tokens, status, ids, model.
TEST_F(StreamingTest, TelemetryRowIsTheWholeAnswersRow) {
  // The same answer is recorded twice, first streamed and then whole, so row 0 is the streamed
  // call and row 1 the plain one.
  const core::Json whole = fixture_json("anthropic-messages-tool-use.json");
  const auto ctx = context_from_summary(LlmCallKind::editor, "mid", "instruction_text", "intent_json", {});
  fake_.enqueue("POST", "/v1/messages", llm_testing::streamed_answer(StreamShape::messages, whole));
  call(StreamShape::messages, {}, &ctx);
  env_.set("QUAVIX_LLM_STREAMING", "0");
  fake_.enqueue("POST", "/v1/messages", ScriptedAnswer::json(200, whole.dump()));
  call(StreamShape::messages, {}, &ctx);
  auto rows = llm_testing::query_rows(telemetry_db_path(), "SELECT * FROM llm_call ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  for (const char* column : {"input_tokens", "output_tokens", "total_tokens", "cached_input_tokens", "response_id",
                             "response_model", "http_status", "success", "error_type"})
    EXPECT_EQ(rows[0].at(column), rows[1].at(column)) << column;
  // Fixed numbers from the fixture, so that two rows that are equally empty or equally wrong do
  // not pass.
  EXPECT_EQ(rows[0].at("input_tokens"), "1574");
  EXPECT_EQ(rows[0].at("cached_input_tokens"), "1520");
}

// The progress callback sees the text grow, ending with the whole text.
TEST_F(StreamingTest, ProgressFollowsTheTextAsItGrows) {
  const std::string text = "{\"notes\":[[60,0,480,100],[62,480,480,100],[64,960,480,100]]}";
  fake_.enqueue("POST", "/v1/responses",
                llm_testing::streamed_answer(StreamShape::responses,
                                             core::Json::parse(llm_testing::openai_text_answer_body(text))));
  std::vector<std::string> seen;
  const ModelAnswer answer =
      call(StreamShape::responses, [&](std::string_view so_far) { seen.emplace_back(so_far); });
  EXPECT_EQ(answer.text, text);
  // One report per text delta, rounded up: the text has 60 bytes, so (60 + 3) / 4 gives 15. Being
  // fatal, this check also protects seen.back() below from an empty list.
  ASSERT_EQ(seen.size(), (text.size() + llm_testing::CHARS_PER_TOKEN - 1) / llm_testing::CHARS_PER_TOKEN);
  // rfind with position 0 looks at the start alone, so a result of 0 means the earlier report is a
  // prefix of this one.
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_EQ(seen[i].rfind(seen[i - 1], 0), 0u) << "each report extends the one before";
  EXPECT_EQ(seen.back(), text);
}

// A server that answers a streamed request whole is read as before; with
// streaming off, nothing asks for a stream.
TEST_F(StreamingTest, WholeAnswersStillReadAndTheSettingTurnsStreamingOff) {
  fake_.enqueue("POST", "/v1/responses",
                ScriptedAnswer::json(200, llm_testing::openai_text_answer_body("hi")));
  EXPECT_EQ(call(StreamShape::responses).text, "hi");
  // The request did ask for a stream, so the client has to cope with a plain JSON reply to it.
  EXPECT_EQ(fake_.requests().back().json()["stream"], true);
  // The spellings cover case and surrounding blanks as well as the different words for off.
  for (const char* off : {"0", "off", " FALSE ", "no"}) {
    SCOPED_TRACE(off);
    env_.set("QUAVIX_LLM_STREAMING", off);
    // The answer is queued under the path without streaming, so the client must have changed its
    // path as well as its Accept header.
    fake_.enqueue("POST", "/model/us.anthropic.claude-haiku-4-5-20251001-v1%3A0/invoke",
                  ScriptedAnswer::file(200, DATA / "anthropic-messages-max-tokens.json"));
    EXPECT_EQ(call(StreamShape::bedrock).incomplete_reason, "max_tokens");
    EXPECT_EQ(fake_.requests().back().header("accept"), "application/json");
  }
}

// Turns a failure into text holding its kind, status and message, so that two calls can be
// compared with one string check. The "other" label marks a kind that the test below does not
// accept for a provider error.
std::string failure_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const RateLimitError& error) {
    return std::string("RateLimitError: ") + error.what();
  } catch (const ProviderError& error) {
    return "ProviderError " + std::to_string(error.status()) + ": " + error.what() + " | " +
           error.answer_text();
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "no failure";
}

// An error inside a stream, after some of the answer, is the error its
// status gives: same kind, same message, same telemetry status.
TEST_F(StreamingTest, ErrorsInsideAStreamReadAsTheirStatus) {
  struct Row {
    const char* name;
    StreamShape shape;
    int status;
    std::string error_body;    // the error answer the provider gives unstreamed
    std::string stream_error;  // the same error as the stream's last event
  };
  const std::string overloaded = llm_testing::read_file(DATA / "anthropic-error-529-overloaded.json");
  const std::string limited = llm_testing::read_file(DATA / "anthropic-error-429-rate-limit.json");
  const std::string openai_limited = llm_testing::read_file(DATA / "openai-error-429-rate-limit.json");
  // The provider's message text is taken from the fixture and used in both Responses forms below,
  // so the two differ only in their wrapping.
  const core::Json openai_error = core::Json::parse(openai_limited)["error"];
  const std::string throttled = llm_testing::read_file(DATA / "bedrock-error-429-throttling.json");
  // Bedrock reports an error in a frame whose message type is "exception", with :exception-type in
  // the place of :event-type.
  const auto bedrock_exception = [](const std::string& type, const std::string& payload) {
    return llm_testing::event_stream_frame(
        {{":exception-type", type}, {":content-type", "application/json"}, {":message-type", "exception"}},
        payload);
  };
  const core::Json api_error = {{"type", "error"},
                                {"error", {{"type", "api_error"}, {"message", "Internal"}}}};
  // Each row gives one error twice, as a response body and as a stream event. The Responses event
  // uses its "type" member for the event name and has no room for an error type, so the body in
  // that row sets its type to null to describe the same error.
  const Row rows[] = {
      {"Anthropic overloaded", StreamShape::messages, 529, overloaded,
       llm_testing::sse_event("error", core::Json::parse(overloaded))},
      {"Anthropic rate limit", StreamShape::messages, 429, limited,
       llm_testing::sse_event("error", core::Json::parse(limited))},
      {"Anthropic api error", StreamShape::messages, 500, api_error.dump(),
       llm_testing::sse_event("error", api_error)},
      {"Responses rate limit", StreamShape::responses, 429,
       core::Json{{"error",
                   {{"message", openai_error["message"]},
                    {"type", nullptr},
                    {"param", nullptr},
                    {"code", "rate_limit_exceeded"}}}}
           .dump(),
       llm_testing::sse_event("error", {{"type", "error"},
                                        {"code", "rate_limit_exceeded"},
                                        {"message", openai_error["message"]},
                                        {"param", nullptr},
                                        {"sequence_number", 3}})},
      {"Bedrock throttling", StreamShape::bedrock, 429, throttled,
       bedrock_exception("throttlingException", throttled)},
      {"Bedrock internal", StreamShape::bedrock, 500, R"({"message":"boom"})",
       bedrock_exception("internalServerException", R"({"message":"boom"})")},
      {"Chat rate limit", StreamShape::chat, 429, R"({"error":{"message":"slow down","code":429}})",
       "data: {\"error\":{\"message\":\"slow down\",\"code\":429}}\n\n"},
  };
  const auto ctx = context_from_summary(LlmCallKind::editor, "mid", "instruction_text", "intent_json", {});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    use(row.shape);
    // The plain call runs first and its failure becomes the expected text for the streamed call.
    env_.set("QUAVIX_LLM_STREAMING", "0");
    std::string blocking_path = path_of(row.shape);
    // Bedrock has separate paths for plain and streamed calls; the other shapes use one path for
    // both.
    if (row.shape == StreamShape::bedrock)
      blocking_path = "/model/us.anthropic.claude-haiku-4-5-20251001-v1%3A0/invoke";
    fake_.enqueue("POST", blocking_path, ScriptedAnswer::json(row.status, row.error_body));
    const std::string unstreamed = failure_of([&] { call(row.shape, {}, &ctx); });
    env_.set("QUAVIX_LLM_STREAMING", "1");
    // Starts from a good answer in the row's format, so that the error arrives after valid events.
    std::vector<StreamPiece> pieces = llm_testing::stream_pieces(
        row.shape,
        wire_format(format_of(row.shape))
            .read(fixture_json(row.shape == StreamShape::responses ? "openai-responses-reasoning-text.json"
                               : row.shape == StreamShape::chat    ? "chat-completions-length.json"
                                                                   : "anthropic-messages-max-tokens.json"))
            .raw);
    // Keeps the first half, rounded down, which drops the closing events; with nine pieces, four
    // remain. The error is then the last thing the client receives.
    pieces.resize(pieces.size() / 2);
    pieces.push_back({std::chrono::milliseconds(0), row.stream_error});
    fake_.enqueue("POST", path_of(row.shape),
                  ScriptedAnswer::stream(llm_testing::stream_content_type(row.shape), std::move(pieces)));
    const std::string streamed = failure_of([&] { call(row.shape, {}, &ctx); });
    // Without this check, two failures of the same unexpected kind would count as equal.
    EXPECT_NE(unstreamed.rfind("other", 0), 0u) << unstreamed;
    EXPECT_EQ(streamed, unstreamed);
  }
  const auto recorded =
      llm_testing::query_rows(telemetry_db_path(), "SELECT http_status, error_type FROM llm_call");
  // Seven rows with two calls each must give 14 records, one per call. Each pair is the plain and
  // the streamed call of one table row, and its status and error type must match.
  ASSERT_EQ(recorded.size(), 2 * std::size(rows));
  for (std::size_t i = 0; i < recorded.size(); i += 2)
    EXPECT_EQ(recorded[i], recorded[i + 1]);
}

// A stream cut before its end, or ended without its last event, is a broken
// connection, never a short answer.
TEST_F(StreamingTest, AStreamCutShortIsAConnectionError) {
  const core::Json whole = fixture_json("anthropic-messages-thinking-text.json");
  // With cut_stream set the connection breaks; without it the stream ends in good order but lacks
  // its closing event. Both have to fail in the same way.
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "connection cut" : "stream ended early");
    std::vector<StreamPiece> pieces = llm_testing::stream_pieces(StreamShape::messages, whole);
    // The last piece holds the closing events that follow the final token, and the one before it
    // ends with that token. Dropping both leaves text that could pass for a shorter answer.
    pieces.resize(pieces.size() - 2);
    ScriptedAnswer answer = ScriptedAnswer::stream("text/event-stream", std::move(pieces));
    answer.cut_stream = cut;
    fake_.enqueue("POST", "/v1/messages", answer);
    EXPECT_THROW(call(StreamShape::messages), net::ConnectionError);
  }
}

// A stream that falls silent past the limit fails as a time-out while the
// whole call still has time.
TEST_F(StreamingTest, SilencePastTheLimitIsATimeout) {
  // The limit applies to the gap between pieces, so one second keeps the test short.
  env_.set("QUAVIX_LLM_STREAM_IDLE_SECONDS", "1");
  std::vector<StreamPiece> pieces = llm_testing::stream_pieces(
      StreamShape::responses, core::Json::parse(llm_testing::openai_text_answer_body("hello there")));
  // The text is cut into "hell", "o th" and "ere", so the third piece is the last bit of text. Two
  // pieces arrive without delay, and then the stream goes silent for far longer than the limit.
  pieces[2].delay = std::chrono::minutes(5);  // cut short when the fake stops
  fake_.enqueue("POST", "/v1/responses", ScriptedAnswer::stream("text/event-stream", std::move(pieces)));
  try {
    call(StreamShape::responses);
    FAIL() << "expected a time-out";
  } catch (const net::TimeoutError& error) {
    // The message must name the address and the limit, which tells this time-out apart from one
    // for the whole call.
    EXPECT_NE(
        std::string(error.what()).find("no data from " + fake_.base_url() + "/v1/responses for 1 seconds"),
        std::string::npos)
        << error.what();
  }
}

// Cancelling the work mid-stream ends the call and closes its connection.
TEST_F(StreamingTest, CancelMidStreamClosesTheConnection) {
  std::vector<StreamPiece> pieces = llm_testing::stream_pieces(
      StreamShape::messages, fixture_json("anthropic-messages-thinking-text.json"));
  // The delayed piece holds the closing events, so the answer cannot finish by itself while the
  // test waits for the cancellation.
  pieces.back().delay = std::chrono::minutes(5);
  fake_.enqueue("POST", "/v1/messages", ScriptedAnswer::stream("text/event-stream", std::move(pieces)));
  // The flag is shared between the scope and the callback below, which keeps the cancellation on
  // the test's own thread of control.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  core::CancelScope scope(flag);
  // The first text report sets the flag, so the cancellation is certain to fall after the stream
  // has begun.
  EXPECT_THROW(call(StreamShape::messages, [&](std::string_view) { flag->store(true); }),
               net::TransferCancelledError);
  // The fake notices the closed connection in its own time, so the test polls every 10 ms for up
  // to 30 seconds. On a time-out the check below fails instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fake_.streams_closed_by_client() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fake_.streams_closed_by_client(), 1);
}

// Frames whose checksums or lengths do not hold are refused.
TEST_F(StreamingTest, BrokenEventStreamFramesAreRefused) {
  // Headers come from a sorted map, so :event-type is written first whatever the order here. With
  // 42 bytes of headers and 16 of payload the frame is 74 bytes long.
  const std::string frame = llm_testing::event_stream_frame(
      {{":message-type", "event"}, {":event-type", "chunk"}}, R"({"bytes":"e30="})");
  struct Row {
    const char* name;
    std::size_t at;  // the byte flipped
    const char* message;
  };
  // The positions follow the frame's layout: bytes 0 to 3 hold the total length, 4 to 7 the header
  // length, 8 to 11 the prelude checksum, and the headers start at 12. Byte 14 is the "e" of
  // :event-type. The last four bytes are the message checksum, so size - 6 is the payload's
  // closing quote.
  const Row rows[] = {
      {"total length", 3, "prelude checksum mismatch"},
      {"prelude checksum", 9, "prelude checksum mismatch"},
      {"header byte", 14, "message checksum mismatch"},
      {"payload byte", frame.size() - 6, "message checksum mismatch"},
      {"message checksum", frame.size() - 1, "message checksum mismatch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string broken = frame;
    // Flips one bit, so the byte is certain to change. In the first row the length 74 becomes 106;
    // a decoder that trusted it would wait for 32 more bytes and report nothing, so the prelude
    // checksum has to be checked first.
    broken[row.at] = static_cast<char>(broken[row.at] ^ 0x20);
    AwsEventStreamDecoder decoder;
    try {
      decoder.feed(broken, [](const StreamEvent&) { FAIL() << "no event expected"; });
      // Reached when the decoder accepts the damaged frame or silently waits for more.
      FAIL() << "expected a decoding error";
    } catch (const net::ResponseDecodeError& error) {
      EXPECT_NE(std::string(error.what()).find(row.message), std::string::npos) << error.what();
    }
  }
  // Split anywhere, the frame still decodes into its one event.
  for (std::size_t split = 0; split <= frame.size(); ++split) {
    AwsEventStreamDecoder decoder;
    std::vector<std::string> names;
    const auto emit = [&](const StreamEvent& event) { names.emplace_back(event.name); };
    decoder.feed(std::string_view(frame).substr(0, split), emit);
    decoder.feed(std::string_view(frame).substr(split), emit);
    EXPECT_EQ(names, std::vector<std::string>{"chunk"}) << split;
    // Nothing may remain buffered once the frame is complete.
    EXPECT_FALSE(decoder.pending());
  }
}

// Server-sent events: every line ending, fields split across pieces,
// comments, multi-line data, an event without data.
TEST(SseDecoderTest, SplitsEventsWhateverTheLineEndsAndPieces) {
  struct Row {
    const char* name;
    std::string stream;
    // Pairs of event name and data, in order; the name is empty when the stream gives none.
    std::vector<std::pair<std::string, std::string>> events;
  };
  // In the LF row the second event has an empty name, so a name must not carry over from the event
  // before. Data lines are joined with a line break, and one space after the colon is optional. An
  // event is reported at its blank line and only if it has data, so "event: ping" alone gives
  // nothing and an unfinished event is dropped.
  const Row rows[] = {
      {"LF", "event: a\ndata: {\"x\":1}\n\ndata: 2\n\n", {{"a", "{\"x\":1}"}, {"", "2"}}},
      {"CRLF", "event: a\r\ndata: 1\r\n\r\n", {{"a", "1"}}},
      {"CR", "event: a\rdata: 1\r\r", {{"a", "1"}}},
      {"comment and unknown field", ": ping\nid: 4\nretry: 10\ndata: 1\n\n", {{"", "1"}}},
      {"multi-line data", "data: a\ndata:b\n\n", {{"", "a\nb"}}},
      {"name without data", "event: ping\n\nevent: x\ndata: 1\n\n", {{"x", "1"}}},
      {"unfinished event dropped", "data: 1\n\ndata: 2\n", {{"", "1"}}},
  };
  for (const Row& row : rows) {
    // Splitting at every position also separates the two characters of a CRLF. The decoder must
    // still count them as one line end, or the LF would look like a blank line and end the event
    // early. In the CR row the event must appear without waiting for a possible LF, since no more
    // bytes follow.
    for (std::size_t split = 0; split <= row.stream.size(); ++split) {
      SCOPED_TRACE(std::string(row.name) + " split at " + std::to_string(split));
      // The decoder keeps partial lines between calls, so each split needs a new one.
      SseDecoder decoder;
      std::vector<std::pair<std::string, std::string>> events;
      const auto emit = [&](const StreamEvent& event) { events.emplace_back(event.name, event.data); };
      decoder.feed(std::string_view(row.stream).substr(0, split), emit);
      decoder.feed(std::string_view(row.stream).substr(split), emit);
      EXPECT_EQ(events, row.events);
    }
  }
}

}  // namespace
}  // namespace llm
