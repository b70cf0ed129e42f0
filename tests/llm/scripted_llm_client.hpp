// A scripted LlmClient for tests of the stages that make model calls: each
// call takes the next step of one queue (a neutral answer, a provider's raw
// answer read in the call's wire format, or a failure to throw), after
// counting the call against the request's budget as the real transport does.
// Every call is recorded twice: as the stage made it and as the wire request
// it renders to under the provider in force. Safe to call from several
// threads.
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

// One call as its wire request, before its route. Its budget and telemetry
// pointers are the caller's and may dangle after the call.
using RecordedLlmRequest = llm::WireRequest;

class ScriptedLlmClient final : public llm::LlmClient {
 public:
  // Queues a provider's raw answer for the next unanswered call.
  ScriptedLlmClient& then_answer(core::Json answer);
  // Queues a neutral answer for the next unanswered call.
  ScriptedLlmClient& then_model_answer(llm::ModelAnswer answer);

  // Queues a failure for the next unanswered call.
  template <class Error>
  ScriptedLlmClient& then_throw(Error error) {
    return then_fail(std::make_exception_ptr(std::move(error)));
  }
  ScriptedLlmClient& then_fail(std::exception_ptr failure);

  llm::ModelAnswer call(const llm::ModelCall& call) override;

  // Returns every call received, in order, as the stage made it.
  std::vector<llm::ModelCall> calls() const;
  // Returns every call received, in order, as its wire request.
  std::vector<RecordedLlmRequest> requests() const;
  // Returns the calls rendered in the Responses or the Messages format.
  std::vector<llm::WireRequest> openai_requests() const;
  std::vector<llm::WireRequest> anthropic_requests() const;

  // Returns how many queued steps no call has taken yet.
  std::size_t steps_left() const;

 private:
  using Step = std::variant<core::Json, llm::ModelAnswer, std::exception_ptr>;

  mutable std::mutex lock_;
  std::deque<Step> steps_;
  std::vector<llm::ModelCall> calls_;
  std::vector<RecordedLlmRequest> requests_;
};

}  // namespace llm_testing
