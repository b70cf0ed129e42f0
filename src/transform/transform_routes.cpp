/*
 * Turns a JSON request naming a MIDI file and a list of edits into a new file and a summary of
 * what was done. The route's handler hands the body, shaped by the two models, to one function
 * that works in a fixed order: resolve the path, parse the operations, load the clip, find the
 * named tracks, apply the steps, write the result. Expected exceptions become HTTP or domain
 * errors along the way, and an output is claimed only once every step has succeeded.
 */
#include "transform/transform_routes.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "core/paths.hpp"
#include "http/request.hpp"
#include "midi/loading.hpp"
#include "transform/clip_file.hpp"
#include "transform/operation_json.hpp"

namespace transform {
namespace {

namespace fs = std::filesystem;
using core::Json;
using http::Field;

// Each operation's members; which of them an operation reads, and their
// ranges, are checked as it is read (422 naming the member).
const http::ModelPtr OPERATION = http::Model::make({
    Field::string("op").one_of(operation_names()).required(),
    Field::string("track").max_length(1024).default_to(nullptr),
    Field::integer("semitones").default_to(nullptr),
    Field::integer("steps").default_to(nullptr),
    Field::string("key").max_length(16).default_to(nullptr),
    Field::string("mode").max_length(16).default_to(nullptr),
    Field::integer("axis").default_to(nullptr),
    Field::integer("octaves").default_to(nullptr),
    Field::string("grid").max_length(32).default_to(nullptr),
    Field::integer("strength").default_to(nullptr),
    Field::integer("window").default_to(nullptr),
    Field::integer("percent").default_to(nullptr),
    Field::integer("amount").default_to(nullptr),
    Field::string("unit").one_of({"ticks", "beats", "bars"}).default_to(nullptr),
    Field::string("length").max_length(32).default_to(nullptr),
    Field::integer("value").default_to(nullptr),
    Field::integer("centre").default_to(nullptr),
    Field::integer("from").default_to(nullptr),
    Field::integer("to").default_to(nullptr),
    Field::integer("first_bar").default_to(nullptr),
    Field::integer("last_bar").default_to(nullptr),
    Field::list("beats", Field::integer("")).max_items(64).default_to(nullptr),
    Field::integer("timing_ms").default_to(nullptr),
    Field::integer("velocity").default_to(nullptr),
    Field::integer("seed").minimum(0).default_to(nullptr),
    Field::integer("ms").default_to(nullptr),
    Field::string("direction").one_of({"up", "down"}).default_to(nullptr),
});

const http::ModelPtr TRANSFORM_REQUEST = http::Model::make({
    Field::string("file_path").max_length(4096).required(),
    Field::list("operations", Field::object("", OPERATION)).min_items(1).max_items(MAX_OPERATIONS).required(),
    Field::string("output_stem").max_length(4096).default_to(nullptr),
    Field::string("pitch_naming").one_of({"ableton", "logic"}).default_to("ableton"),
});

// Points the 422 at the failing operation by index, then at the member when the error names one:
// index 2 with field "amount" gives the location body, operations, 2, amount.
http::HttpError operation_problem(std::size_t index, const TransformError& error, const Json& input) {
  Json loc = Json::array({"body", "operations", index});
  if (!error.field().empty()) loc.push_back(error.field());
  // Echoes just the member's value if the request holds it, otherwise the whole operation. The
  // contains test comes first because a const lookup cannot add a missing key.
  const Json& at = error.field().empty() || !input.contains(error.field()) ? input : input[error.field()];
  return http::HttpError(422, Json::array({http::validation_problem("value_error", loc, error.what(), at)}));
}

fs::path input_path(const std::string& file_path) {
  std::error_code error;
  // The error_code overload does not throw; on failure the expanded path is used without being
  // made absolute.
  fs::path path = fs::absolute(core::expand_user(file_path), error);
  if (error) path = core::expand_user(file_path);
  // Also false for a directory or when the status cannot be read, so those are reported as not
  // found too.
  if (!fs::is_regular_file(path, error))
    throw core::DomainError(core::ErrorKind::not_found, fmt::format("File not found: {}", path.string()));
  try {
    midi::ensure_midi_input(path);
  } catch (const std::runtime_error& unsupported) {
    throw core::DomainError(core::ErrorKind::invalid_input, unsupported.what());
  }
  return path;
}

Json transform_clip(const Json& body) {
  const fs::path path = input_path(body["file_path"].get<std::string>());
  const Json& operations = body["operations"];
  // Every operation is read before the clip is: a bad one costs no read.
  std::vector<OperationSpec> specs;
  // Specs keep the request's order, so specs[i] always belongs to operations[i]; the track loop
  // below relies on this to blame the right entry.
  for (std::size_t i = 0; i < operations.size(); ++i) {
    try {
      specs.push_back(operation_from_json(operations[i]));
    } catch (const TransformError& error) {
      throw operation_problem(i, error, operations[i]);
    }
  }
  SourceClip clip;
  try {
    clip = read_source_clip(path, midi::parse_pitch_naming(body["pitch_naming"].get<std::string>()));
  } catch (const midi::MidiLoadError& error) {
    throw core::DomainError(core::ErrorKind::invalid_input, error.what());
  } catch (const midi::ClipTooLargeError& error) {
    throw core::DomainError(core::ErrorKind::invalid_input, error.what());
  }
  // Track names can be resolved only now, since they are looked up in the loaded payload. An
  // operation without a track gets nullopt and applies to every track it suits.
  std::vector<Step> steps;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    try {
      steps.push_back({specs[i].operation, specs[i].track
                                               ? std::optional(find_track(clip.payload, *specs[i].track))
                                               : std::nullopt});
    } catch (const TransformError& error) {
      throw operation_problem(i, error, operations[i]);
    }
  }
  Applied applied;
  try {
    // Order matters: pitch 60 transposed by 7 and then inverted around 60 ends at 53, while the
    // reverse order ends at 67.
    applied = apply(clip.payload, steps, clip.frame);
  } catch (const TransformError& error) {
    // The exception carries no step index, so the location stops at the whole operations list.
    throw http::HttpError(
        422, Json::array({http::validation_problem("value_error", Json::array({"body", "operations"}),
                                                   error.what(), operations)}));
  }
  core::OutputJob job;
  const std::optional<std::string> stem = core::string_member(body, "output_stem");
  const fs::path output = claim_edit_output(
      job, core::output_dirs().second, stem ? std::optional<std::string_view>(*stem) : std::nullopt, path);
  job.write_serialised(output, [&] { write_over_source(clip.file, applied.payload, output); });
  Json answer = {{"input_path", path.string()},
                 {"output_path", output.string()},
                 {"edit_summary", applied.summary},
                 {"changed", applied.changed}};
  // Present only when a humanize step ran, so the caller can send the seed back to repeat the
  // result.
  if (applied.seed) answer["seed"] = *applied.seed;
  return answer;
}

}  // namespace

void mount_transform_routes(http::Router& router) {
  // The model must stay attached to the route: transform_clip reads file_path, operations and
  // pitch_naming without checking that they exist.
  router.add(
      "POST", "/midi/transform", http::TokenCheck::bearer, http::Execution::worker,
      [](http::RequestContext& ctx) { return http::Response::json(transform_clip(ctx.body)); },
      TRANSFORM_REQUEST);
}

}  // namespace transform
