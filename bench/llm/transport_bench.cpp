// Per-call overhead of the LLM transport against the local fake answering at
// once, over HTTP and HTTPS: the first call of a thread (TCP and, for HTTPS,
// TLS handshake), the following calls on the kept connection, and calls that
// are forced onto a new connection each time for comparison. Then telemetry
// rows per second with one writer and with 8 threads.
//
// Usage: llm_bench [calls=200] [rows=400]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "llm/fake_provider.hpp"
#include "llm/openai_responses.hpp"
#include "llm/telemetry.hpp"
#include "llm/transport.hpp"
#include "llm/wire_format.hpp"
#include "net/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's order alone. An even count gives the upper of
// the two middle values (index 2 of 4), and an empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The index is rounded down: 200 values give index 198, the second largest, so a single outlier
// among 200 calls does not show here.
double p99(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

// The clock starts before the request is built and stops after the answer is read, so the result
// holds request rendering and answer parsing as well as the round trip.
double call_ms() {
  const auto start = Clock::now();
  const llm::WireRequest request{.format = llm::WireFormat::openai_responses,
                                 .body = {{"model", "gpt-5.4"}, {"input", "hello"}},
                                 .model = "gpt-5.4",
                                 .call_kind = llm::LlmCallKind::editor,
                                 .api_key = "sk-bench"};
  // The last callback hands a failure back unchanged, with no translation into another error type.
  llm::detail::send_model_call(llm::openai_responses_http_call(request), llm::read_openai_responses_answer,
                               [](std::exception_ptr failure) { return failure; });
  return ms_since(start);
}

// Points the client at this fake by overwriting the base URL, so the HTTPS run replaces the
// address left by the HTTP run. The calls run one after another on the calling thread, whose kept
// connections are what is being compared.
void bench_transport(const char* label, llm_testing::FakeProvider& fake, int calls) {
  ::setenv("QUAVIX_OPENAI_BASE_URL", fake.base_url().c_str(), 1);
  fake.set_default("POST", "/v1/responses",
                   llm_testing::ScriptedAnswer::json(200, R"({"id":"resp_b","output_text":"ok"})"));
  // Without this, the first call could reuse a connection kept from earlier work and would not
  // show the handshake.
  net::reset_thread_connections();
  const int connections_before = fake.connections_accepted();
  const double first = call_ms();
  std::vector<double> following;
  for (int i = 0; i < calls; ++i)
    following.push_back(call_ms());
  // Both counts are read before the loop below, which opens new connections on purpose and would
  // swell them.
  const auto stats = net::connection_stats();
  // Includes the connection of the first call, so 1 means that every following call reused it.
  const int reused_connections = fake.connections_accepted() - connections_before;
  std::vector<double> fresh;
  // A quarter of the calls is enough for the comparison: 200 give 50. Fewer than 4 give none, and
  // the median prints as 0.
  for (int i = 0; i < calls / 4; ++i) {
    // Dropping the connection happens outside the timed call; opening the next one falls inside
    // it.
    net::reset_thread_connections();
    fresh.push_back(call_ms());
  }
  std::printf(
      "%-6s first call %7.3f ms | following: median %6.3f ms, p99 %6.3f ms (%llu requests, %llu new "
      "connection(s), fake accepted %d) | new connection every call: median %6.3f ms\n",
      label, first, median(following), p99(following), static_cast<unsigned long long>(stats.requests),
      static_cast<unsigned long long>(stats.new_connections), reused_connections, median(fresh));
}

// The context and the parsed answer are built once, outside the timing, and all writers read the
// same two objects.
void bench_telemetry(int rows) {
  const auto context =
      llm::context_from_summary(llm::LlmCallKind::editor, "mid", "instruction_text+midi_note_json",
                                "midi_note_json", llm::ClipSummary{});
  const llm::ModelAnswer response = llm::read_openai_responses_answer(
      {{"id", "resp_b"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}});
  auto run = [&](int threads) {
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    // The threads capture locals by reference, which holds because they are joined before the
    // lambda returns.
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        // The rows are split between the threads: 400 rows on 8 threads make 50 each.
        for (int i = 0; i < rows / threads; ++i)
          llm::record_llm_call({.provider = "openai",
                                .key_role = llm::ApiKeyRole::response,
                                .requested_model = "gpt-5.4",
                                .context = context,
                                .answer = &response,
                                .http_status = 200,
                                .duration_ms = 1.0});
      });
    // Joining before the clock is read makes the time run to the end of the slowest writer; it
    // also includes starting the threads.
    for (auto& worker : workers)
      worker.join();
    const double seconds = ms_since(start) / 1000.0;
    std::printf("telemetry %d thread(s): %d rows in %.2f s = %.0f rows/s\n", threads, rows, seconds,
                rows / seconds);
  };
  run(1);
  run(8);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 400;
  // The process id keeps the directories of simultaneous runs apart.
  const auto data =
      std::filesystem::temp_directory_path() / ("quavix-llm-bench-" + std::to_string(::getpid()));
  ::setenv("QUAVIX_DATA_DIR", data.c_str(), 1);
  ::setenv("QUAVIX_APP_DIR", data.c_str(), 1);
  // Settings inherited from the shell are dropped before the first call, so they cannot change
  // what is measured.
  for (const char* name :
       {"ORVANE_PROXY_URL", "ORVANE_BETA_TOKEN", "ORVANE_LLM_PROVIDER", "ORVANE_DEBUG_LLM_IO"})
    ::unsetenv(name);
  {
    llm_testing::FakeProvider plain;
    bench_transport("HTTP", plain, calls);
  }
  {
    // The certificates come first because both the client's CA bundle and the TLS fake are set up
    // from them.
    const auto certs = llm_testing::TestCertificates::create();
    ::setenv("QUAVIX_CA_BUNDLE", certs.ca_file.c_str(), 1);
    llm_testing::FakeProvider tls(certs);
    bench_transport("HTTPS", tls, calls);
    std::filesystem::remove_all(certs.dir);
  }
  bench_telemetry(rows);
  // Removed last, once the telemetry writers have been joined.
  std::filesystem::remove_all(data);
  return 0;
}
