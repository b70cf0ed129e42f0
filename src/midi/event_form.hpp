// The JSON event form of a track's events ("type", "time" and the kind's
// fields), which round-trips through the event model.
#pragma once

#include "core/json.hpp"
#include "midi/events.hpp"

namespace midi {

// The event form of one event: "type", "time", the kind's fields and, for
// meta events, "is_meta": true. Text fields are the raw bytes read as Latin-1.
core::Json event_to_json(const Event& event);
// Builds an event from its event form; throws EventError naming the reason.
// Unknown keys are refused; "is_meta" and "note_name" must be removed first.
Event event_from_json(const core::Json& message);

}  // namespace midi
