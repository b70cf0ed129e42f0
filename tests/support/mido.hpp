// Reads MIDI files the service wrote with python3-mido, an independent reader.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/subprocess.hpp"

namespace testing_support {

// Returns the note-ons (velocity above 0) mido reads in `file`; fails the
// test, and returns -1, when mido cannot read it.
inline int mido_note_count(const std::filesystem::path& file) {
  core::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  const core::ProcessResult run = core::run_process(
      {"/usr/bin/python3", "-c",
       "import sys, mido\nf = mido.MidiFile(sys.argv[1])\n"
       "print(sum(1 for t in f.tracks for m in t if m.type == 'note_on' and m.velocity > 0))",
       file.string()},
      options);
  EXPECT_TRUE(run.succeeded()) << file << ": " << run.err << run.error;
  return run.succeeded() ? std::stoi(run.out) : -1;
}

}  // namespace testing_support
