// The watch endpoint group: watch settings, start, stop, status, conflict
// resolution and the watch event stream. Handlers borrow the `watch_runtime`
// object of the application context; the stream polls it from the event loop
// whose executor the service keeps under `loop_executor`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "http/router.hpp"
#include "watch/watch_runtime.hpp"

namespace watch {

// Mounts the watch routes under the router's prefix.
void mount_watch_routes(http::Router& router);

// Returns the streamed response that sends `runtime`'s events after `cursor`,
// polling every `poll_seconds` on `loop`; with `once` it ends after the first
// batch.
http::Response watch_event_stream_response(std::shared_ptr<WatchFolderRuntime> runtime,
                                           boost::asio::any_io_executor loop, long long cursor, bool once,
                                           double poll_seconds = 0.4);

}  // namespace watch
