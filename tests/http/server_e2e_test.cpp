// The HTTP frame over real sockets, against the service binary started on an
// ephemeral port (with the test-only /test routes where a test needs them).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/shared_server.hpp"
#include "support/text_match.hpp"

namespace {

using testing_support::http_request;
using testing_support::HttpConnection;
using testing_support::start_server;

// Sends real HTTP requests to a running server process and checks the status, headers and body
// that come back, and often the lines the process logs. The ServerTest cases share one fixture
// process, so its log holds the output of several tests; some cases therefore use a job or gate
// name of their own to find their traces. Tests that block a handler follow a fixed order: start
// the slow request, wait until its gate reports it held, probe the server, open the gate, then
// join. The ServiceEntry cases each launch processes of their own from the service binary, because
// they examine how it exits.
const std::map<std::string, std::string> AUTH = {{"Authorization", "Bearer tok"}};

class ServerTest : public testing_support::SharedServerTest {
 protected:
  // The configured token has a space on each side while the requests send a bare "tok", so the
  // authorized cases pass only if the server trims the setting.
  static void SetUpTestSuite() { start_shared_server(FIXTURE_SERVER, {{"QUAVIX_API_TOKEN", " tok "}}); }
};

TEST_F(ServerTest, TokenChecksEndToEnd) {
  auto refused = http_request(port(), "GET", "/api/v1/jobs/nope");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"detail":"Missing or invalid API token"})");
  EXPECT_EQ(refused.header("content-type"), "application/json");

  // A 404 here is the success case: the lower-case scheme and the extra spaces got through the
  // token check, and the request went as far as the job lookup.
  auto passed = http_request(port(), "GET", "/api/v1/jobs/nope", {{"Authorization", "bearer   tok  "}});
  EXPECT_EQ(passed.status, 404);
  EXPECT_EQ(passed.body, R"({"detail":"Job nope not found"})");

  // The event stream also takes the token as a query parameter.
  auto by_query =
      http_request(port(), "GET", "/api/v1/jobs/nope/events?token=tok", {{"Authorization", "Bearer wrong"}});
  // The header sent along is wrong, so the 404 shows that a matching query token is enough even
  // next to a bad header.
  EXPECT_EQ(by_query.status, 404);
  // The same query parameter on the plain job route counts for nothing, so the request is refused
  // as if it had no token.
  auto query_elsewhere = http_request(port(), "GET", "/api/v1/jobs/nope?token=tok");
  EXPECT_EQ(query_elsewhere.status, 401);
}

TEST_F(ServerTest, PreflightIsAnsweredByCorsAndNotLogged) {
  // A preflight carries no Authorization header, so the 200 below also shows that it is answered
  // ahead of the token check.
  auto response = http_request(port(), "OPTIONS", "/api/v1/jobs/preflight-probe",
                               {{"Origin", "http://localhost:5173"},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "authorization,content-type"}});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("access-control-allow-origin"), "*");
  EXPECT_EQ(response.header("access-control-allow-headers"), "authorization,content-type");
  EXPECT_NE(response.header("access-control-allow-methods").find("POST"), std::string::npos);
  // Browsers reject a credentialed response whose allowed origin is the wildcard, so no
  // credentials permission goes with the "*" above.
  EXPECT_EQ(response.header("access-control-allow-credentials"), "");

  // Even a refusal carries the CORS header; without it a page's script could not read the 401.
  auto simple = http_request(port(), "GET", "/api/v1/jobs/cors-probe", {{"Origin", "app://orvane"}});
  EXPECT_EQ(simple.status, 401);
  EXPECT_EQ(simple.header("access-control-allow-origin"), "*");

  // The later request's line serves as a marker. Searching for the preflight without this wait
  // could miss a line still on its way and pass for the wrong reason.
  ASSERT_TRUE(process().wait_for_line("GET /api/v1/jobs/cors-probe -> 401"));
  EXPECT_EQ(process().output().find("preflight-probe"), std::string::npos);
}

TEST_F(ServerTest, RequestLogLineHasMethodPathStatusAndTime) {
  // The query holds a value that must not reach the log: the request line expected below has the
  // path followed directly by the arrow.
  http_request(port(), "GET", "/api/v1/jobs/log-probe?token=secret-in-query", AUTH);
  auto line = process().wait_for_line("job_id=log-probe");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "[backend] INFO: job lookup miss job_id=log-probe");
  line = process().wait_for_line("GET /api/v1/jobs/log-probe ->");
  ASSERT_TRUE(line);
  // The duration is matched by shape, with exactly one decimal, as in 3.4ms, since its value
  // differs on each run.
  EXPECT_TRUE(testing_support::regex_match(
      *line, R"(\[backend\] INFO: GET /api/v1/jobs/log-probe -> 404 in \d+\.\dms)"))
      << *line;
}

TEST_F(ServerTest, ValidationFailuresAnswer422WithDetailList) {
  // The body has three faults, and one detail entry is expected for each, in this order: midi_path
  // is absent, mode is not a permitted value, and tags has three items, which is over its limit.
  auto response =
      http_request(port(), "POST", "/api/v1/test/model", AUTH, R"({"mode": "nope", "tags": [1,2,3]})");
  ASSERT_EQ(response.status, 422);
  const auto detail = response.json()["detail"];
  ASSERT_EQ(detail.size(), 3u) << response.body;
  EXPECT_EQ(detail[0]["loc"].dump(), R"(["body","midi_path"])");
  EXPECT_EQ(detail[0]["msg"], "Field required");
  EXPECT_EQ(detail[1]["type"], "literal_error");
  EXPECT_EQ(detail[2]["type"], "too_long");

  // Only the required field is sent, so the answer shows the default of each other field. It is
  // compared as text, which makes the field order part of the check.
  auto ok = http_request(port(), "POST", "/api/v1/test/model", AUTH, R"({"midi_path": "/x.mid"})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body,
            R"({"midi_path":"/x.mid","mode":"edit","count":1,"flag":false,"tags":[],"nested":null})");

  // The token check comes before the body.
  EXPECT_EQ(http_request(port(), "POST", "/api/v1/test/model", {}, "{}").status, 401);
}

TEST_F(ServerTest, UnexpectedFailureAnswers500AndLogsOnlyTheFailureLine) {
  auto response = http_request(port(), "GET", "/api/v1/test/boom");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, R"({"detail":"Internal Server Error"})");
  auto line = process().wait_for_line("request failed: GET /api/v1/test/boom");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "[backend] ERROR: request failed: GET /api/v1/test/boom");
  ASSERT_TRUE(process().wait_for_line("boom on purpose"));
  // Checked only after both failure lines have arrived: the failure line takes the place of the
  // usual arrow line and does not come in addition to it.
  EXPECT_EQ(process().output().find("GET /api/v1/test/boom ->"), std::string::npos);
}

// Requests that never reach a handler, and a job lookup miss: each keeps its
// exact answer and its request line.
TEST_F(ServerTest, RequestsThatReachNoHandler) {
  // A null body means the text is not compared. Empty allow and authenticate values are still
  // checked, so a row that leaves them out expects those headers to be empty.
  struct Row {
    const char* name;
    const char* method;
    const char* target;
    std::map<std::string, std::string> headers;
    int status;
    const char* body;
    std::string allow = "";         // the Allow header a 405 names the path's methods in
    std::string authenticate = "";  // the WWW-Authenticate header of a 401
  };
  // The first row sends no token and still expects 404 rather than 401, so an unmatched path is
  // settled before the token check.
  const std::vector<Row> rows = {
      {"no route", "GET", "/api/v1/nothing-here", {}, 404, R"({"detail":"Not Found"})"},
      {"outside the prefix", "GET", "/jobs/x", AUTH, 404, R"({"detail":"Not Found"})"},
      {"another method", "DELETE", "/api/v1/jobs/x", AUTH, 405, R"({"detail":"Method Not Allowed"})", "GET"},
      {"another method of a path with two", "POST", "/api/v1/settings/hotkeys", AUTH, 405,
       R"({"detail":"Method Not Allowed"})", "GET, PUT"},
      {"wrong token",
       "GET",
       "/api/v1/jobs/x",
       {{"Authorization", "Bearer nope"}},
       401,
       R"({"detail":"Missing or invalid API token"})",
       "",
       "Bearer"},
      {"no token on an event stream", "GET", "/api/v1/jobs/x/events", {}, 401, nullptr, "", "Bearer"},
      {"path parameter not an integer", "GET", "/api/v1/jobs/x/events-since/abc", AUTH, 422, nullptr},
      {"unknown job", "GET", "/api/v1/jobs/x", AUTH, 404, R"({"detail":"Job x not found"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto response = http_request(port(), row.method, row.target, row.headers);
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(response.header("allow"), row.allow);
    EXPECT_EQ(response.header("www-authenticate"), row.authenticate);
    if (row.body) {
      EXPECT_EQ(response.body, row.body);
    }
    // With no '?' in the target, find returns npos and substr keeps the whole string, so targets
    // with and without a query both work.
    const std::string path = std::string(row.target).substr(0, std::string(row.target).find('?'));
    EXPECT_TRUE(process().wait_for_line(std::string(row.method) + " " + path + " -> " +
                                        std::to_string(row.status) + " in "));
  }
  // The table leaves this body uncompared, so the request is repeated here and its parsed error is
  // checked for type and location.
  auto problems = http_request(port(), "GET", "/api/v1/jobs/x/events-since/abc", AUTH).json();
  EXPECT_EQ(problems["detail"][0]["type"], "int_parsing");
  EXPECT_EQ(problems["detail"][0]["loc"], (core::Json{"path", "start_index"}));
}

// Waits until `gate` of the fixture's slow route holds `count` workers.
bool wait_until_held(int port, const std::string& gate, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // This poll must be answered while the workers are taken, so the held route cannot itself
    // depend on a free worker.
    if (http_request(port, "GET", "/api/v1/test/slow/held?gate=" + gate).json()["held"] == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// /health reads only cached settings and answers on the loop: it is not
// queued behind a worker lane that is full of slow handlers.
TEST_F(ServerTest, HealthAnswersWhileEveryWorkerIsBusy) {
  std::vector<std::thread> slow;
  for (int i = 0; i < 10; ++i)
    slow.emplace_back(
        [&] { EXPECT_EQ(http_request(port(), "GET", "/api/v1/test/slow?gate=health").status, 200); });
  // The eight workers hold slow handlers, and two more wait for a worker.
  ASSERT_TRUE(wait_until_held(port(), "health", 8));
  auto health = http_request(port(), "GET", "/api/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json()["status"], "ok");
  EXPECT_EQ(http_request(port(), "GET", "/api/v1/test/slow/held?gate=health").json()["held"], 8)
      << "a worker came free while /health was answered";
  // The gate has to open before the joins: each thread is waiting for its slow response, including
  // the two whose requests were still queued.
  http_request(port(), "POST", "/api/v1/test/slow/open?gate=health");
  for (auto& thread : slow)
    thread.join();
}

TEST_F(ServerTest, BlockingHandlersDoNotHoldUpTheLoop) {
  // The gate name differs from the health test's, which keeps the two held counts apart in the
  // shared process.
  std::thread slow(
      [&] { EXPECT_EQ(http_request(port(), "GET", "/api/v1/test/slow?gate=loop").status, 200); });
  ASSERT_TRUE(wait_until_held(port(), "loop", 1));
  // Answered while the slow handler still holds its worker.
  EXPECT_EQ(http_request(port(), "GET", "/api/v1/jobs/x", AUTH).status, 404);
  // The count is still one after the lookup was answered, so the lookup did not merely wait for
  // the slow handler to finish.
  EXPECT_EQ(http_request(port(), "GET", "/api/v1/test/slow/held?gate=loop").json()["held"], 1);
  http_request(port(), "POST", "/api/v1/test/slow/open?gate=loop");
  slow.join();
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  HttpConnection connection(port());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(connection.request("GET", "/api/v1/jobs/k", AUTH).status, 404);
}

TEST_F(ServerTest, OversizedBodyIsRefusedWith413BeforeItIsRead) {
  HttpConnection connection(port());
  // The header announces 40,000,000 bytes but only one is sent. A server that waited for the body
  // would give no reply within the five seconds.
  connection.send_raw(
      "POST /api/v1/test/model HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n"
      "Content-Length: 40000000\r\n\r\n{");
  auto reply = connection.read_some(std::chrono::seconds(5));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("HTTP/1.1 413", 0), 0u) << *reply;
  EXPECT_NE(reply->find(R"({"detail":"Request body too large"})"), std::string::npos);
  // The announced body was never received in full, so the connection cannot carry another request
  // and must be closed.
  EXPECT_TRUE(connection.wait_closed(std::chrono::seconds(5)));
}

TEST_F(ServerTest, MalformedRequestGets400AndTheServerCarriesOn) {
  HttpConnection connection(port());
  connection.send_raw("THIS IS NOT HTTP\r\n\r\n");
  auto reply = connection.read_some(std::chrono::seconds(5));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("HTTP/1.1 400", 0), 0u) << *reply;
  // Sent on a new connection, to show that the bad request cost only its own connection.
  EXPECT_EQ(http_request(port(), "GET", "/api/v1/jobs/x", AUTH).status, 404);
}

TEST_F(ServerTest, TransferCodingThatDoesNotEndInChunkedIs400) {
  const std::string body = R"({"midi_path": "/x.mid"})";
  char size[16];
  // Chunk sizes are written in hexadecimal: the body is 23 bytes long, so the size line reads 17.
  std::snprintf(size, sizeof size, "%zx", body.size());
  // The parentheses build a std::string first; adding the char array straight to a literal would
  // not compile. The zero-size chunk and the blank line end the body.
  const std::string chunked = size + ("\r\n" + body) + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string codings;  // the Transfer-Encoding lines
    int status;
  };
  // The body is well-formed chunked data in each row, so only the header decides the outcome.
  // Repeated fields combine into one list, which makes the last row equal to "chunked, identity".
  const Case cases[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n", 200},
      {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", 200},
      {"a longer name", "Transfer-Encoding: xchunked\r\n", 400},
      {"identity after chunked", "Transfer-Encoding: chunked, identity\r\n", 400},
      {"identity alone", "Transfer-Encoding: identity\r\n", 400},
      {"gzip alone", "Transfer-Encoding: gzip\r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"a second field after chunked", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    HttpConnection connection(port());
    connection.send_raw(
        "POST /api/v1/test/model HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n" + row.codings +
        "\r\n" + chunked);
    std::string reply;
    // Headers and body may arrive in separate pieces, so reading goes on until the closing brace
    // of the JSON answer, or until a read yields nothing.
    while (auto part = connection.read_some(std::chrono::seconds(5))) {
      if (part->empty()) break;
      reply += *part;
      if (reply.back() == '}') break;
    }
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(row.status), 0), 0u) << reply;
    if (row.status == 400) {
      EXPECT_NE(reply.find(R"({"detail":"Bad Request"})"), std::string::npos) << reply;
      // Where the body ends is unknown once the coding is refused, so the connection must not be
      // kept for a further request.
      EXPECT_TRUE(connection.wait_closed(std::chrono::seconds(5)));
    } else {
      EXPECT_NE(reply.find(R"("midi_path":"/x.mid")"), std::string::npos) << reply;
    }
  }
  EXPECT_EQ(http_request(port(), "GET", "/api/v1/jobs/x", AUTH).status, 404);
}

TEST(ServiceEntry, PortThatIsNotAnIntegerStopsTheProcess) {
  for (const char* value : {"abc", "80.5", "70000", ""}) {
    SCOPED_TRACE(value);
    // The empty entry is passed to the child as a single space, so that case tests a blank value.
    // 70000 is an integer but exceeds 65535, the highest port.
    testing_support::ChildProcess process({BACKEND_BINARY}, {{"QUAVIX_API_PORT", value[0] ? value : " "}});
    auto status = process.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(process.output().find("[backend] ERROR: QUAVIX_API_PORT must be an integer port number"),
              std::string::npos)
        << process.output();
  }
}

TEST(ServiceEntry, SignalStopsGracefullyAndWithoutTokenEverythingAnswers) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // A token made only of spaces counts as no token: the request below has no Authorization
    // header and gets the lookup's 404, not a 401.
    auto server = start_server(BACKEND_BINARY, {{"QUAVIX_API_TOKEN", "   "}});
    EXPECT_EQ(http_request(server.port, "GET", "/api/v1/jobs/x").status, 404);
    // Each signal needs a server of its own, since this call ends the process; the result must be
    // zero for both signals.
    EXPECT_EQ(server.process->stop(signal), 0);
    EXPECT_NE(server.process->output().find("[backend] INFO: backend stopped"), std::string::npos);
  }
}

}  // namespace
