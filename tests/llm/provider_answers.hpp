// Answers of the providers as the loopback fake sends them, for tests that
// script a service's model calls.
#pragma once

#include <string>

#include "core/json.hpp"

namespace llm_testing {

// The body of an OpenAI Responses answer whose one message carries `text`;
// an "incomplete" status says the output token limit cut it short.
inline std::string openai_text_answer_body(const std::string& text, const std::string& status = "completed") {
  core::Json answer = {
      {"id", "resp_1"},
      {"status", status},
      {"output",
       core::Json::array({{{"type", "message"},
                           {"role", "assistant"},
                           {"content", core::Json::array({{{"type", "output_text"}, {"text", text}}})}}})}};
  if (status == "incomplete") answer["incomplete_details"] = {{"reason", "max_output_tokens"}};
  return answer.dump();
}

// The body of a Chat Completions answer carrying `text`, as local servers
// send it; `finish_reason` "length" says the token limit cut it short.
inline std::string chat_text_answer_body(const std::string& text, const std::string& finish_reason = "stop") {
  return core::Json{{"id", "chatcmpl-1"},
                    {"object", "chat.completion"},
                    {"model", "local-model"},
                    {"choices", core::Json::array({{{"index", 0},
                                                    {"message", {{"role", "assistant"}, {"content", text}}},
                                                    {"finish_reason", finish_reason}}})}}
      .dump();
}

}  // namespace llm_testing
