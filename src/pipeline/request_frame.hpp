// What a process request and a collab turn set up alike before their first
// model call: the input path, the provider with its keys and reasoning
// level, the model labels that progress lines and results show, the progress
// sink and one way to stop when the job is cancelled.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/failure_kind.hpp"
#include "llm/providers.hpp"

namespace pipeline {

// A request that cannot be run as asked: a missing file, an empty
// instruction, an unknown turn kind. Its message is the job's error text.
class RequestInputError : public core::DomainError, public core::HasFailureKind {
 public:
  explicit RequestInputError(const std::string& message,
                             core::FailureKind kind = core::FailureKind::bad_request)
      : core::DomainError(core::ErrorKind::invalid_input, message), kind_(kind) {}
  core::FailureKind failure_kind() const noexcept override { return kind_; }

 private:
  core::FailureKind kind_;
};

// Returns `file_path` with "~" expanded, made absolute (as expanded when that fails).
std::filesystem::path resolve_input_path(const std::string& file_path);

// Throws RequestInputError("File not found: {path}") when nothing is at `path`.
void require_input_file(const std::filesystem::path& path);

// Which provider keys a request cannot run without.
enum class KeyNeed {
  classifier_and_response,  // both are required
  response,                 // the classifier key is used when present
};

class RequestFrame {
 public:
  using ProgressSink = std::function<void(const std::string&)>;

  explicit RequestFrame(ProgressSink sink) : sink_(std::move(sink)) {}

  // Resolves proxy mode, the provider, the request's reasoning level and,
  // where the provider needs them, the keys.
  void set_up_provider(llm::ReasoningLevel requested_reasoning_level, KeyNeed keys);

  // Logs `line` at INFO and hands it to the sink: a progress line.
  void progress(const std::string& line) const;

  // Throws core::CancelledError once the thread's work was cancelled.
  static void check_cancel();

  // The model a role's calls name, as progress lines and results show it;
  // "server-policy:{role}" in proxy mode.
  std::string model_label(llm::ModelRole role) const;

  bool proxy() const { return proxy_; }
  llm::LlmProvider provider() const { return provider_; }
  std::string provider_label() const { return std::string(llm::provider_name(provider_)); }
  llm::ReasoningLevel reasoning_level() const { return reasoning_level_; }
  const std::string& classifier_key() const { return classifier_key_; }
  const std::string& response_key() const { return response_key_; }

 private:
  ProgressSink sink_;
  bool proxy_ = false;
  llm::LlmProvider provider_ = llm::LlmProvider::openai;
  llm::ReasoningLevel reasoning_level_ = llm::ReasoningLevel::none;
  std::string classifier_key_;
  std::string response_key_;
};

}  // namespace pipeline
