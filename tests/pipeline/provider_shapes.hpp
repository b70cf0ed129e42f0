// The five ways a stage's call leaves the service (OpenAI direct, the proxy
// server, Anthropic direct, Bedrock, an OpenAI-compatible Chat Completions
// server), set up against one loopback fake, and the answers each of them
// gives.
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"
#include "llm/fake_provider.hpp"
#include "llm/provider_answers.hpp"
#include "llm/providers.hpp"
#include "llm/scoped_env.hpp"
#include "llm/stream_answers.hpp"
#include "net/http_client.hpp"
#include "support/scoped_env.hpp"

namespace pipeline_testing {

enum class ProviderShape { openai_direct, proxy, anthropic_direct, bedrock, openai_compatible };

inline const char* shape_name(ProviderShape shape) {
  switch (shape) {
    case ProviderShape::openai_direct:
      return "openai_direct";
    case ProviderShape::proxy:
      return "proxy";
    case ProviderShape::anthropic_direct:
      return "anthropic_direct";
    case ProviderShape::bedrock:
      return "bedrock";
    case ProviderShape::openai_compatible:
      return "openai_compatible";
  }
  return "?";
}

inline const std::vector<ProviderShape>& all_shapes() {
  static const std::vector<ProviderShape> shapes{ProviderShape::openai_direct, ProviderShape::proxy,
                                                 ProviderShape::anthropic_direct, ProviderShape::bedrock,
                                                 ProviderShape::openai_compatible};
  return shapes;
}

inline bool is_anthropic(ProviderShape shape) {
  return shape == ProviderShape::anthropic_direct || shape == ProviderShape::bedrock;
}

// An answer carrying `text` in the shape's wire format.
inline std::string answer_body(ProviderShape shape, const std::string& text) {
  if (is_anthropic(shape))
    return core::Json{{"id", "msg_1"},
                      {"type", "message"},
                      {"content", core::Json::array({{{"type", "text"}, {"text", text}}})},
                      {"stop_reason", "end_turn"}}
        .dump();
  if (shape == ProviderShape::openai_compatible) return llm_testing::chat_text_answer_body(text);
  return llm_testing::openai_text_answer_body(text);
}

// Points the service's LLM settings at `fake` in the given shape; the
// telemetry database goes to `data_dir`.
class ShapeEnvironment {
 public:
  ShapeEnvironment(ProviderShape shape, const llm_testing::FakeProvider& fake, const std::string& data_dir)
      : shape_(shape) {
    llm_testing::clear_llm_environment(env_);
    env_.set("QUAVIX_DATA_DIR", data_dir);
    env_.set("QUAVIX_APP_DIR", data_dir);
    switch (shape) {
      case ProviderShape::openai_direct:
        env_.set("QUAVIX_OPENAI_BASE_URL", fake.base_url());
        env_.set("OPENAI_CLASSIFIER_KEY", "sk-classifier");
        env_.set("OPENAI_RESPONSE_KEY", "sk-response");
        break;
      case ProviderShape::proxy:
        env_.set("ORVANE_PROXY_URL", fake.base_url());
        env_.set("ORVANE_BETA_TOKEN", "beta-token");
        break;
      case ProviderShape::anthropic_direct:
        env_.set("ORVANE_LLM_PROVIDER", "anthropic");
        env_.set("QUAVIX_ANTHROPIC_BASE_URL", fake.base_url());
        env_.set("ANTHROPIC_API_KEY", "sk-ant");
        break;
      case ProviderShape::bedrock:
        // The frontier models have no Bedrock profile; this provider's all do.
        env_.set("ORVANE_LLM_PROVIDER", "anthropic-opus-4-6");
        env_.set("ORVANE_ANTHROPIC_BEDROCK", "1");
        env_.set("QUAVIX_BEDROCK_BASE_URL", fake.base_url());
        env_.set("AWS_BEARER_TOKEN_BEDROCK", "bedrock-token");
        break;
      case ProviderShape::openai_compatible:
        // A local server with its models split by role, and no key.
        env_.set("ORVANE_LLM_PROVIDER", "openai_compatible");
        env_.set("ORVANE_COMPAT_BASE_URL", fake.base_url() + "/v1/");
        env_.set("ORVANE_COMPAT_MODEL", "qwen3-8b");
        env_.set("ORVANE_COMPAT_MODEL_EDITOR", "qwen3-coder-30b");
        break;
    }
  }

  // Turns streamed answers on (the proxy server still answers whole).
  void stream() {
    env_.set("QUAVIX_LLM_STREAMING", "1");
    streamed_ = shape_ != ProviderShape::proxy;
  }
  bool streamed() const { return streamed_; }

  // An answer carrying `text` as the shape sends it: whole, or streamed
  // once stream() was called.
  llm_testing::ScriptedAnswer answer(const std::string& text) const {
    const std::string body = answer_body(shape_, text);
    if (!streamed_) return llm_testing::ScriptedAnswer::json(200, body);
    const llm_testing::StreamShape stream =
        shape_ == ProviderShape::openai_direct      ? llm_testing::StreamShape::responses
        : shape_ == ProviderShape::anthropic_direct ? llm_testing::StreamShape::messages
        : shape_ == ProviderShape::bedrock          ? llm_testing::StreamShape::bedrock
                                                    : llm_testing::StreamShape::chat;
    return llm_testing::streamed_answer(stream, core::Json::parse(body));
  }

  // The path the shape's calls for `role` arrive on.
  std::string path(llm::ModelRole role) const {
    switch (shape_) {
      case ProviderShape::openai_direct:
        return "/v1/responses";
      case ProviderShape::proxy:
        return "/api/proxy";
      case ProviderShape::anthropic_direct:
        return "/v1/messages";
      case ProviderShape::bedrock:
        return "/model/" + net::percent_encode(llm::bedrock_model_id(llm::model_for_role(role))) +
               (streamed_ ? "/invoke-with-response-stream" : "/invoke");
      case ProviderShape::openai_compatible:
        return "/v1/chat/completions";
    }
    return {};
  }

  // The key a direct call of this shape sends as its classifier or response key.
  std::string key(bool classifier) const {
    switch (shape_) {
      case ProviderShape::openai_direct:
        return classifier ? "sk-classifier" : "sk-response";
      case ProviderShape::anthropic_direct:
        return "sk-ant";
      default:
        return "";
    }
  }

 private:
  ProviderShape shape_;
  bool streamed_ = false;
  testing_support::ScopedEnv env_;
};

}  // namespace pipeline_testing
