// The model usage of one request: a client that passes every call on to the
// request's client and adds up what each call used, so that the request can
// log it and return it with its result. One per request, never shared
// between requests.
#pragma once

#include <mutex>

#include "llm/client.hpp"
#include "pipeline/process_result.hpp"

namespace pipeline {

class UsageTally final : public llm::LlmClient {
 public:
  explicit UsageTally(llm::LlmClient& client) : client_(client) {}

  // Sends the call through the request's client and counts it, answered or
  // failed; a call the budget refused before sending counts nothing.
  llm::ModelAnswer call(const llm::ModelCall& call) override;

  ModelUsage totals() const;

 private:
  void add(const llm::TokenUsage* usage, double seconds);

  llm::LlmClient& client_;
  mutable std::mutex mutex_;
  ModelUsage totals_;
};

// Logs the request's usage line at INFO.
void log_model_usage(const UsageTally& tally);

}  // namespace pipeline
