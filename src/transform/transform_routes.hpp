// POST /midi/transform: exact operations on a clip, answered at once. The
// body names the clip, a list of typed operations (operation_json.hpp) and
// an optional output stem; the answer holds the written file and the change
// summary. An operation the clip cannot take is 422 with the member at
// fault; a missing file is 404, a file that is no readable MIDI 400.
#pragma once

#include "http/router.hpp"

namespace transform {

// Most operations one request may chain.
inline constexpr std::size_t MAX_OPERATIONS = 16;

void mount_transform_routes(http::Router& router);

}  // namespace transform
