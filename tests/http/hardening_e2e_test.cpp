// The service binary against hostile clients and web pages, over real
// sockets: every refusal is answered, and the service answers the next
// request afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/shared_server.hpp"
#include "support/text_match.hpp"

namespace {

using core::Json;
using testing_support::http_request;
using testing_support::HttpConnection;
using testing_support::HttpResponse;
using testing_support::regex_search;
using testing_support::start_server;

const std::map<std::string, std::string> QUIET_SERVICE = {{"QUAVIX_API_TOKEN", ""},
                                                          {"QUAVIX_DISABLE_HOTKEY_RUNTIME", "1"}};

// The number in this text is the nesting limit from which the error positions in the deep-body
// test follow.
const char* const NESTING_MESSAGE = "JSON nested deeper than 128 levels";
const char* const HOST_REFUSED =
    R"({"detail":"Host not allowed: this service answers only requests addressed to localhost or a loopback address"})";

// map::insert leaves existing keys alone, so a value in `extra` wins over the one in
// QUIET_SERVICE.
std::map<std::string, std::string> service_env(std::map<std::string, std::string> extra) {
  extra.insert(QUIET_SERVICE.begin(), QUIET_SERVICE.end());
  return extra;
}

// Sends raw request text on a fresh connection; returns the status line's code and the whole reply.
std::pair<int, std::string> raw_exchange(int port, const std::string& text) {
  HttpConnection connection(port);
  connection.send_raw(text);
  std::string reply;
  // Reading stops when no piece arrives in time, when an empty piece comes, or when the header has
  // ended and the text closes with a brace. The last rule spares the wait on a connection that
  // stays open after a JSON answer.
  while (auto part = connection.read_some(std::chrono::seconds(5))) {
    if (part->empty()) break;
    reply += *part;
    if (reply.find("\r\n\r\n") != std::string::npos && reply.back() == '}') break;
  }
  // The status stays 0 when the reply has no status line, so callers can tell "no answer" from any
  // real code.
  int status = 0;
  if (const auto match = regex_search(reply, R"(^HTTP/1\.[01] (\d{3}))")) status = std::stoi((*match)[1]);
  return {status, reply};
}

bool service_answers(int port) {
  return http_request(port, "GET", "/api/v1/health").status == 200;
}

// The tests of this fixture share one running service, so each must leave it able to answer. Tests
// that need other settings start a service of their own.
class HardeningTest : public testing_support::SharedServerTest {
 protected:
  static void SetUpTestSuite() { start_shared_server(BACKEND_BINARY, QUIET_SERVICE); }
};

struct BodyRoute {
  const char* method;
  const char* path;
};
const BodyRoute BODY_ROUTES[] = {
    {"POST", "/api/v1/audio/transcribe"},
    {"PUT", "/api/v1/settings/hotkeys"},
    {"POST", "/api/v1/actions/trigger-save-selection"},
    {"PUT", "/api/v1/settings/watch"},
    {"POST", "/api/v1/watch/start"},
};

TEST_F(HardeningTest, DeepAndOutOfRangeBodiesAre422OnEveryBodyRoute) {
  // 50 KB nested 25,000 levels deep, sent as a page's cross-origin text/plain POST would be.
  const std::string deep = std::string(25000, '[') + std::string(25000, ']');
  // Each level adds the five characters {"a": and one closing brace, 12,500 times around the
  // innermost 1.
  const std::string deep_object = [] {
    std::string text;
    for (int i = 0; i < 12500; ++i)
      text += R"({"a":)";
    text += "1";
    return text + std::string(12500, '}');
  }();
  for (const auto& route : BODY_ROUTES) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    // The loop goes over pointers so that the position check below can tell by address which of
    // the two texts was sent.
    for (const std::string* body : {&deep, &deep_object}) {
      auto response = http_request(port(), route.method, route.path, {{"Content-Type", "text/plain"}}, *body);
      ASSERT_EQ(response.status, 422) << response.body.substr(0, 300);
      const Json detail = response.json()["detail"];
      // The nesting problem must be the only one reported, without further problems from the
      // fields.
      ASSERT_EQ(detail.size(), 1u);
      EXPECT_EQ(detail[0]["type"], "json_invalid");
      EXPECT_EQ(detail[0]["msg"], NESTING_MESSAGE);
      // The error points at the bracket that opens level 129. With one character per level that is
      // offset 128; with five characters per level it is 128 * 5 = 640.
      EXPECT_EQ(detail[0]["loc"][1], body == &deep ? 128 : 640);
    }
    // 1e400 is valid JSON syntax but far beyond the largest double, about 1.8e308, so it must be
    // reported as a problem and not turned into infinity.
    auto huge = http_request(port(), route.method, route.path, {}, R"({"file_path": 1e400})");
    ASSERT_EQ(huge.status, 422) << huge.body;
    EXPECT_EQ(huge.json()["detail"][0]["ctx"]["error"], "Number out of range");
    // Asking after every route ties a crash to the route that caused it.
    ASSERT_TRUE(service_answers(port()));
  }
}

TEST_F(HardeningTest, OverlongStringsAre422AndEchoedOnlyInPart) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* field;
    // The longest length accepted, in characters; the same number appears in the error message.
    std::size_t limit;
  };
  const Case cases[] = {
      {"audio file path", "POST", "/api/v1/audio/transcribe", "file_path", 4096},
      {"watch folder", "PUT", "/api/v1/settings/watch", "watch_folder", 4096},
      {"watch output format", "POST", "/api/v1/watch/start", "output_format", 64},
      {"selected program", "PUT", "/api/v1/settings/hotkeys", "selected_program", 128},
      {"program id", "POST", "/api/v1/actions/trigger-save-selection", "program_id", 128},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // One character over the limit is the smallest refused length, and 8 << 20 is 8 MiB, which
    // shows that the answer does not grow with the input.
    for (std::size_t length : {row.limit + 1, std::size_t{8} << 20}) {
      // The slash counts as one character, so length - 1 letters make the string exactly `length`
      // long.
      const Json body = {{row.field, "/" + std::string(length - 1, 'p')}};
      auto response = http_request(port(), row.method, row.path, {}, body.dump());
      ASSERT_EQ(response.status, 422) << response.body.substr(0, 300);
      const Json problem = response.json()["detail"][0];
      EXPECT_EQ(problem["type"], "string_too_long");
      EXPECT_EQ(problem["msg"], "String should have at most " + std::to_string(row.limit) + " characters");
      const std::string sent = body[row.field];
      // Up to 256 characters are echoed whole, such as the 65 sent for output_format. Longer
      // values are cut to 256, here the slash and 255 letters, and marked with three dots.
      EXPECT_EQ(problem["input"], sent.size() <= 256 ? sent : "/" + std::string(255, 'p') + "...");
      EXPECT_LT(response.body.size(), 1024u);
    }
  }
  // A path parameter's problem is bounded the same way.
  auto events = http_request(port(), "GET", "/api/v1/jobs/x/events-since/" + std::string(5000, 'n'));
  ASSERT_EQ(events.status, 422);
  // No slash is part of this value, so the cut leaves 256 letters.
  EXPECT_EQ(events.json()["detail"][0]["input"], std::string(256, 'n') + "...");
  EXPECT_TRUE(service_answers(port()));
}

TEST_F(HardeningTest, ForeignHostIsRefusedSoRebindingFails) {
  const std::string port_text = std::to_string(port());
  // After a DNS rebinding the page's origin and the Host header name the same foreign site, so
  // comparing one with the other would reveal nothing. The Host must be refused for what it is.
  auto [refused, reply] =
      raw_exchange(port(), "GET /api/v1/health HTTP/1.1\r\nHost: attacker.example:" + port_text +
                               "\r\nOrigin: http://attacker.example:" + port_text + "\r\n\r\n");
  EXPECT_EQ(refused, 403) << reply;
  EXPECT_NE(reply.find(HOST_REFUSED), std::string::npos) << reply;
  // Without this header a browser does not let the page read the refusal.
  EXPECT_EQ(reply.find("Access-Control-Allow-Origin"), std::string::npos) << reply;
  EXPECT_TRUE(process().wait_for_line(
      "[backend] WARNING: refused GET /api/v1/health: Host 'attacker.example:" + port_text +
      "' is not this computer"));

  struct Case {
    const char* name;
    std::string head;
  };
  // Each head stops before its blank line, because the loop below appends the Connection header
  // and the end of the header block.
  const Case allowed[] = {
      {"localhost with port", "GET /api/v1/health HTTP/1.1\r\nHost: localhost:" + port_text + "\r\n"},
      {"loopback address", "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + port_text + "\r\n"},
      {"IPv6 loopback", "GET /api/v1/health HTTP/1.1\r\nHost: [::1]:" + port_text + "\r\n"},
      {"HTTP/1.0 without Host", "GET /api/v1/health HTTP/1.0\r\n"},
  };
  for (const auto& row : allowed) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(raw_exchange(port(), row.head + "Connection: close\r\n\r\n").first, 200);
  }
}

TEST_F(HardeningTest, ForeignOriginsAreRefusedPreflightsIncluded) {
  struct Case {
    const char* name;
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"a web site", "https://attacker.example", false},
      {"a LAN page", "http://192.168.1.20:8765", false},
      {"an opaque origin (sandboxed frame, data: page)", "null", false},
      {"file pages", "file://", true},
      {"the front end's scheme", "app://orvane", true},
      {"a local development server", "http://localhost:5173", true},
      {"a loopback page", "http://127.0.0.1:9000", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The same origin is tried with the request itself and with the preflight a browser sends
    // before a cross-origin PUT. Both must come to the same decision.
    auto simple = http_request(port(), "PUT", "/api/v1/settings/watch", {{"Origin", row.origin}}, "{}");
    auto preflight = http_request(port(), "OPTIONS", "/api/v1/settings/watch",
                                  {{"Origin", row.origin}, {"Access-Control-Request-Method", "PUT"}});
    if (row.allowed) {
      EXPECT_EQ(simple.status, 200) << simple.body;
      EXPECT_EQ(simple.header("access-control-allow-origin"), "*");
      EXPECT_EQ(preflight.status, 200);
      EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
    } else {
      // Building the expected text through Json gives it the same quoting and escaping as a
      // serialised answer, so the bodies can be compared exactly.
      const std::string detail = Json{{"detail", "Origin not allowed: '" + std::string(row.origin) +
                                                     "' (pages may call this service only from localhost; "
                                                     "QUAVIX_ALLOWED_ORIGINS adds origins)"}}
                                     .dump();
      EXPECT_EQ(simple.status, 403);
      EXPECT_EQ(simple.body, detail);
      EXPECT_EQ(simple.header("access-control-allow-origin"), "");
      EXPECT_EQ(preflight.status, 403);
      EXPECT_EQ(preflight.body, detail);
      EXPECT_EQ(preflight.header("access-control-allow-origin"), "");
    }
  }
  EXPECT_TRUE(service_answers(port()));
}

TEST(HardeningSettings, AllowedOriginsWidenTheList) {
  struct Case {
    const char* setting;
    const char* origin;
    int status;
  };
  const Case cases[] = {
      {"https://studio.example, http://lan-box:8080", "https://studio.example", 200},
      {"https://studio.example, http://lan-box:8080", "http://lan-box:8080", 200},
      {"https://studio.example, http://lan-box:8080", "https://attacker.example", 403},
      {"*", "https://attacker.example", 200},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.setting) + " / " + row.origin);
    // The setting is passed in the environment of a new process, so every row needs a service of
    // its own.
    auto server = start_server(BACKEND_BINARY, service_env({{"QUAVIX_ALLOWED_ORIGINS", row.setting}}));
    auto response = http_request(server.port, "GET", "/api/v1/health", {{"Origin", row.origin}});
    EXPECT_EQ(response.status, row.status);
    // An allowed origin is answered with "*" and not with its own name, even when it was listed
    // explicitly.
    EXPECT_EQ(response.header("access-control-allow-origin"), row.status == 200 ? "*" : "");
  }
}

TEST(HardeningSettings, TimeOutSettingsThatAreNoNumberOfSecondsAreNamed) {
  struct Case {
    const char* name;
    const char* value;
  };
  // "0" and "-1" are numbers but not positive, "soon" is no number, and "1,5" has a comma where a
  // decimal point is needed.
  const Case cases[] = {{"QUAVIX_HEADER_TIMEOUT", "soon"},
                        {"QUAVIX_HEADER_TIMEOUT", "0"},
                        {"QUAVIX_BODY_IDLE_TIMEOUT", "-1"},
                        {"QUAVIX_BODY_IDLE_TIMEOUT", "1,5"}};
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.name) + "=" + row.value);
    auto server = start_server(BACKEND_BINARY, service_env({{row.name, row.value}}));
    EXPECT_TRUE(server.process->wait_for_line("[backend] WARNING: " + std::string(row.name) +
                                              " must be a positive number of seconds, got '" + row.value +
                                              "'; using the default"));
    // A bad value must not keep the service from starting; it goes on with the default.
    EXPECT_TRUE(service_answers(server.port));
  }
}

TEST_F(HardeningTest, LineFeedsInLoggedValuesCannotForgeRecords) {
  // If the line breaks reached the log unchanged, the text after each of them would begin a line
  // that looks like a genuine record.
  const std::string path = "/nowhere/take.wav\n[backend] ERROR: forged record\r\n[backend] INFO: also forged";
  auto response =
      http_request(port(), "POST", "/api/v1/audio/transcribe", {}, Json{{"file_path", path}}.dump());
  // The request is accepted although the file does not exist; the failure comes later, in the job.
  ASSERT_EQ(response.status, 200) << response.body;
  auto accepted = process().wait_for_line("accepted audio transcribe request");
  ASSERT_TRUE(accepted);
  // The breaks must appear as a backslash and a letter, which keeps the whole value on one line.
  EXPECT_NE(accepted->find(
                "file=/nowhere/take.wav\\n[backend] ERROR: forged record\\r\\n[backend] INFO: also forged"),
            std::string::npos)
      << *accepted;
  // The scan below waits for the job's failure, so that lines logged up to then are covered as
  // well as the acceptance.
  ASSERT_TRUE(process().wait_for_line("audio transcribe job failed"));
  for (const auto& line : process().lines()) {
    // rfind with position 0 looks only at the start of the line. The forged text may occur within
    // a line, but must not begin one.
    EXPECT_NE(line.rfind("[backend] ERROR: forged", 0), 0u) << line;
    EXPECT_NE(line.rfind("[backend] INFO: also forged", 0), 0u) << line;
  }
}

TEST(HardeningLimits, BodyBytesInFlightAreCapped) {
  auto server = start_server(BACKEND_BINARY, service_env({{"QUAVIX_MAX_BODY_BYTES_IN_FLIGHT", "1000"}}));
  // The wrapping adds 8 characters to the 792 letters, so the body is 800 bytes. One fits into the
  // budget of 1000, but two together do not.
  const std::string body = R"({"x":")" + std::string(792, 'a') + R"("})";
  const std::string head = "POST /api/v1/audio/transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  HttpConnection holder(server.port);
  holder.send_raw(head + body.substr(0, 799));  // holds 799 bytes of the budget while its last byte waits
  // The holder's bytes are counted before the next connection is accepted only eventually: retry.
  std::string refusal;
  // The deadline keeps the loop from running forever if the 503 never comes; the check after it
  // then fails and prints the last reply.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto [status, reply] = raw_exchange(server.port, head + body);
    refusal = reply;
    if (status == 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(refusal.find(R"({"detail":"Too many request bytes in flight; try again shortly"})"),
            std::string::npos)
      << refusal;
  // The last byte completes the holder's body. It is valid JSON without the required file_path, so
  // a 422 shows that it was read to the end and judged.
  holder.send_raw(body.substr(799));
  auto answered = holder.read_some(std::chrono::seconds(5));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->rfind("HTTP/1.1 422", 0), 0u) << *answered;
  // Answered: its bytes are free again.
  EXPECT_EQ(http_request(server.port, "POST", "/api/v1/audio/transcribe", {}, body).status, 422);
}

// Sends `line` on `connection` every 100 ms until the service closes it;
// false when it is still open after `deadline`.
bool trickle_until_closed(HttpConnection& connection, const std::string& line,
                          std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The loop both sends and watches, because the closing may show up either as a failed send or in
  // wait_closed.
  while (std::chrono::steady_clock::now() < until) {
    try {
      connection.send_raw(line);
    } catch (const std::exception&) {
      return true;  // refused: the service closed it
    }
    // This wait is also the pause between two lines, so no separate sleep is needed.
    if (connection.wait_closed(std::chrono::milliseconds(100))) return true;
  }
  return false;
}

TEST(HardeningLimits, HeaderSentSlowlyIsCutAtItsDeadline) {
  // The limit of half a second is far below the 20 seconds the test allows, which leaves room for
  // a slow machine.
  auto server = start_server(BACKEND_BINARY, service_env({{"QUAVIX_HEADER_TIMEOUT", "0.5"}}));
  struct Case {
    const char* name;
    bool kept_alive;  // the header is the connection's second request's
  };
  for (const Case& row : {Case{"new connection", false}, Case{"kept-alive connection", true}}) {
    SCOPED_TRACE(row.name);
    HttpConnection connection(server.port);
    // The first request is answered completely, so the slow header that follows is the second on
    // this connection. The deadline must apply to it as well.
    if (row.kept_alive) {
      ASSERT_EQ(connection.request("GET", "/api/v1/health").status, 200);
    }
    // The blank line that would end the header is left out, so the request remains incomplete
    // however many lines follow.
    connection.send_raw("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // A line every 100 ms is progress, but the header as a whole is late.
    EXPECT_TRUE(trickle_until_closed(connection, "X-Slow: 1\r\n", std::chrono::seconds(20)));
  }
  EXPECT_TRUE(service_answers(server.port));
}

TEST(HardeningLimits, BodyThatStallsIsCutOneThatTricklesIsRead) {
  auto server = start_server(BACKEND_BINARY, service_env({{"QUAVIX_BODY_IDLE_TIMEOUT", "1"}}));
  // The number 7 is a wrong type for file_path, so a completely read body earns a 422. That tells
  // it apart from a connection that was cut. The text is 67 bytes long.
  const std::string body = R"({"file_path": 7, "pad": ")" + std::string(40, 'p') + R"("})";
  const std::string head = "POST /api/v1/audio/transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  HttpConnection stalled(server.port);
  // Only 10 of the 67 announced bytes are sent, and then nothing more.
  stalled.send_raw(head + body.substr(0, 10));
  EXPECT_TRUE(stalled.wait_closed(std::chrono::seconds(20)));

  // Twelve pieces 150 ms apart: longer in all than the idle deadline, never idle that long.
  HttpConnection trickling(server.port);
  trickling.send_raw(head);
  // Division rounded up: (67 + 11) / 12 is 6, so eleven pieces of 6 bytes and one of a single byte
  // are sent. Twelve pauses of 150 ms make 1.8 seconds, more than the idle limit of 1 second.
  const std::size_t piece = (body.size() + 11) / 12;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    trickling.send_raw(body.substr(at, piece));
  }
  auto answered = trickling.read_some(std::chrono::seconds(10));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->rfind("HTTP/1.1 422", 0), 0u) << *answered;
}

TEST(HardeningLimits, AnnouncedBodiesHoldNoBudgetUntilTheyArrive) {
  // Two announced bodies of 490 bytes would take 980 of the 1000 if announcing were enough,
  // leaving 20.
  auto server = start_server(BACKEND_BINARY, service_env({{"QUAVIX_MAX_BODY_BYTES_IN_FLIGHT", "1000"}}));
  const std::string body = R"({"file_path": 7, "pad": ")" + std::string(463, 'p') + R"("})";  // 490 bytes
  const std::string head = "POST /api/v1/audio/transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  // Two connections announce bodies that leave too little of the budget for
  // a third, and send none of them.
  std::vector<std::unique_ptr<HttpConnection>> announcers;
  for (int i = 0; i < 2; ++i) {
    announcers.push_back(std::make_unique<HttpConnection>(server.port));
    // A completed request first shows that the service has taken up the connection before the
    // unfinished one begins on it.
    ASSERT_EQ(announcers.back()->request("GET", "/api/v1/health").status, 200);
    announcers.back()->send_raw(head);
  }
  const std::string small = R"({"file_path": 7, "pad": ")" + std::string(40, 'p') + R"("})";
  // This body has 67 bytes, more than the 20 that would be left, so it gets through only if the
  // announced bytes are not charged.
  EXPECT_EQ(http_request(server.port, "POST", "/api/v1/audio/transcribe", {}, small).status, 422);
  // The bodies arrive one after the other, each answered before the next is sent, so no two of
  // them need the budget at once.
  for (auto& announcer : announcers) {
    announcer->send_raw(body);
    auto answered = announcer->read_some(std::chrono::seconds(10));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->rfind("HTTP/1.1 422", 0), 0u) << *answered;
  }
}

TEST(HardeningLimits, AtTheConnectionCapTheLongestWaitingHeaderMakesRoom) {
  // A header limit of 60 seconds is much longer than the 20 seconds waited below, so a connection
  // closed in that time was closed to make room and not for being late.
  auto server = start_server(BACKEND_BINARY,
                             service_env({{"QUAVIX_MAX_CONNECTIONS", "8"}, {"QUAVIX_HEADER_TIMEOUT", "60"}}));
  // Eight kept-alive connections, each then sending its next header slowly.
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(server.port));
    // Each connection is answered before the next is opened, which fixes the order in which they
    // begin to wait.
    ASSERT_EQ(slow.back()->request("GET", "/api/v1/health").status, 200) << i;
    slow.back()->send_raw("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  // This is the ninth connection under a cap of eight, and it must still be served.
  EXPECT_EQ(http_request(server.port, "GET", "/api/v1/health", {{"Connection", "close"}}).status, 200);
  // The first to wait was closed for it; the others are served when their headers end.
  EXPECT_TRUE(slow.front()->wait_closed(std::chrono::seconds(20)));
  for (std::size_t i = 1; i < slow.size(); ++i) {
    SCOPED_TRACE(i);
    // The blank line ends the header begun earlier, so a 200 shows that the connection was left
    // alone.
    slow[i]->send_raw("\r\n");
    auto reply = slow[i]->read_some(std::chrono::seconds(10));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind("HTTP/1.1 200", 0), 0u) << *reply;
  }
}

// Returns where prlimit(1) is installed, or "" when it is not.
std::string prlimit_path() {
  // The file must exist and be executable for the current user; the first match is used.
  for (const char* path : {"/usr/bin/prlimit", "/bin/prlimit"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// Starts the service with an open-file limit of `descriptors` (soft and hard).
struct LimitedService {
  // Owning the child here keeps it available to the test for as long as the port is in use.
  std::unique_ptr<testing_support::ChildProcess> process;
  int port = 0;
};

LimitedService start_limited(int descriptors, std::map<std::string, std::string> env) {
  // insert keeps values the caller already gave. Port 0 lets the system pick a free port, which is
  // read from the log below.
  env.insert({{"QUAVIX_API_PORT", "0"}, {"QUAVIX_API_HOST", "127.0.0.1"}});
  env.insert(QUIET_SERVICE.begin(), QUIET_SERVICE.end());
  LimitedService service;
  const std::string limit = std::to_string(descriptors);
  // prlimit sets both limits and then runs the service under them, so the limit does not affect
  // the test process itself.
  service.process = std::make_unique<testing_support::ChildProcess>(
      std::vector<std::string>{prlimit_path(), "--nofile=" + limit + ":" + limit, BACKEND_BINARY}, env);
  auto line = service.process->wait_for_line("listening on http://");
  // The output goes into the exception because the process is gone once the function has been
  // left.
  if (!line) throw std::runtime_error("service did not start:\n" + service.process->output());
  // The digits must follow a colon at the end of the line, so the port is taken and not a part of
  // the address.
  const auto match = regex_search(*line, R"(:(\d+)\s*$)");
  if (!match) throw std::runtime_error("no port in: " + *line);
  service.port = std::stoi((*match)[1]);
  return service;
}

// Retries a request on fresh connections until the service answers it (closed
// connections are noticed by the service asynchronously).
int status_within(int port, std::chrono::seconds deadline) {
  // The deadline is checked between attempts only. One attempt may itself wait several seconds for
  // a reply, so the function can return somewhat later.
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    try {
      status =
          raw_exchange(port, "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
              .first;
    } catch (const std::exception&) {
      // A connection that fails counts as no answer and is tried again, since the service may
      // still be short of descriptors.
      status = 0;
    }
    if (status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // On a time-out this is the status of the last attempt, which the caller's check then prints.
  return status;
}

class DescriptorLimit : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so start_limited is not called with an
  // empty program path.
  void SetUp() override {
    if (prlimit_path().empty()) GTEST_SKIP() << "prlimit is not installed";
  }
};

TEST_F(DescriptorLimit, ConnectionsBeyondTheCapGet503AndTheServiceRecovers) {
  // 96 descriptors: the default cap leaves half of them to the service's own
  // files. Every connection is busy (an event stream), so none makes room.
  auto service = start_limited(96, {});
  std::vector<std::unique_ptr<HttpConnection>> held;
  // 48 is half of 96, so these streams fill the cap exactly. begin() is used because an event
  // stream has no end to wait for.
  for (int i = 0; i < 48; ++i) {
    held.push_back(std::make_unique<HttpConnection>(service.port));
    ASSERT_EQ(held.back()->begin("GET", "/api/v1/watch/events").status, 200) << i;
  }
  auto [status, reply] = raw_exchange(service.port, "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(status, 503) << reply;
  EXPECT_NE(reply.find(R"({"detail":"Too many open connections; try again shortly"})"), std::string::npos);
  // Dropping eight connections closes them. The service notices this in its own time, which is why
  // the next check retries.
  held.resize(40);
  EXPECT_EQ(status_within(service.port, std::chrono::seconds(10)), 200);
  // A new stream shows that the freed places can be used for long connections too, not just for a
  // short request.
  held.push_back(std::make_unique<HttpConnection>(service.port));
  EXPECT_EQ(held.back()->begin("GET", "/api/v1/watch/events").status, 200);
}

// Whether this build runs under AddressSanitizer (the service is built alike).
constexpr bool SANITIZED =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    // GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. The nested test
    // keeps a compiler without __has_feature from having to parse the call.
    true;
#else
    false;
#endif
#else
    false;
#endif

TEST_F(DescriptorLimit, AcceptFailuresAreLoggedOnceAndServingResumes) {
  // The sanitizer runtime needs descriptors of its own: it probes memory
  // through a pipe before its type checks, so with none left it reports a
  // bad object where there is none and stops the service.
  if (SANITIZED) GTEST_SKIP() << "the sanitizer runtime cannot work with every descriptor taken";
  // With a connection cap this high the descriptors run out first: 80 connections cannot fit into
  // 64 descriptors.
  auto service = start_limited(64, {{"QUAVIX_MAX_CONNECTIONS", "100000"}});
  std::vector<std::unique_ptr<HttpConnection>> held;
  // The connects succeed even when the service cannot accept them, because the kernel completes
  // them and holds them in the listen queue.
  for (int i = 0; i < 80; ++i)
    held.push_back(std::make_unique<HttpConnection>(service.port));
  auto failed = service.process->wait_for_line("accepting a connection failed");
  ASSERT_TRUE(failed) << service.process->output();
  EXPECT_EQ(*failed,
            "[backend] ERROR: accepting a connection failed: Too many open files; retrying every 100ms");
  // Closing all connections gives the service its descriptors back, and the next retry can then
  // succeed.
  held.clear();
  EXPECT_EQ(status_within(service.port, std::chrono::seconds(10)), 200);
  // Waiting for this record ensures that the failure period is over before its log lines are
  // counted.
  ASSERT_TRUE(service.process->wait_for_line("[backend] INFO: accepting connections again"));
  const auto lines = service.process->lines();
  // The service retries every 100 ms, so a record for every attempt would flood the log. Exactly
  // one is expected for the whole period.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("accepting a connection failed") != std::string::npos;
                          }),
            1);
}

}  // namespace
