/*
 * Writes a turn's typed members as the front end's JSON, leaving out the key of whatever did not
 * happen, while assistant_text is written even when empty.
 */
#include "collab/turn_result.hpp"

namespace collab {

using core::Json;

Json DeviceChange::to_json() const {
  return {{"device_index", device_index}, {"device_name", device_name}, {"changes", changes}};
}

Json CollabTurnResult::to_json() const {
  Json out = {{"intent", "collab"}, {"provider", provider}, {"model", model}};
  if (apply_draft) out["apply_draft"] = true;
  if (!device_changes.empty()) {
    Json list = Json::array();
    for (const DeviceChange& change : device_changes)
      list.push_back(change.to_json());
    out["device_changes"] = std::move(list);
  }
  // Presence decides here, not content: a set but empty string would still be written.
  if (output_path) out["output_path"] = *output_path;
  if (edit_summary) out["edit_summary"] = *edit_summary;
  out["assistant_text"] = assistant_text;
  return out;
}

}  // namespace collab
