// The result of one collab turn, apart from the turn loop so that the demo
// cache can record takes of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace collab {

// One accepted adjust_device_parameters call.
struct DeviceChange {
  long long device_index = 0;
  std::string device_name{};
  core::Json changes = core::Json::array();  // [{parameter_index, value}], as checked
  bool operator==(const DeviceChange&) const = default;

  // {device_index, device_name, changes}
  core::Json to_json() const;
};

// What a turn hands the front end: built as typed members by the turn and
// its tools, written as JSON in one place.
struct CollabTurnResult {
  std::string provider{};
  std::string model{};
  bool apply_draft = false;                    // the agent called apply_draft
  std::vector<DeviceChange> device_changes{};  // in call order
  std::optional<std::string> output_path{};    // a sketch succeeded
  std::optional<std::string> edit_summary{};   // with output_path, never empty
  std::string assistant_text{};

  // {intent: "collab", provider, model, apply_draft?, device_changes?,
  // output_path?, edit_summary?, assistant_text}
  core::Json to_json() const;
};

}  // namespace collab
