// A stand-in for the outside services on loopback: it speaks plain HTTP/1.1
// (or HTTPS with a certificate made for the test) and answers each route from
// a queue of scripted answers, recording every request it receives. It knows
// nothing of the service's own code, so the client is never tested against
// itself: OpenAI Responses, Anthropic Messages, Bedrock's invoke route, the
// proxy server and the transcription service are just routes and bodies here.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace llm_testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One piece of a streamed answer: sent as its own chunk once `delay` has
// passed since the piece before it (or since the request).
struct StreamPiece {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

struct ScriptedAnswer {
  int status = 200;
  Headers headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // wait before answering (cut short when the fake stops)
  bool drop_connection = false;        // close the connection instead of answering
  bool close_delimited = false;        // no Content-Length: the body ends when the connection closes
  // A streamed answer: the body is these pieces, chunk by chunk (`body` is
  // not sent). `cut_stream` closes the connection after the last piece
  // instead of ending the body.
  std::vector<StreamPiece> pieces{};
  bool cut_stream = false;

  // An answer with a JSON content type.
  static ScriptedAnswer json(int status, std::string body, Headers headers = {});
  // An answer whose body is the file's bytes, with a JSON content type.
  static ScriptedAnswer file(int status, const std::filesystem::path& path, Headers headers = {});
  // A streamed answer of status 200 with that content type.
  static ScriptedAnswer stream(std::string content_type, std::vector<StreamPiece> pieces);
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as received, with the query string
  std::string path;    // without the query string, not decoded
  Headers headers;     // in the order received, names as written by the client
  std::string body{};
  int connection = 0;  // 1 for the first connection the fake accepted, and so on

  // Returns the first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // Returns the header names in the order received.
  std::vector<std::string> header_names() const;
  core::Json json() const;
};

// Key files for a server certificate of "localhost" and 127.0.0.1 signed by a
// throw-away test CA, made with the openssl command line.
struct TestCertificates {
  std::filesystem::path dir;
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  // Creates a fresh set in a new temporary directory; throws on failure.
  static TestCertificates create();
};

class FakeProvider {
 public:
  // Plain HTTP when `tls` is empty; HTTPS with its certificate otherwise.
  explicit FakeProvider(std::optional<TestCertificates> tls = std::nullopt);
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" or "https://localhost:PORT".
  std::string base_url() const;

  // Queues an answer for METHOD PATH (path without query). Unscripted
  // requests get 404 {"error":"no scripted answer for METHOD PATH"}.
  void enqueue(const std::string& method, const std::string& path, ScriptedAnswer answer);
  // Answers METHOD PATH with `answer` whenever its queue is empty.
  void set_default(const std::string& method, const std::string& path, ScriptedAnswer answer);

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  int connections_accepted() const;
  // Connections the client closed while a streamed answer was still being
  // sent.
  int streams_closed_by_client() const;
  void clear_requests();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Reads a whole file (test data).
std::string read_file(const std::filesystem::path& path);

}  // namespace llm_testing
