// Fuzz target: JSON and string-field extraction over untrusted model text of
// any length. Built with libFuzzer in the clang tree of scripts/fuzz.sh;
// llm_test replays the corpus through the same entry point under any compiler.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "llm/extraction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto object = llm::extract_json_object_from_text(text)) {
    if (!object->is_object()) __builtin_trap();  // only objects may come back
  }
  (void)llm::extract_string_field_best_effort(text, "assistant_text");
  (void)llm::extract_string_field_best_effort(text, "");
  return 0;
}
