/*
 * Stands in for a model service by playing back queued steps. Tests queue answers or failures, the
 * code under test then takes them through call(), and the recorded calls and wire requests are
 * read back as copies. One mutex guards the queue and both records.
 */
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

ScriptedLlmClient& ScriptedLlmClient::then_model_answer(llm::ModelAnswer answer) {
  std::lock_guard<std::mutex> guard(lock_);
  steps_.emplace_back(std::move(answer));
  return *this;
}

llm::ModelAnswer ScriptedLlmClient::call(const llm::ModelCall& call) {
  // Rendering happens before anything is recorded, so a call that cannot be rendered leaves no
  // trace and takes no step.
  RecordedLlmRequest request = llm::render_wire_request(call);
  std::lock_guard<std::mutex> guard(lock_);
  // Recorded ahead of the budget check, so a call refused for its budget still shows up in both
  // records.
  calls_.push_back(call);
  requests_.push_back(request);
  llm::detail::consume_openai_call_budget(call.budget);  // a spent budget takes no step, as nothing is sent
  if (steps_.empty())
    throw std::logic_error(fmt::format("ScriptedLlmClient: no scripted step for call {}", requests_.size()));
  // Removed before it is acted on, so a failure is used up too and the next call moves on.
  Step step = std::move(steps_.front());
  steps_.pop_front();
  if (auto* failure = std::get_if<std::exception_ptr>(&step)) std::rethrow_exception(*failure);
  if (auto* answer = std::get_if<llm::ModelAnswer>(&step)) return std::move(*answer);
  return llm::read_wire_answer(request, std::get<core::Json>(std::move(step)));
}

std::vector<llm::ModelCall> ScriptedLlmClient::calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

std::vector<RecordedLlmRequest> ScriptedLlmClient::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

namespace {

std::vector<llm::WireRequest> in_format(const std::vector<RecordedLlmRequest>& requests,
                                        llm::WireFormat format) {
  std::vector<llm::WireRequest> out;
  for (const auto& request : requests)
    if (request.format == format) out.push_back(request);
  return out;
}

}  // namespace

std::vector<llm::WireRequest> ScriptedLlmClient::openai_requests() const {
  // requests() locks and returns a copy; holding lock_ here as well would deadlock, since
  // std::mutex is not recursive.
  return in_format(requests(), llm::WireFormat::openai_responses);
}

std::vector<llm::WireRequest> ScriptedLlmClient::anthropic_requests() const {
  return in_format(requests(), llm::WireFormat::anthropic_messages);
}

std::size_t ScriptedLlmClient::steps_left() const {
  std::lock_guard<std::mutex> guard(lock_);
  return steps_.size();
}

}  // namespace llm_testing
