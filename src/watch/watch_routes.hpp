// The watch endpoint group: watch settings, start, stop, status, conflict
// resolution and the watch event stream. Handlers borrow the service's watch
// runtime; the stream waits for the runtime's events and resumes on the
// event loop.
#pragma once

#include <functional>
#include <memory>

#include "core/executors.hpp"
#include "http/router.hpp"
#include "watch/watch_runtime.hpp"

namespace watch {

// Mounts the watch routes under the router's prefix. Each event stream holds
// `watch_runtime` too, so that a stream a session still holds at shut-down
// never outlives it.
void mount_watch_routes(http::Router& router, std::shared_ptr<WatchFolderRuntime> watch_runtime,
                        std::function<void(core::Task)> post_to_loop);

// Returns the streamed response that sends `runtime`'s events after `cursor`
// as they come; with `once` it ends after the first batch.
http::Response watch_event_stream_response(std::shared_ptr<WatchFolderRuntime> runtime,
                                           std::function<void(core::Task)> post_to_loop, long long cursor,
                                           bool once);

}  // namespace watch
