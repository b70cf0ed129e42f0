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

}  // namespace llm_testing
