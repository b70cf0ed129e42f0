// libFuzzer target: any request body text through the request models the
// service declares for its body routes, then the 422 answer built from the
// problems. Neither validation nor the answer may crash, however deep, long
// or odd the text.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "http/model.hpp"
#include "http/request.hpp"

namespace {

using http::Field;
using http::Json;
using http::Model;

// The body models of the audio, hotkey and watch routes, and one model that
// uses every kind of field and constraint.
const http::ModelPtr MODELS[] = {
    Model::make({
        Field::string("file_path").max_length(4096).required(),
        Field::string("timing").one_of({"as_recorded", "infer_grid"}).default_to("as_recorded"),
        Field::boolean("demo_cache_replay").default_to(false),
    }),
    Model::make({
        Field::string("selected_program").max_length(128).default_to(nullptr),
        Field::list("visible_programs", Field::string("").max_length(128)).default_to(nullptr),
        Field::object("custom_hotkeys").default_to(nullptr),
    }),
    Model::make({Field::string("program_id").max_length(128).default_to(nullptr)}),
    Model::make({
        Field::string("watch_folder").max_length(4096).default_to(nullptr),
        Field::boolean("watching_requested").default_to(nullptr),
        Field::string("output_format").max_length(64).default_to(nullptr),
    }),
    Model::make({Field::boolean("proceed").required()}),
    Model::make({
        Field::string("midi_path").required(),
        Field::string("mode").one_of({"edit", "ask"}).default_to("edit"),
        Field::integer("count").minimum(1).maximum(8).default_to(1),
        Field::number("bpm").minimum(20).default_to(120),
        Field::list("tags", Field::string("")).min_items(1).max_items(2).default_to(Json::array()),
        Field::object("nested",
                      Model::make({Field::number("bpm").required(), Field::any("extra").nullable()}))
            .default_to(nullptr),
        Field::list("grid", Field::list("", Field::integer(""))).default_to(nullptr),
    }),
};

// Checks one model's result: a clean value can be written back, and a 422
// answer stays within its bounds.
void check(const http::Validated& result) {
  if (result.ok()) {
    (void)core::compact_json(result.value);
    return;
  }
  // What the client receives, and what the request log would describe.
  const http::Response answer = http::Response::error(422, result.errors);
  // Each problem echoes at most PROBLEM_INPUT_MAX_VALUES cut strings and keys.
  if (answer.body.size() > 4096 + result.errors.size() * 128 * 1200) __builtin_trap();
  (void)http::HttpError(422, result.errors).what();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The text stage (blank body, nesting, JSON syntax, a body that is not an
  // object) answers alike for every model: one model takes the text, and the
  // others see only bodies that reach their fields. Most mutated inputs stop
  // at the text stage, so this spares five parses and five identical answers.
  check(MODELS[0]->validate_text(text));
  const std::optional<Json> body = core::parse_json(text);
  if (!body || !body->is_object()) return 0;
  for (std::size_t i = 1; i < std::size(MODELS); ++i)
    check(MODELS[i]->validate(*body));
  return 0;
}
