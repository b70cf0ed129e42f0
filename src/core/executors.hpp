// The places work can run, as plain callables: the event loop thread
// (handlers, the job registry, sessions) and three bounded pools for work
// that blocks, one per lane, so that long work never delays short work:
// `workers` for short blocking handlers (settings, status, health), `jobs`
// for job bodies and `calls` for model calls a client waits for
// (suggestions). A lane whose threads are all busy queues its tasks; the
// other lanes go on. Subsystems post through these without seeing the HTTP
// frame's event-loop library; the server fills them in.
#pragma once

#include <functional>

namespace core {

using Task = std::function<void()>;

struct Executors {
  std::function<void(Task)> loop;     // runs a task on the event loop thread, in posting order
  std::function<void(Task)> workers;  // runs a short blocking task on one of the worker threads
  std::function<void(Task)> jobs;     // runs a job's body on one of the job threads
  std::function<void(Task)> calls;    // runs a model call a client waits for on one of the call threads
};

}  // namespace core
