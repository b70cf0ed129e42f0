// The peak resident memory of a piece of work in this process: the kernel's
// high-water mark is reset first, so only what the work itself holds at its
// height counts, above what was in use when it began.
#pragma once

#include <malloc.h>

#include <fstream>
#include <optional>
#include <string>

namespace demo_testing {

// Whether this build runs under AddressSanitizer, whose quarantine keeps
// freed memory resident and so makes peaks meaningless (set by CMake).
constexpr bool SANITIZED = SANITIZED_BUILD;

// Returns a field of /proc/self/status in KiB (VmRSS, VmHWM), or -1.
inline long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Runs `work` and returns how many KiB the resident memory rose above its
// level at the start; nothing when the peak cannot be measured here.
template <typename Work>
std::optional<long> peak_growth_kib(Work&& work) {
  bool measured = !SANITIZED;
  if (measured) {
    // Memory the test freed before stays resident unless handed back, and the
    // work would reuse it unseen.
    ::malloc_trim(0);
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.flush();
    measured = static_cast<bool>(reset);
  }
  const long before = status_kib("VmRSS");
  work();
  const long peak = status_kib("VmHWM");
  if (!measured || before < 0 || peak < 0) return std::nullopt;
  return peak - before;
}

}  // namespace demo_testing
