/*
 * Forwards model calls to a client, timing each one and adding its tokens and seconds to totals
 * kept under a mutex.
 */
#include "pipeline/usage_tally.hpp"

#include <chrono>

#include "core/logging.hpp"
#include "llm/errors.hpp"

namespace pipeline {

llm::ModelAnswer UsageTally::call(const llm::ModelCall& call) {
  const auto started = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  try {
    llm::ModelAnswer answer = client_.call(call);
    add(&answer.usage, seconds());
    return answer;
  } catch (const llm::CallLimitError&) {
    // This handler has to come before the catch-all, which would count the refused call.
    throw;
  } catch (...) {
    add(nullptr, seconds());
    throw;
  }
}

void UsageTally::add(const llm::TokenUsage* usage, double seconds) {
  const std::lock_guard lock(mutex_);
  totals_.calls += 1;
  totals_.seconds += seconds;
  // A failed call has no usage: it adds to the calls and seconds but not to the tokens.
  if (usage == nullptr) return;
  totals_.input_tokens += usage->input_tokens.value_or(0);
  totals_.cached_input_tokens += usage->cached_input_tokens.value_or(0);
  totals_.output_tokens += usage->output_tokens.value_or(0);
}

ModelUsage UsageTally::totals() const {
  const std::lock_guard lock(mutex_);
  return totals_;
}

void log_model_usage(const UsageTally& tally) {
  core::log_info("{}", tally.totals().line());
}

}  // namespace pipeline
