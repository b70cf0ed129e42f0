// The watch endpoint group: watch settings, start, stop, status, conflict
// resolution and the watch event stream. Handlers borrow the `watch_runtime`
// object of the application context; the stream runs on the event loop whose
// executor the service keeps under `loop_executor`.
#pragma once

#include <functional>
#include <memory>

#include "http/router.hpp"
#include "watch/watch_runtime.hpp"

namespace watch {

// Mounts the watch routes under the router's prefix.
void mount_watch_routes(http::Router& router);

// Runs a task on the event loop, from any thread.
using LoopPoster = std::function<void(std::function<void()>)>;

// Returns the streamed response that sends `runtime`'s events after `cursor`;
// with `once` it ends after the first batch. The stream waits on the
// runtime's event hub and continues on the loop through `post_to_loop`.
http::Response watch_event_stream_response(std::shared_ptr<WatchFolderRuntime> runtime,
                                           LoopPoster post_to_loop, long long cursor, bool once);

}  // namespace watch
