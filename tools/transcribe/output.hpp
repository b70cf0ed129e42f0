// The tool's output protocol: one JSON object of strings per line on standard
// output, written whole under one lock and flushed at once, and the exit
// statuses that follow a terminating object.
#pragma once

#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace transcribe {

// One output object: member names to string values.
using Fields = std::map<std::string, std::string>;

// Serialises every write to standard output.
extern std::mutex output_lock;

// Ends the process with a status. Tests pass one that throws instead.
using ExitFunction = std::function<void(int status)>;

// Returns the object as one line of compact JSON, without the line feed.
std::string line_text(const Fields& fields);

// Writes one line to `fd` under output_lock: the JSON, then one line feed,
// under one hold of the lock. When the reader has gone (the write fails),
// nothing more can be reported and the process ends with status 1.
void write_line(const Fields& fields, int fd = STDOUT_FILENO);

// Returns the exit status that follows `fields`: 1 with an "error" member, else 0.
int exit_status_for(const Fields& fields);

// Writes `fields` and ends the process with exit_status_for(fields) through
// `exit_fn` (std::_Exit when it is empty or returns).
[[noreturn]] void emit(const Fields& fields, int fd = STDOUT_FILENO, const ExitFunction& exit_fn = {});

}  // namespace transcribe
