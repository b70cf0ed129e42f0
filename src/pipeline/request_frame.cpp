/*
 * Settles what a request needs before its first model call: the input path, then the provider with
 * its reasoning level and keys. set_up_provider has to run before model_label, which reads proxy_
 * and provider_ and would otherwise answer from their defaults. progress and check_cancel don't
 * depend on it.
 */
#include "pipeline/request_frame.hpp"

#include <fmt/format.h>

#include "core/cancel.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "llm/settings.hpp"

namespace pipeline {

namespace fs = std::filesystem;

fs::path resolve_input_path(const std::string& file_path) {
  std::error_code error;
  fs::path path = fs::absolute(core::expand_user(file_path), error);
  if (error) path = core::expand_user(file_path);
  return path;
}

void require_input_file(const fs::path& path) {
  std::error_code error;
  // With the error_code overload a failed lookup also yields false, so a path that can't be
  // examined is reported as not found.
  if (!fs::exists(path, error))
    throw RequestInputError(fmt::format("File not found: {}", path.string()), core::FailureKind::bad_clip);
}

void RequestFrame::set_up_provider(llm::ReasoningLevel requested_reasoning_level, KeyNeed keys) {
  proxy_ = llm::is_proxy_mode();
  provider_ = llm::resolve_provider();
  reasoning_level_ = llm::request_reasoning_level(requested_reasoning_level, provider_);
  // Returning here leaves both keys as they were, which is empty on a fresh frame.
  if (!llm::provider_keys_needed(provider_)) return;
  if (keys == KeyNeed::classifier_and_response) {
    classifier_key_ = llm::require_provider_key(llm::ApiKeyRole::classifier);
    response_key_ = llm::require_provider_key(llm::ApiKeyRole::response);
  } else {
    response_key_ = llm::require_provider_key(llm::ApiKeyRole::response);
    classifier_key_ = llm::resolve_provider_key(llm::ApiKeyRole::classifier);
  }
}

void RequestFrame::progress(const std::string& line) const {
  core::log_info("{}", line);
  if (sink_) sink_(line);
}

void RequestFrame::check_cancel() {
  core::throw_if_cancel_requested();
}

std::string RequestFrame::model_label(llm::ModelRole role) const {
  if (proxy_) return fmt::format("server-policy:{}", llm::role_name(role));
  if (llm::uses_openai_api(provider_))
    return llm::rewrite_openai_model(llm::openai_model_for_role(role), provider_);
  return llm::model_for_role(role, provider_);
}

}  // namespace pipeline
