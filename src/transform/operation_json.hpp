// The typed operations as JSON objects, as the transform route and the
// command line take them: {"op": "transpose", "semitones": 7},
// {"op": "quantize", "grid": "1/16", "strength": 50}, ... (OPERATION_NAMES
// lists every "op"; README "Exact edits" lists their members). An optional
// "track" names the one track the operation is limited to.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "transform/operations.hpp"

namespace transform {

inline constexpr std::array<std::string_view, 22> OPERATION_NAMES{"transpose",
                                                                  "transpose_diatonic",
                                                                  "invert",
                                                                  "double_octave",
                                                                  "quantize",
                                                                  "swing",
                                                                  "shift",
                                                                  "double_time",
                                                                  "half_time",
                                                                  "reverse",
                                                                  "legato",
                                                                  "staccato",
                                                                  "fixed_length",
                                                                  "set_velocity",
                                                                  "add_velocity",
                                                                  "scale_velocity",
                                                                  "compress_velocity",
                                                                  "expand_velocity",
                                                                  "velocity_ramp",
                                                                  "accent",
                                                                  "humanize",
                                                                  "strum"};

// OPERATION_NAMES as strings (for a request model's choices).
std::vector<std::string> operation_names();

// One operation object read: the operation and the track name it gives.
struct OperationSpec {
  Operation operation;
  std::optional<std::string> track{};
};

// Reads an operation object. Throws TransformError whose field() names the
// member at fault ("op" for an unknown operation).
OperationSpec operation_from_json(const core::Json& object);

// Returns the index of the track `name` names (its name without regard to
// case, or its number from 1 as text). Throws TransformError (field "track").
std::size_t find_track(const midi::MidiPayload& payload, const std::string& name);

}  // namespace transform
