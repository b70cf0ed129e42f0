/*
 * Turns request results into JSON and back, and formats model usage as text. Writing leaves out
 * optional fields that are unset, and reading treats optional fields that are missing or of the
 * wrong type as unset, so the two directions match. A result is rejected as a whole only when the
 * value is not an object or its intent is not accepted by parse_intent. ModelUsage is stricter:
 * one bad field drops the entire usage, though not the result around it.
 */
#include "pipeline/process_result.hpp"

#include <fmt/format.h>

#include <cmath>

namespace pipeline {
namespace {

using core::Json;

// A value of another type is treated like a missing key. An empty string counts as present.
std::optional<std::string> text_of(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Null, arrays and plain values count as absent. The object is returned as a copy, independent of
// the source.
std::optional<Json> object_of(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_object()) return std::nullopt;
  return *found;
}

// A question is written as "analysis"; ProcessResult::from_json maps that word back, so both
// places must change together.
std::string_view feedback_outcome_name(Intent intent) {
  return intent == Intent::question ? "analysis" : intent_name(intent);
}

// Only a count of exactly 1 is singular: "0 calls", "1 call", "1,200 calls". The plural just adds
// an s, so the noun must allow that.
std::string counted(long count, std::string_view noun) {
  return fmt::format("{} {}{}", grouped_count(count), noun, count == 1 ? "" : "s");
}

// Rounds to one decimal, halves away from zero: 12.34 becomes 123.4, then 123, then 12.3. The JSON
// and the text line both use it and so show the same figure.
double tenths(double seconds) {
  return std::round(seconds * 10) / 10;
}

}  // namespace

std::string grouped_count(long count) {
  // The sign is handled apart from the digits, so that it does not count towards the groups of
  // three. Where long has 32 bits, widening first lets even its lowest value be negated.
  const std::string digits = std::to_string(count < 0 ? -static_cast<long long>(count) : count);
  std::string out = count < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come form whole groups of three. For 1234567
    // that is at i = 1 with six left and at i = 4 with three left, giving "1,234,567". The test
    // for i > 0 keeps "123" from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Seconds are rounded here, so reading the JSON back restores them only to a tenth.
Json ModelUsage::to_json() const {
  return {{"calls", calls},
          {"input_tokens", input_tokens},
          {"cached_input_tokens", cached_input_tokens},
          {"output_tokens", output_tokens},
          {"seconds", tenths(seconds)}};
}

std::optional<ModelUsage> ModelUsage::from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ModelUsage usage;
  // Pairs each key with a pointer to its field, so that one loop checks and fills all four counts.
  for (const auto& [key, field] :
       {std::pair{"calls", &usage.calls}, std::pair{"input_tokens", &usage.input_tokens},
        std::pair{"cached_input_tokens", &usage.cached_input_tokens},
        std::pair{"output_tokens", &usage.output_tokens}}) {
    const auto found = value.find(key);
    // A count must be stored as an integer, so 3.0 is refused. The seconds below may be any
    // number, whole or not.
    if (found == value.end() || !found->is_number_integer()) return std::nullopt;
    *field = found->get<long>();
  }
  const auto seconds = value.find("seconds");
  if (seconds == value.end() || !seconds->is_number()) return std::nullopt;
  usage.seconds = seconds->get<double>();
  return usage;
}

std::string ModelUsage::line() const {
  return fmt::format("Model usage: {}, {} ({} cached), {}, {:.1f} s", counted(calls, "call"),
                     counted(input_tokens, "input token"), grouped_count(cached_input_tokens),
                     counted(output_tokens, "output token"), tenths(seconds));
}

// Gives an empty string when the request has no textual role; finish_chain() passes this value on
// for the file name.
std::string CreatedTrack::role() const {
  return text_of(request, "role").value_or("");
}

std::string CreatedTrack::track_name() const {
  return text_of(request, "track_name").value_or("");
}

Json CreatedTrack::to_json() const {
  // Works on a copy of the request, in which output_path replaces any entry of that name.
  // from_json removes the key again when it rebuilds the request.
  Json out = request;
  out["output_path"] = output_path;
  return out;
}

Json ProcessResult::to_json() const {
  Json out = {{"input_path", input_path},
              {"intent", intent_name(intent)},
              {"selected_app", program_id(selected_app)},
              {"provider", provider},
              {"reasoning_level", reasoning_level}};
  if (feedback_interaction_id) out["feedback_interaction_id"] = *feedback_interaction_id;
  if (feedback_outcome) out["feedback_outcome_type"] = feedback_outcome_name(*feedback_outcome);
  if (assistant_text) out["assistant_text"] = *assistant_text;
  // A list that is set but empty is written as an empty array, which differs from leaving the key
  // out.
  if (track_creation_requests) {
    Json tracks = Json::array();
    for (const CreatedTrack& track : *track_creation_requests)
      tracks.push_back(track.to_json());
    out["track_creation_requests"] = std::move(tracks);
  }
  if (output_path) out["output_path"] = *output_path;
  if (model) out["model"] = *model;
  if (structure) out["structure"] = *structure;
  if (edit_summary) out["edit_summary"] = *edit_summary;
  if (track_creation_request) out["track_creation_request"] = *track_creation_request;
  if (changes) out["changes"] = *changes;
  if (usage) out["usage"] = usage->to_json();
  return out;
}

std::optional<ProcessResult> ProcessResult::from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::optional<Intent> intent = parse_intent(text_of(value, "intent").value_or(""));
  if (!intent) return std::nullopt;
  // Missing plain text fields become empty strings, while missing optional ones stay unset, so
  // to_json leaves them out again.
  ProcessResult result{.input_path = text_of(value, "input_path").value_or(""),
                       .intent = *intent,
                       .selected_app = parse_program_id(text_of(value, "selected_app").value_or("")),
                       .provider = text_of(value, "provider").value_or(""),
                       .reasoning_level = text_of(value, "reasoning_level").value_or(""),
                       .feedback_interaction_id = text_of(value, "feedback_interaction_id"),
                       .assistant_text = text_of(value, "assistant_text"),
                       .output_path = text_of(value, "output_path"),
                       .model = text_of(value, "model"),
                       .structure = object_of(value, "structure"),
                       .edit_summary = text_of(value, "edit_summary"),
                       .track_creation_request = object_of(value, "track_creation_request"),
                       .changes = object_of(value, "changes")};
  // Null or malformed usage leaves the field unset without rejecting the result.
  if (const auto usage = value.find("usage"); usage != value.end())
    result.usage = ModelUsage::from_json(*usage);
  if (const std::optional<std::string> outcome = text_of(value, "feedback_outcome_type"))
    result.feedback_outcome =
        *outcome == "analysis" ? std::optional(Intent::question) : parse_intent(*outcome);
  if (const auto tracks = value.find("track_creation_requests");
      tracks != value.end() && tracks->is_array()) {
    // Set before the loop, so an empty array reads back as an empty list and not as an absent one.
    result.track_creation_requests.emplace();
    for (const Json& track : *tracks) {
      // Entries that are not objects are skipped, so the list can be shorter than the array.
      if (!track.is_object()) continue;
      Json request = track;
      // The key is erased from the copy only; the path is then read from the untouched original.
      request.erase("output_path");
      result.track_creation_requests->push_back(
          {std::move(request), text_of(track, "output_path").value_or("")});
    }
  }
  return result;
}

}  // namespace pipeline
