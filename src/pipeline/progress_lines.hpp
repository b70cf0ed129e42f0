// The progress lines of a process request that a demo replay shows as well,
// built in one place so that a replay reads like the real run it stands for.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "llm/providers.hpp"

namespace pipeline {

// The openings of the lines that start the semantic and the editor stage.
inline constexpr std::string_view SEMANTIC_STAGE_LINE = "Running semantic analysis";
inline constexpr std::string_view EDIT_STAGE_LINE = "Running MIDI edit";

// Returns "Classifying {what}...", naming the classifier model outside proxy mode.
inline std::string classifying_line(bool proxy, std::string_view what) {
  return proxy ? fmt::format("Classifying {}...", what)
               : fmt::format("Classifying {} with {}...", what, llm::DEV_OPENAI_MODEL_CLASSIFIER);
}

inline std::string intent_line(std::string_view intent) {
  return fmt::format("Intent: {}", intent);
}

// Returns the line that starts a stage: the model outside proxy mode, then the
// provider when one is given. A replay gives none and shows the shorter line.
inline std::string stage_line(std::string_view stage, bool proxy, std::string_view model,
                              std::optional<std::string_view> provider) {
  std::string line(stage);
  if (!proxy) line += fmt::format(" with {}", model);
  if (provider) line += fmt::format(" via {}", *provider);
  return line + "...";
}

inline std::string semantic_received_line(std::size_t chars) {
  return fmt::format("Semantic response received ({} chars).", chars);
}

inline std::string edit_complete_line(bool proxy, std::string_view provider, std::string_view model) {
  return proxy ? std::string("MIDI edit complete.")
               : fmt::format("MIDI edit complete. provider={} model={}", provider, model);
}

}  // namespace pipeline
