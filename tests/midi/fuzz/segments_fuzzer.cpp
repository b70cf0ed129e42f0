// libFuzzer target: any JSON as a payload or a segment list through loop
// compression and segment expansion, the forms a model's answer comes back in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "midi/segments.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core::set_log_stream(std::fopen("/dev/null", "w"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = core::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  for (const std::int64_t bar_ticks : {std::int64_t{1920}, std::int64_t{1}, std::int64_t{0}}) {
    try {
      (void)midi::expand_segments(*parsed, bar_ticks);
    } catch (const std::exception&) {
    }
    try {
      const core::Json compressed = midi::compress_payload(*parsed, bar_ticks);
      (void)midi::expand_payload(compressed, bar_ticks);
      (void)midi::describe_output_structure(compressed);
    } catch (const std::exception&) {
      // Value and runtime errors are the documented refusals.
    }
  }
  return 0;
}
