/*
 * Checks JSON against declared fields and builds a cleaned copy beside a list of problems.
 * Model::validate_text turns away blank, too deeply nested and unparsable text, then hands the
 * parsed value to Model::validate, whose validate_into walks the fields and calls Field::validate
 * for those present. Object and list fields recurse from there, extending `loc` at each step. The
 * recursion shares one `errors` array, so a bad field does not stop its siblings from being
 * checked, and the cleaned value counts only when that array is empty. The same declarations also
 * produce the JSON Schema.
 */
#include "http/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/env.hpp"

namespace http {
namespace {

// Returns the length of the longest prefix of `text` within `limit` bytes
// that does not end inside a UTF-8 sequence.
std::size_t utf8_prefix(const std::string& text, std::size_t limit) {
  std::size_t end = std::min(limit, text.size());
  // Steps back while the first byte left out is a continuation byte (10xxxxxx). With a limit of
  // 256 and a two-byte character at offsets 255 and 256, `end` moves from 256 to 255 and the whole
  // character is dropped.
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return end;
}

std::string cut(const std::string& text) {
  if (text.size() <= PROBLEM_INPUT_MAX_STRING_BYTES) return text;
  return text.substr(0, utf8_prefix(text, PROBLEM_INPUT_MAX_STRING_BYTES)) + "...";
}

// Copies `value` within the bounds; `budget` counts the values still to be
// copied, so the copy stays small however wide each level is.
Json bounded(const Json& value, std::size_t depth, std::size_t& budget) {
  if (value.is_string()) return cut(value.get_ref<const std::string&>());
  if (!value.is_structured()) return value;
  // Tested only for containers, so a number or string inside the last permitted container is still
  // copied. The top value has depth 0, so a container at depth 4 is the first to become "...".
  if (depth >= PROBLEM_INPUT_MAX_DEPTH) return "...";
  Json out = value.is_object() ? Json::object() : Json::array();
  std::size_t kept = 0;
  for (auto it = value.begin(); it != value.end() && kept < PROBLEM_INPUT_MAX_MEMBERS && budget > 0;
       ++it, ++kept) {
    // `budget` is passed by reference, so nested values and later siblings draw on the same count.
    // Once it reaches 0, the loops at the outer levels stop as well.
    --budget;
    if (value.is_object()) {
      out[cut(it.key())] = bounded(it.value(), depth + 1, budget);
    } else {
      out.push_back(bounded(it.value(), depth + 1, budget));
    }
  }
  return out;
}

// Counts every byte of the body that the parser reads, so a failure can say
// where it stopped; builds nothing.
struct ErrorLocator : nlohmann::json_sax<Json> {
  std::size_t position = 0;
  int error_id = 0;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t chars_read, const std::string&, const Json::exception& error) override {
    // The count includes the byte the parser stopped on, so the zero-based offset is one less: 5
    // read means offset 4. The test for 0 keeps the unsigned subtraction from wrapping.
    position = chars_read > 0 ? chars_read - 1 : 0;
    error_id = error.id;
    return false;
  }
};

// Puts the byte offset after "body" in `loc`, where other problems have a field name, and adds the
// `ctx` member that validation_problem does not produce.
Json json_invalid(std::size_t position, std::string msg, std::string error) {
  Json problem =
      validation_problem("json_invalid", Json::array({"body", position}), std::move(msg), Json::object());
  problem["ctx"] = {{"error", std::move(error)}};
  return problem;
}

Json with(const Json& loc, const Json& part) {
  Json out = loc;
  out.push_back(part);
  return out;
}

std::string number_text(double value) {
  // Whole limits lose their fraction, so 10.0 reads "10" while 0.5 stays "0.5". The 1e15 bound
  // comes before the cast, which would be undefined for a double outside the range of long long.
  if (std::floor(value) == value && std::fabs(value) < 1e15)
    return fmt::format("{}", static_cast<long long>(value));
  return fmt::format("{}", value);
}

std::string choices_text(const std::vector<std::string>& choices) {
  std::string out;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // Choices a, b and c give "'a', 'b' or 'c'".
    if (i > 0) out += (i + 1 == choices.size()) ? " or " : ", ";
    out += "'" + choices[i] + "'";
  }
  return out;
}

}  // namespace

Json bounded_problem_input(const Json& value) {
  std::size_t budget = PROBLEM_INPUT_MAX_VALUES;
  return bounded(value, 0, budget);
}

std::optional<bool> boolean_text(std::string_view text) {
  const std::string value = core::normalized(text);
  for (const char* yes : {"true", "1", "yes", "y", "on", "t"})
    if (value == yes) return true;
  for (const char* no : {"false", "0", "no", "n", "off", "f"})
    if (value == no) return false;
  return std::nullopt;
}

Json validation_problem(std::string_view type, Json loc, std::string msg, const Json& input) {
  Json problem = Json::object();
  problem["type"] = std::string(type);
  problem["loc"] = std::move(loc);
  problem["msg"] = std::move(msg);
  problem["input"] = bounded_problem_input(input);
  return problem;
}

Field Field::object(std::string name, ModelPtr model) {
  Field field(std::move(name), FieldType::object);
  field.model_ = std::move(model);
  return field;
}

Field Field::list(std::string name, Field item) {
  Field field(std::move(name), FieldType::list);
  // A Field cannot contain itself by value, so the item lives behind a pointer. Being const, it
  // can be shared by the copies that the setters below make.
  field.item_ = std::make_shared<const Field>(std::move(item));
  return field;
}

// Like the setters after it, changes a copy and returns that. A call whose result is dropped has
// no effect, and a partly built field can serve as the base for several others.
Field Field::required() const {
  Field f = *this;
  f.required_ = true;
  return f;
}
Field Field::default_to(Json value) const {
  Field f = *this;
  if (value.is_null()) f.nullable_ = true;
  f.default_ = std::move(value);
  // The later call wins: default_to after required() makes the field optional again, while
  // required() after default_to keeps the default but validate_into no longer applies it.
  f.required_ = false;
  return f;
}
Field Field::nullable() const {
  Field f = *this;
  f.nullable_ = true;
  return f;
}
Field Field::one_of(std::vector<std::string> choices) const {
  Field f = *this;
  f.choices_ = std::move(choices);
  return f;
}
Field Field::min_items(std::size_t count) const {
  Field f = *this;
  f.min_items_ = count;
  return f;
}
Field Field::max_items(std::size_t count) const {
  Field f = *this;
  f.max_items_ = count;
  return f;
}
Field Field::max_length(std::size_t count) const {
  Field f = *this;
  f.max_length_ = count;
  return f;
}
Field Field::minimum(double value) const {
  Field f = *this;
  f.minimum_ = value;
  return f;
}
Field Field::maximum(double value) const {
  Field f = *this;
  f.maximum_ = value;
  return f;
}

// Returns true when `number` lies within the field's bounds; reports the problem otherwise.
bool Field::within_range(double number, const Json& loc, const Json& input, Json& errors) const {
  if (minimum_ && number < *minimum_) {
    errors.push_back(validation_problem("greater_than_equal", loc,
                                        "Input should be greater than or equal to " + number_text(*minimum_),
                                        input));
    return false;
  }
  if (maximum_ && number > *maximum_) {
    errors.push_back(validation_problem(
        "less_than_equal", loc, "Input should be less than or equal to " + number_text(*maximum_), input));
    return false;
  }
  return true;
}

// Validates one value; on success writes the clean value to `out`.
void Field::validate(const Json& input, Json loc, Json& out, Json& errors) const {
  // Null is settled before the type is looked at, so it skips the choices and limits of a nullable
  // field. For other fields it falls through to the type checks, where only `any` takes it.
  if (input.is_null() && nullable_) {
    out = nullptr;
    return;
  }
  switch (type_) {
    case FieldType::any:
      out = input;
      return;
    case FieldType::string: {
      if (!input.is_string()) {
        errors.push_back(validation_problem("string_type", loc, "Input should be a valid string", input));
        return;
      }
      const auto& text = input.get_ref<const std::string&>();
      if (!choices_.empty() && std::find(choices_.begin(), choices_.end(), text) == choices_.end()) {
        errors.push_back(
            validation_problem("literal_error", loc, "Input should be " + choices_text(choices_), input));
        return;
      }
      if (max_length_ && text.size() > *max_length_) {
        errors.push_back(
            validation_problem("string_too_long", loc,
                               fmt::format("String should have at most {} characters", *max_length_), input));
        return;
      }
      out = input;
      return;
    }
    case FieldType::integer: {
      Json value;
      if (input.is_number_integer()) {
        value = input;
      } else if (input.is_number_float()) {
        double number = input.get<double>();
        // The floor of infinity is infinity, so the finite test is needed beside the whole-number
        // test. 3.0 passes both, 3.5 fails the second.
        if (!std::isfinite(number) || std::floor(number) != number) {
          errors.push_back(validation_problem(
              "int_from_float", loc, "Input should be a valid integer, got a number with a fractional part",
              input));
          return;
        }
        // Whole, but past what a 64-bit integer holds (2^63): refused, not cast.
        constexpr double INTEGER_LIMIT = 9223372036854775808.0;
        // The limits are not symmetric: -2^63 fits a 64-bit integer and 2^63 does not. Without
        // this test the cast below could be undefined.
        if (number < -INTEGER_LIMIT || number >= INTEGER_LIMIT) {
          errors.push_back(validation_problem(
              "int_parsing_size", loc, "Unable to parse input as an integer, exceeded maximum size", input));
          return;
        }
        value = static_cast<long long>(number);
      } else if (input.is_string()) {
        const std::string text = core::trim(input.get<std::string>());
        try {
          std::size_t used = 0;
          long long parsed = std::stoll(text, &used);
          // stoll stops quietly at the first character it cannot use: "12x" gives 12 with `used`
          // at 2 of 3. The throw sends this case to the handler that also receives stoll's own
          // errors for text without a number or out of range.
          if (used != text.size()) throw std::invalid_argument(text);
          value = parsed;
        } catch (const std::exception&) {
          errors.push_back(validation_problem(
              "int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer",
              input));
          return;
        }
      } else {
        errors.push_back(validation_problem("int_type", loc, "Input should be a valid integer", input));
        return;
      }
      // The bounds see a double, but `out` gets the integer itself, so the string "7" leaves here
      // as the number 7.
      if (within_range(value.get<double>(), loc, input, errors)) out = value;
      return;
    }
    case FieldType::number: {
      Json value;
      if (input.is_number()) {
        value = input;
      } else if (input.is_string()) {
        const std::string text = core::trim(input.get<std::string>());
        try {
          std::size_t used = 0;
          double parsed = std::stod(text, &used);
          if (used != text.size() || text.empty()) throw std::invalid_argument(text);
          value = parsed;
        } catch (const std::exception&) {
          errors.push_back(validation_problem(
              "float_parsing", loc, "Input should be a valid number, unable to parse string as a number",
              input));
          return;
        }
      } else {
        errors.push_back(validation_problem("float_type", loc, "Input should be a valid number", input));
        return;
      }
      if (within_range(value.get<double>(), loc, input, errors)) out = value;
      return;
    }
    case FieldType::boolean: {
      if (input.is_boolean()) {
        out = input;
        return;
      }
      // Only the integers 0 and 1 stand in for booleans. 1.0 is held as a float, so it misses this
      // test and ends as "bool_type", as does 2.
      if (input.is_number_integer() && (input == 0 || input == 1)) {
        out = input == 1;
        return;
      }
      if (input.is_string()) {
        if (const std::optional<bool> value = boolean_text(input.get<std::string>())) {
          out = *value;
          return;
        }
        errors.push_back(validation_problem(
            "bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", input));
        return;
      }
      errors.push_back(validation_problem("bool_type", loc, "Input should be a valid boolean", input));
      return;
    }
    case FieldType::object: {
      if (!input.is_object()) {
        errors.push_back(
            model_ ? validation_problem("model_attributes_type", loc,
                                        "Input should be a valid dictionary or object to extract fields from",
                                        input)
                   : validation_problem("dict_type", loc, "Input should be a valid dictionary", input));
        return;
      }
      // Without a model the object is copied whole, unknown keys included; with one, just the
      // declared fields survive.
      if (!model_) {
        out = input;
        return;
      }
      Json nested = Json::object();
      model_->validate_into(input, loc, nested, errors);
      out = std::move(nested);
      return;
    }
    case FieldType::list: {
      if (!input.is_array()) {
        errors.push_back(validation_problem("list_type", loc, "Input should be a valid list", input));
        return;
      }
      // Size is checked before the items, so a list over the limit costs one problem, not one for
      // each bad item.
      if (max_items_ && input.size() > *max_items_) {
        errors.push_back(
            validation_problem("too_long", loc,
                               fmt::format("List should have at most {} item{} after validation, not {}",
                                           *max_items_, *max_items_ == 1 ? "" : "s", input.size()),
                               input));
        return;
      }
      if (min_items_ && input.size() < *min_items_) {
        errors.push_back(
            validation_problem("too_short", loc,
                               fmt::format("List should have at least {} item{} after validation, not {}",
                                           *min_items_, *min_items_ == 1 ? "" : "s", input.size()),
                               input));
        return;
      }
      Json items = Json::array();
      for (std::size_t i = 0; i < input.size(); ++i) {
        Json item;
        // `i` ends the location, so a bad third item of "context" in a body is reported at
        // ["body", "context", 2]. The item is appended even after a failure, which keeps positions
        // aligned.
        item_->validate(input[i], with(loc, i), item, errors);
        items.push_back(std::move(item));
      }
      out = std::move(items);
      return;
    }
  }
}

Json Field::json_schema() const {
  // JSON Schema's type names, in FieldType order (`any` has none).
  static constexpr const char* TYPE_NAMES[] = {"string", "integer", "number", "boolean", "object", "array"};
  Json schema = Json::object();
  if (type_ == FieldType::object && model_) {
    schema = model_->json_schema();
  } else if (type_ != FieldType::any) {
    // The index is the enumerator's value, so the table and FieldType must keep the same order:
    // `list`, with value 5, reads "array". `any` has value 6, past the end, and is kept out by the
    // test above.
    schema["type"] = TYPE_NAMES[static_cast<int>(type_)];
  }
  // Runs after the type is set because it wraps that value: "string" becomes ["string", "null"].
  // `any` has no "type" to wrap and takes null already.
  if (nullable_ && type_ != FieldType::any) schema["type"] = Json::array({schema["type"], "null"});
  if (!choices_.empty()) {
    schema["enum"] = choices_;
    // In JSON Schema `enum` limits the value whatever `type` says, so null has to be listed there
    // too.
    if (nullable_) schema["enum"].push_back(nullptr);
  }
  if (max_length_) schema["maxLength"] = *max_length_;
  if (minimum_) schema["minimum"] = *minimum_;
  if (maximum_) schema["maximum"] = *maximum_;
  if (item_) schema["items"] = item_->json_schema();
  if (min_items_) schema["minItems"] = *min_items_;
  if (max_items_) schema["maxItems"] = *max_items_;
  if (default_) schema["default"] = *default_;
  return schema;
}

Json Model::json_schema() const {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Field& field : fields_) {
    properties[field.name_] = field.json_schema();
    if (field.required_) required.push_back(field.name_);
  }
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

ModelPtr Model::make(std::vector<Field> fields) {
  return std::make_shared<const Model>(std::move(fields));
}

void Model::validate_into(const Json& body, const Json& loc, Json& out, Json& errors) const {
  for (const auto& field : fields_) {
    const Json field_loc = with(loc, field.name_);
    auto it = body.find(field.name_);
    if (it == body.end()) {
      // An absent field has three outcomes: a problem if required, null if there is no default,
      // else a copy of the default, which is not validated. The "missing" problem echoes the
      // enclosing object, as there is no value to show.
      if (field.required_ || !field.default_) {
        if (field.required_) {
          errors.push_back(validation_problem("missing", field_loc, "Field required", body));
        } else {
          out[field.name_] = nullptr;
        }
      } else {
        out[field.name_] = *field.default_;
      }
      continue;
    }
    Json clean;
    field.validate(*it, field_loc, clean, errors);
    // Stored even after a failure, when `clean` may be null or partly filled, so `errors` decides
    // whether the result can be used. Keys of the body that no field declares are not copied.
    out[field.name_] = std::move(clean);
  }
}

Validated Model::validate(const Json& body, Json loc) const {
  Validated result{Json::object(), Json::array()};
  // Gives one problem at `loc` for a body of the wrong kind, rather than a "missing" for each
  // required field.
  if (!body.is_object()) {
    result.errors.push_back(
        validation_problem("model_attributes_type", loc,
                           "Input should be a valid dictionary or object to extract fields from", body));
    return result;
  }
  validate_into(body, loc, result.value, result.errors);
  return result;
}

Validated Model::validate_text(const std::string& text) const {
  Validated result{Json::object(), Json::array()};
  if (core::trim(text).empty()) {
    result.errors.push_back(validation_problem("missing", Json::array({"body"}), "Field required", nullptr));
    return result;
  }
  // Has to come before the parse, so that text nested too deeply is turned away without building
  // its values.
  if (auto offset = core::excess_nesting_offset(text)) {
    const std::string message = fmt::format("JSON nested deeper than {} levels", core::MAX_JSON_DEPTH);
    result.errors.push_back(json_invalid(*offset, message, message));
    return result;
  }
  // With exceptions off, a failed parse comes back as a discarded value that carries neither
  // position nor cause.
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    // A second pass, building nothing, finds where the parser stopped.
    ErrorLocator locator;
    Json::sax_parse(text, &locator);
    // 406: a number beyond the range of a double ("1e400").
    result.errors.push_back(
        json_invalid(locator.position, "JSON decode error",
                     locator.error_id == 406 ? "Number out of range" : "Expecting value"));
    return result;
  }
  return validate(parsed);
}

}  // namespace http
