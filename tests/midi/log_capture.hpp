// Captures the service log of a block of code, for tests that assert the
// exact lines a step writes.
#pragma once

#include <cstdio>
#include <string>

#include "core/logging.hpp"

namespace midi_test {

// Runs `body` with log records going to a temporary file; returns them.
// Failures of `body` propagate after the log stream is restored.
template <typename Body>
std::string captured_log(Body body) {
  std::FILE* file = std::tmpfile();
  core::set_log_stream(file);
  const auto read_back = [file] {
    core::set_log_stream(nullptr);
    std::rewind(file);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0)
      out.append(buf, n);
    std::fclose(file);
    return out;
  };
  try {
    body();
  } catch (...) {
    read_back();
    throw;
  }
  return read_back();
}

}  // namespace midi_test
