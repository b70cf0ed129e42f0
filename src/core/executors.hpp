// The two places work can run, as plain callables: the event loop thread
// (handlers, the job registry, sessions) and the worker pool (anything that
// blocks). Subsystems post through these without seeing the HTTP frame's
// event-loop library; the server fills them in.
#pragma once

#include <functional>

namespace core {

using Task = std::function<void()>;

struct Executors {
  std::function<void(Task)> loop;     // runs a task on the event loop thread, in posting order
  std::function<void(Task)> workers;  // runs a task on one of the worker threads
};

}  // namespace core
