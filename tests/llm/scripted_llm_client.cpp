#include "llm/scripted_llm_client.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace llm_testing {

ScriptedLlmClient& ScriptedLlmClient::then_answer(core::Json answer) {
  std::lock_guard<std::mutex> guard(lock_);
  steps_.emplace_back(std::move(answer));
  return *this;
}

ScriptedLlmClient& ScriptedLlmClient::then_fail(std::exception_ptr failure) {
  std::lock_guard<std::mutex> guard(lock_);
  steps_.emplace_back(std::move(failure));
  return *this;
}

core::Json ScriptedLlmClient::send(const llm::OpenAiResponsesRequest& request) {
  return answer(request, request.budget);
}

core::Json ScriptedLlmClient::send(const llm::AnthropicMessagesRequest& request) {
  return answer(request, request.budget);
}

core::Json ScriptedLlmClient::answer(RecordedLlmRequest request, llm::OpenAICallBudget* budget) {
  std::lock_guard<std::mutex> guard(lock_);
  requests_.push_back(std::move(request));
  llm::detail::consume_openai_call_budget(budget);  // a spent budget takes no step, as nothing is sent
  if (steps_.empty())
    throw std::logic_error(fmt::format("ScriptedLlmClient: no scripted step for call {}", requests_.size()));
  Step step = std::move(steps_.front());
  steps_.pop_front();
  if (auto* failure = std::get_if<std::exception_ptr>(&step)) std::rethrow_exception(*failure);
  return std::get<core::Json>(std::move(step));
}

std::vector<RecordedLlmRequest> ScriptedLlmClient::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

std::vector<llm::OpenAiResponsesRequest> ScriptedLlmClient::openai_requests() const {
  std::vector<llm::OpenAiResponsesRequest> out;
  for (const auto& request : requests())
    if (const auto* openai = std::get_if<llm::OpenAiResponsesRequest>(&request)) out.push_back(*openai);
  return out;
}

std::vector<llm::AnthropicMessagesRequest> ScriptedLlmClient::anthropic_requests() const {
  std::vector<llm::AnthropicMessagesRequest> out;
  for (const auto& request : requests())
    if (const auto* anthropic = std::get_if<llm::AnthropicMessagesRequest>(&request))
      out.push_back(*anthropic);
  return out;
}

std::size_t ScriptedLlmClient::steps_left() const {
  std::lock_guard<std::mutex> guard(lock_);
  return steps_.size();
}

}  // namespace llm_testing
