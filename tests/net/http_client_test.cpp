/*
 * Runs the HTTP client against a fake provider with scripted answers and checks that a time-out, a
 * refused connection, an oversized body, an abort, a cancellation and a redirect each surface as
 * their own exception type. A test queues an answer, sends a request to the fake's base URL, then
 * looks at the exception text or at how many requests arrived. The abort flag is shared between
 * threads and outlives a transfer, so it has to be cleared before anything else can be sent.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/cancel.hpp"
#include "llm/fake_provider.hpp"
#include "support/closed_port.hpp"

namespace net {
namespace {

using llm_testing::FakeProvider;
using llm_testing::ScriptedAnswer;
using namespace std::chrono_literals;

// Waits (generously) until `ready` holds; false when it never does.
template <class Predicate>
bool eventually(Predicate ready, std::chrono::seconds deadline = 30s) {
  // The steady clock keeps a wall-clock change from stretching or cutting the wait. The predicate
  // is tried before the deadline is looked at, so a condition that already holds returns at once.
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Every transfer of one test runs with a clean abort flag and handle.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_thread_connections(); }
  // Also runs after a test that stopped half-way, so an abort still in force can't refuse the
  // transfers of the next test.
  void TearDown() override { detail::resume_transfers(); }
  FakeProvider fake_;
};

TEST_F(HttpClientTest, TimeoutAndRefusedConnection) {
  fake_.enqueue("GET", "/slow", ScriptedAnswer{.status = 200, .body = "{}", .delay = 10s});
  HttpRequest request{.method = "GET", .url = fake_.base_url() + "/slow", .timeout = 200ms};
  try {
    http_send(request);
    FAIL() << "expected a time-out";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.kind(), "TimeoutError");
  }
  request.url = testing_support::closed_port_url() + "/";
  try {
    http_send(request);
    FAIL() << "expected a refused connection";
  } catch (const ConnectionError& error) {
    EXPECT_STREQ(error.kind(), "ConnectionError");
    EXPECT_TRUE(std::string(error.what()).starts_with("connection to " + request.url + " failed: "))
        << error.what();
  }
}

TEST_F(HttpClientTest, PercentEncoding) {
  EXPECT_EQ(percent_encode("us.anthropic.claude-haiku-4-5-20251001-v1:0"),
            "us.anthropic.claude-haiku-4-5-20251001-v1%3A0");
  // The slash is escaped too, so this encodes one path segment and not a whole path.
  EXPECT_EQ(percent_encode("a/b c~_"), "a%2Fb%20c~_");
}

TEST_F(HttpClientTest, ResponseText) {
  HttpResponse response;
  // The bytes c3 a9 are a valid UTF-8 letter and stay. ff can't occur in UTF-8 and becomes U+FFFD,
  // the bytes ef bf bd. Whitespace goes at both ends but not before the bad byte, which counts as
  // text.
  response.body = "  {\"detail\":\"caf\xc3\xa9\"} \xff\n";
  EXPECT_EQ(response.text(), "{\"detail\":\"caf\xc3\xa9\"} \xef\xbf\xbd");
}

// The cap holds whether the server announces the length (refused before the
// body) or not (cut while it streams in).
TEST_F(HttpClientTest, AnswerBodiesAreCapped) {
  EXPECT_EQ(HttpRequest{}.max_response_bytes, 64u * 1024 * 1024);
  EXPECT_EQ(MAX_RESPONSE_BODY_BYTES, 64u * 1024 * 1024);
  struct Row {
    const char* name;
    std::size_t body_bytes;
    bool close_delimited;
    bool accepted;
  };
  // 4096 and 4097 show that the limit is inclusive; 1 << 20 is 1048576 bytes, 256 times the cap.
  const Row rows[] = {
      {"at the cap, with a length", 4096, false, true},
      {"one past the cap, with a length", 4097, false, false},
      {"at the cap, without a length", 4096, true, true},
      {"one past the cap, without a length", 4097, true, false},
      {"far past the cap, without a length", 1 << 20, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedAnswer answer{.status = 200, .body = std::string(row.body_bytes, 'x')};
    answer.close_delimited = row.close_delimited;
    fake_.enqueue("GET", "/big", answer);
    const HttpRequest request{.method = "GET", .url = fake_.base_url() + "/big", .max_response_bytes = 4096};
    if (row.accepted) {
      EXPECT_EQ(http_send(request).body.size(), row.body_bytes);
      continue;
    }
    try {
      http_send(request);
      FAIL() << "expected the cap to refuse the answer";
    } catch (const ResponseTooLargeError& error) {
      EXPECT_EQ(std::string(error.what()),
                "response from " + request.url + " exceeds the limit of 4096 bytes");
      EXPECT_STREQ(error.kind(), "ResponseTooLargeError");
    }
  }
}

TEST_F(HttpClientTest, AbortEndsATransferInFlightAndRefusesLaterOnes) {
  fake_.enqueue("POST", "/v1/responses", ScriptedAnswer{.status = 200, .body = "{}", .delay = 120s});
  const HttpRequest request{.url = fake_.base_url() + "/v1/responses", .body = "{}"};
  // The lambda holds request by reference. The future is declared later, so it is destroyed first
  // and its destructor waits for the thread, which keeps the reference valid even when an ASSERT
  // leaves early.
  auto call = std::async(std::launch::async, [&request] { return http_send(request); });
  // Waiting for the request to arrive makes this an abort in flight; otherwise abort_transfers()
  // could come first and the call would be refused unsent.
  ASSERT_TRUE(eventually([&] { return fake_.request_count() == 1; }));  // the answer is being held back
  EXPECT_FALSE(transfers_aborted());
  abort_transfers();
  EXPECT_TRUE(transfers_aborted());
  const std::string message = "transfer to " + request.url + " aborted: the service is shutting down";
  try {
    call.get();  // the held answer would take two minutes: only the abort ends it sooner
    FAIL() << "expected the abort";
  } catch (const TransferAbortedError& error) {
    EXPECT_EQ(error.what(), message);
    EXPECT_STREQ(error.kind(), "TransferAbortedError");
  }

  fake_.enqueue("POST", "/v1/responses", ScriptedAnswer::json(200, "{}"));
  try {
    http_send(request);
    FAIL() << "expected a refusal after the abort";
  } catch (const TransferAbortedError& error) {
    EXPECT_EQ(error.what(), message);
  }
  // Still 1: the refusal came before anything went out, so the second answer stays queued and
  // serves the call after resume_transfers().
  EXPECT_EQ(fake_.request_count(), 1u);

  detail::resume_transfers();
  EXPECT_EQ(http_send(request).status, 200);
}

TEST_F(HttpClientTest, ACancelScopeEndsOnlyItsOwnThreadsTransfer) {
  fake_.set_default("POST", "/v1/responses", ScriptedAnswer{.status = 200, .body = "{}", .delay = 3s});
  const HttpRequest request{.url = fake_.base_url() + "/v1/responses", .body = "{}"};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The scope is opened inside the thread that sends, because it ties the flag to that thread; the
  // other call has no scope and must not notice the flag.
  auto cancelled_call = std::async(std::launch::async, [&] {
    core::CancelScope scope(cancel);
    return http_send(request);
  });
  auto other_call = std::async(std::launch::async, [&] { return http_send(request); });
  ASSERT_TRUE(eventually([&] { return fake_.request_count() == 2; }));
  const auto started = std::chrono::steady_clock::now();
  cancel->store(true);
  try {
    cancelled_call.get();
    FAIL() << "expected the cancellation";
  } catch (const TransferCancelledError& error) {
    EXPECT_EQ(error.what(), "transfer to " + request.url + " canceled");
    EXPECT_STREQ(error.kind(), "TransferCancelledError");
  }
  // 1500 ms is half of the 3 s hold, so a pass means the flag ended the transfer and not the
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(other_call.get().status, 200);  // the held answer arrives for the other thread

  // A thread whose work is already cancelled sends nothing.
  core::CancelScope scope(cancel);
  EXPECT_THROW(http_send(request), TransferCancelledError);
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(HttpClientTest, ARedirectIsReportedAsOne) {
  fake_.enqueue("POST", "/v1/responses",
                ScriptedAnswer{.status = 301, .headers = {{"Location", "https://elsewhere.example/v1"}}});
  const HttpRequest request{.url = fake_.base_url() + "/v1/responses", .body = "{}"};
  try {
    http_send_json(request);
    FAIL() << "expected the redirect";
  } catch (const RedirectError& error) {
    // The target is reported with the status and its standard phrase instead of being followed.
    EXPECT_EQ(error.what(), "unexpected redirect from " + request.url +
                                ": HTTP 301 Moved Permanently to https://elsewhere.example/v1");
    EXPECT_EQ(error.status(), 301);
    EXPECT_STREQ(error.kind(), "RedirectError");
  }
}

}  // namespace
}  // namespace net
