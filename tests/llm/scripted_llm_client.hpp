// A scripted LlmClient for tests of the stages that make model calls: each
// call takes the next step of one queue (an answer, or a failure to throw),
// after counting the call against the request's budget as the real transport
// does, and every request is recorded. Safe to call from several threads.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "llm/client.hpp"

namespace llm_testing {

// One request as the client received it. Its budget and telemetry pointers
// are the caller's and may dangle after the call.
using RecordedLlmRequest = std::variant<llm::OpenAiResponsesRequest, llm::AnthropicMessagesRequest>;

class ScriptedLlmClient final : public llm::LlmClient {
 public:
  // Queues an answer for the next unanswered call.
  ScriptedLlmClient& then_answer(core::Json answer);

  // Queues a failure for the next unanswered call.
  template <class Error>
  ScriptedLlmClient& then_throw(Error error) {
    return then_fail(std::make_exception_ptr(std::move(error)));
  }
  ScriptedLlmClient& then_fail(std::exception_ptr failure);

  core::Json send(const llm::OpenAiResponsesRequest& request) override;
  core::Json send(const llm::AnthropicMessagesRequest& request) override;

  // Returns every request received, in order.
  std::vector<RecordedLlmRequest> requests() const;
  std::vector<llm::OpenAiResponsesRequest> openai_requests() const;
  std::vector<llm::AnthropicMessagesRequest> anthropic_requests() const;

  // Returns how many queued steps no call has taken yet.
  std::size_t steps_left() const;

 private:
  using Step = std::variant<core::Json, std::exception_ptr>;
  core::Json answer(RecordedLlmRequest request, llm::OpenAICallBudget* budget);

  mutable std::mutex lock_;
  std::deque<Step> steps_;
  std::vector<RecordedLlmRequest> requests_;
};

}  // namespace llm_testing
