// One walk over a payload's tracks and notes in its JSON form, for every
// function that reads or rewrites them: the objects in the payload's
// `tracks` list, each such track's `notes` list, and the objects in it.
// Anything of another shape (a payload that is no object, `tracks` or
// `notes` that is no list, entries that are no objects) is passed over.
// Works on const and mutable values alike.
#pragma once

#include <concepts>
#include <type_traits>

#include "core/json.hpp"

namespace midi {

template <typename J>
concept PayloadValue = std::same_as<std::remove_const_t<J>, core::Json>;

// Returns the payload's `tracks` when it is an object holding a list there,
// else null.
template <PayloadValue J>
J* track_list(J& payload) {
  if (!payload.is_object()) return nullptr;
  const auto tracks = payload.find("tracks");
  return tracks != payload.end() && tracks->is_array() ? &*tracks : nullptr;
}

// Returns the track's `notes` when it is a list, else null.
template <PayloadValue J>
J* note_list(J& track) {
  if (!track.is_object()) return nullptr;
  const auto notes = track.find("notes");
  return notes != track.end() && notes->is_array() ? &*notes : nullptr;
}

// Calls `visit(track)` for every object in the payload's `tracks` list.
template <PayloadValue J, typename Visit>
void for_each_track(J& payload, Visit&& visit) {
  if (J* tracks = track_list(payload))
    for (J& track : *tracks)
      if (track.is_object()) visit(track);
}

// Calls `visit(track, notes)` for every track object whose `notes` is a list.
template <PayloadValue J, typename Visit>
void for_each_note_list(J& payload, Visit&& visit) {
  for_each_track(payload, [&](J& track) {
    if (J* notes = note_list(track)) visit(track, *notes);
  });
}

// Calls `visit(note)` for every object in those lists, track by track.
template <PayloadValue J, typename Visit>
void for_each_note(J& payload, Visit&& visit) {
  for_each_note_list(payload, [&](J&, J& notes) {
    for (J& note : notes)
      if (note.is_object()) visit(note);
  });
}

}  // namespace midi
