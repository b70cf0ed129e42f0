// Request models: a declared list of fields that validates a JSON body before
// any handler runs. Validation yields the body with every default filled in
// (declared fields only, in declaration order) or the list of problems that
// the 422 answer carries under "detail", each {type, loc, msg, input}. Every
// such problem of the service, path and query parameters included, is made by
// validation_problem, which bounds the `input` it echoes.
//
//   static const auto MODEL = http::Model::make({
//       http::Field::string("midi_path").required(),
//       http::Field::string("mode").one_of({"edit", "ask"}).default_to("edit"),
//       http::Field::list("context", http::Field::string("")).max_items(3).default_to(Json::array()),
//   });
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace http {

using core::Json;

// How much of a refused value a problem's `input` echoes: longer strings and
// keys are cut (and end in "..."), containers keep their first members down
// to a few levels and a few values in all; deeper containers become "...",
// further members are left out.
inline constexpr std::size_t PROBLEM_INPUT_MAX_STRING_BYTES = 256;
inline constexpr std::size_t PROBLEM_INPUT_MAX_MEMBERS = 32;
inline constexpr std::size_t PROBLEM_INPUT_MAX_DEPTH = 4;
inline constexpr std::size_t PROBLEM_INPUT_MAX_VALUES = 128;

// Returns a copy of `value` within the bounds above (the value itself when it
// is small). Walks at most PROBLEM_INPUT_MAX_DEPTH levels of any value.
Json bounded_problem_input(const Json& value);

// Returns one 422 problem {type, loc, msg, input} with a bounded `input`.
Json validation_problem(std::string_view type, Json loc, std::string msg, const Json& input);

// Reads the spellings of a boolean in a body or a query ("true", "1", "yes",
// "y", "on", "t" and their opposites, in any letter case, blanks around
// ignored); nothing for any other text.
std::optional<bool> boolean_text(std::string_view text);

class Model;
using ModelPtr = std::shared_ptr<const Model>;

enum class FieldType { string, integer, number, boolean, object, list, any };

class Field {
 public:
  static Field string(std::string name) { return Field(std::move(name), FieldType::string); }
  static Field integer(std::string name) { return Field(std::move(name), FieldType::integer); }
  static Field number(std::string name) { return Field(std::move(name), FieldType::number); }
  static Field boolean(std::string name) { return Field(std::move(name), FieldType::boolean); }
  static Field any(std::string name) { return Field(std::move(name), FieldType::any); }
  // A JSON object: free-form, or validated by `model` when given.
  static Field object(std::string name, ModelPtr model = nullptr);
  // A list whose items are validated as `item` (its name is ignored).
  static Field list(std::string name, Field item);

  // Must be present (null is accepted only when also nullable()).
  Field required() const;
  // May be absent; absent means `value`. A null default makes the field nullable.
  Field default_to(Json value) const;
  // Accepts null as a value.
  Field nullable() const;
  // Restricts a string to the listed values.
  Field one_of(std::vector<std::string> choices) const;
  Field min_items(std::size_t count) const;
  Field max_items(std::size_t count) const;
  Field max_length(std::size_t count) const;
  Field minimum(double value) const;
  Field maximum(double value) const;

  const std::string& name() const { return name_; }
  // Returns the JSON Schema (draft 2020-12, as OpenAPI 3.1 uses it) of the
  // values the field takes in their plain form, with its limits and default.
  Json json_schema() const;

 private:
  friend class Model;
  Field(std::string name, FieldType type) : name_(std::move(name)), type_(type) {}
  void validate(const Json& input, Json loc, Json& out, Json& errors) const;
  bool within_range(double number, const Json& loc, const Json& input, Json& errors) const;

  std::string name_;
  FieldType type_;
  bool required_ = false;
  bool nullable_ = false;
  std::optional<Json> default_;
  std::vector<std::string> choices_;
  std::optional<std::size_t> min_items_, max_items_, max_length_;
  std::optional<double> minimum_, maximum_;
  ModelPtr model_;
  std::shared_ptr<const Field> item_;
};

struct Validated {
  Json value;   // the body with defaults filled in (valid only when errors is empty)
  Json errors;  // array of problems
  bool ok() const { return errors.empty(); }
};

class Model {
 public:
  static ModelPtr make(std::vector<Field> fields);
  explicit Model(std::vector<Field> fields) : fields_(std::move(fields)) {}

  // Validates a parsed body; `loc` prefixes each problem's location.
  Validated validate(const Json& body, Json loc = Json::array({"body"})) const;
  // Parses and validates raw body text (an empty body counts as missing).
  // Text that nests deeper than core::MAX_JSON_DEPTH, or holds a number
  // beyond the range of a double, is a "json_invalid" problem like any other
  // text that is not JSON.
  Validated validate_text(const std::string& text) const;
  // Returns the JSON Schema of the bodies the model takes: an object with one
  // property per field and the required ones listed.
  Json json_schema() const;

 private:
  friend class Field;
  void validate_into(const Json& body, const Json& loc, Json& out, Json& errors) const;
  std::vector<Field> fields_;
};

}  // namespace http
