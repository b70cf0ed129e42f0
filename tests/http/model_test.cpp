/*
 * Holds bodies against declared field lists and checks what comes back: a normalised value, or a
 * list of problem objects with type, location and message. Text goes through validate_text, which
 * parses before it validates, so a syntax or depth problem is reported without looking at the
 * fields; validate takes a value that is already parsed. Many tests share one immutable model, and
 * many compare dumped JSON, so the order of members counts as well as their values. The later
 * tests cover how much of a refused input a problem echoes back.
 */
#include "http/model.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

// Must stay above MODEL, which takes this pointer while it is built; objects at namespace scope in
// one file are initialised from top to bottom.
const ModelPtr NESTED = Model::make({Field::number("bpm").required()});
// One field for each kind of rule the tests need. Only midi_path has no default, so a body holding
// nothing else is valid, and a case can break one rule at a time. A null default also lets the
// field accept null.
const ModelPtr MODEL = Model::make({
    Field::string("midi_path").required(),
    Field::string("mode").one_of({"edit", "ask", "create"}).default_to("edit"),
    Field::integer("count").minimum(1).maximum(8).default_to(1),
    Field::boolean("flag").default_to(false),
    Field::list("tags", Field::string("")).max_items(2).default_to(Json::array()),
    Field::object("nested", NESTED).default_to(nullptr),
    Field::string("note").default_to(nullptr),
});

// The body gives flag before midi_path, yet the result follows the order of declaration. Values
// are converted on the way: "yes" becomes true and 3.0 becomes the integer 3, while absent fields
// take their defaults and extra is left out.
TEST(Model, FillsDefaultsInDeclarationOrderAndDropsUnknownMembers) {
  auto result = MODEL->validate_text(R"({"extra": 1, "flag": "yes", "midi_path": "/a.mid", "count": 3.0})");
  ASSERT_TRUE(result.ok()) << result.errors.dump();
  EXPECT_EQ(
      result.value.dump(),
      R"({"midi_path":"/a.mid","mode":"edit","count":3,"flag":true,"tags":[],"nested":null,"note":null})");
}

// A default keeps a field out of the required list, and a null default adds "null" to its type, as
// for nested and note. Bounds are written as 1.0 and 8.0 although count is an integer and its
// default prints as 1, so a change in how bounds are held shows up here.
TEST(Model, DescribesItselfAsAJsonSchema) {
  EXPECT_EQ(MODEL->json_schema().dump(),
            R"({"type":"object","properties":{)"
            R"("midi_path":{"type":"string"},)"
            R"("mode":{"type":"string","enum":["edit","ask","create"],"default":"edit"},)"
            R"("count":{"type":"integer","minimum":1.0,"maximum":8.0,"default":1},)"
            R"("flag":{"type":"boolean","default":false},)"
            R"("tags":{"type":"array","items":{"type":"string"},"maxItems":2,"default":[]},)"
            R"("nested":{"type":["object","null"],"properties":{"bpm":{"type":"number"}},"required":["bpm"],)"
            R"("default":null},)"
            R"("note":{"type":["string","null"],"default":null}},)"
            R"("required":["midi_path"]})");
  // Nullable choices admit null among them; a free value and a free object say no more than they check.
  const ModelPtr loose =
      Model::make({Field::string("level").one_of({"low", "high"}).nullable(), Field::any("anything"),
                   Field::object("options"), Field::list("ids", Field::integer("")).min_items(1).required(),
                   Field::string("path").max_length(4096)});
  // A field that is neither required nor given a default appears without a default member, so the
  // schema does not promise a value that validation would not fill in.
  EXPECT_EQ(loose->json_schema().dump(),
            R"({"type":"object","properties":{)"
            R"("level":{"type":["string","null"],"enum":["low","high",null]},"anything":{},)"
            R"("options":{"type":"object"},"ids":{"type":"array","items":{"type":"integer"},"minItems":1},)"
            R"("path":{"type":"string","maxLength":4096}},"required":["ids"]})");
}

TEST(Model, ValidatesNestedModelsAndListItems) {
  auto result = MODEL->validate_text(R"({"midi_path": "x", "nested": {"bpm": "120.5"}, "tags": ["a"]})");
  ASSERT_TRUE(result.ok()) << result.errors.dump();
  EXPECT_EQ(result.value["nested"].dump(), R"({"bpm":120.5})");
  EXPECT_EQ(result.value["tags"].dump(), R"(["a"])");
}

// Each body breaks exactly one rule, so the single problem can be checked whole. The location
// starts at "body" and adds a member name or a list index for each step inward, or the text offset
// when the JSON itself is broken.
TEST(Model, ReportsEachProblemWithLocationMessageAndType) {
  struct Case {
    const char* name;
    const char* body;
    const char* loc;
    const char* type;
    const char* msg;
  };
  // The two large counts guard the conversion to a 64-bit integer. Both are whole numbers, so the
  // fraction check lets them through, and 9223372036854775808 is one more than the largest signed
  // value. An empty body counts as missing rather than as broken JSON, and an explicit null for
  // midi_path is a wrong type, not a missing field. A list that is too long is reported at the
  // list, not at its third item.
  const Case cases[] = {
      {"missing", R"({})", R"(["body","midi_path"])", "missing", "Field required"},
      {"wrong type", R"({"midi_path": 5})", R"(["body","midi_path"])", "string_type",
       "Input should be a valid string"},
      {"enumeration", R"({"midi_path": "x", "mode": "delete"})", R"(["body","mode"])", "literal_error",
       "Input should be 'edit', 'ask' or 'create'"},
      {"list too long", R"({"midi_path": "x", "tags": ["a", "b", "c"]})", R"(["body","tags"])", "too_long",
       "List should have at most 2 items after validation, not 3"},
      {"list item", R"({"midi_path": "x", "tags": ["a", 1]})", R"(["body","tags",1])", "string_type",
       "Input should be a valid string"},
      {"nested missing", R"({"midi_path": "x", "nested": {}})", R"(["body","nested","bpm"])", "missing",
       "Field required"},
      {"nested not object", R"({"midi_path": "x", "nested": 3})", R"(["body","nested"])",
       "model_attributes_type", "Input should be a valid dictionary or object to extract fields from"},
      {"fractional integer", R"({"midi_path": "x", "count": 1.5})", R"(["body","count"])", "int_from_float",
       "Input should be a valid integer, got a number with a fractional part"},
      {"whole number past 64 bits", R"({"midi_path": "x", "count": 7.7e81})", R"(["body","count"])",
       "int_parsing_size", "Unable to parse input as an integer, exceeded maximum size"},
      {"2^63 as a number", R"({"midi_path": "x", "count": 9223372036854775808.0})", R"(["body","count"])",
       "int_parsing_size", "Unable to parse input as an integer, exceeded maximum size"},
      {"below minimum", R"({"midi_path": "x", "count": 0})", R"(["body","count"])", "greater_than_equal",
       "Input should be greater than or equal to 1"},
      {"above maximum", R"({"midi_path": "x", "count": 9})", R"(["body","count"])", "less_than_equal",
       "Input should be less than or equal to 8"},
      {"boolean", R"({"midi_path": "x", "flag": "maybe"})", R"(["body","flag"])", "bool_parsing",
       "Input should be a valid boolean, unable to interpret input"},
      {"null for required", R"({"midi_path": null})", R"(["body","midi_path"])", "string_type",
       "Input should be a valid string"},
      {"body not object", R"([1])", R"(["body"])", "model_attributes_type",
       "Input should be a valid dictionary or object to extract fields from"},
      {"empty body", "", R"(["body"])", "missing", "Field required"},
      {"broken JSON", R"({"midi_path": )", R"(["body",14])", "json_invalid", "JSON decode error"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto result = MODEL->validate_text(row.body);
    // Has to be an ASSERT, because the lines below read element 0. It ends the whole test, so the
    // rows after a failing one do not run.
    ASSERT_EQ(result.errors.size(), 1u) << result.errors.dump();
    const auto& problem = result.errors[0];
    EXPECT_EQ(problem["loc"].dump(), row.loc);
    EXPECT_EQ(problem["type"], row.type);
    EXPECT_EQ(problem["msg"], row.msg);
  }
}

// The optional keeps "reads as false" apart from "cannot be read". Surrounding blanks and case are
// ignored, as " TRUE " shows, but the whole text must be one spelling, so "yes please" is refused.
TEST(BooleanText, ReadsEverySpellingInAnyCaseAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<bool> value;
  };
  const Case cases[] = {
      {"true", true},
      {"1", true},
      {"yes", true},
      {"y", true},
      {"on", true},
      {"t", true},
      {" TRUE ", true},
      {"false", false},
      {"0", false},
      {"no", false},
      {"n", false},
      {"off", false},
      {"F", false},
      {"", std::nullopt},
      {"maybe", std::nullopt},
      {"2", std::nullopt},
      {"yes please", std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(boolean_text(row.text), row.value);
  }
}

// Validation does not stop at the first problem. The missing midi_path comes first although the
// body never mentions it, because problems follow the order of declaration.
TEST(Model, CollectsSeveralProblemsAtOnce) {
  auto result = MODEL->validate_text(R"({"mode": 1, "count": "x"})");
  ASSERT_EQ(result.errors.size(), 3u) << result.errors.dump();
  EXPECT_EQ(result.errors[0]["loc"].dump(), R"(["body","midi_path"])");
  EXPECT_EQ(result.errors[1]["loc"].dump(), R"(["body","mode"])");
  // Text that is no number at all has its own type, apart from int_from_float for 1.5 and
  // int_parsing_size for values too large.
  EXPECT_EQ(result.errors[2]["type"], "int_parsing");
}

TEST(Model, RefusesTextThatIsTooDeepOrOutOfRangeAsJsonProblems) {
  // The enclosing object is itself one level, so depth brackets make depth + 1 levels in all.
  const auto nested = [](std::size_t depth) {
    return R"({"midi_path": "x", "nested": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  struct Case {
    const char* name;
    std::string body;
    const char* problem;
  };
  // The offsets can be traced by hand. In the first row 29 characters come before the brackets and
  // the object is level 1, so the 128th bracket opens level 129 at offset 29 + 127 = 156. With
  // bare brackets the 129th stands at offset 128. For 1e400, which starts at offset 28, the
  // problem points at its last digit, 32.
  const Case cases[] = {
      {"one level too deep", nested(core::MAX_JSON_DEPTH),
       R"({"type":"json_invalid","loc":["body",156],"msg":"JSON nested deeper than 128 levels","input":{},)"
       R"("ctx":{"error":"JSON nested deeper than 128 levels"}})"},
      {"25,000 levels", std::string(25000, '[') + std::string(25000, ']'),
       R"({"type":"json_invalid","loc":["body",128],"msg":"JSON nested deeper than 128 levels","input":{},)"
       R"("ctx":{"error":"JSON nested deeper than 128 levels"}})"},
      {"number beyond a double", R"({"midi_path": "x", "count": 1e400})",
       R"({"type":"json_invalid","loc":["body",32],"msg":"JSON decode error","input":{},)"
       R"("ctx":{"error":"Number out of range"}})"},
      {"broken text", R"({"midi_path": )",
       R"({"type":"json_invalid","loc":["body",14],"msg":"JSON decode error","input":{},)"
       R"("ctx":{"error":"Expecting value"}})"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto result = MODEL->validate_text(row.body);
    // The dump is cut to 500 characters to keep a failure message readable if the echoed input is
    // not bounded.
    ASSERT_EQ(result.errors.size(), 1u) << result.errors.dump().substr(0, 500);
    EXPECT_EQ(result.errors[0].dump(), row.problem);
  }
  // The deepest accepted nesting still validates.
  auto deepest = MODEL->validate_text(nested(core::MAX_JSON_DEPTH - 1));
  // 127 brackets inside the object make exactly 128 levels, so parsing succeeds and the one
  // problem left is that nested holds an array instead of an object.
  ASSERT_EQ(deepest.errors.size(), 1u);
  EXPECT_EQ(deepest.errors[0]["type"], "model_attributes_type");
  EXPECT_EQ(deepest.errors[0]["input"].dump(), R"([[[["..."]]]])");
}

TEST(Model, LengthLimitsRefuseLongStringsAndEchoOnlyTheirStart) {
  // The limit applies to a field and, in ids, to each item of a list, where the problem names the
  // item's index.
  const ModelPtr model =
      Model::make({Field::string("file_path").max_length(4096).required(),
                   Field::list("ids", Field::string("").max_length(8)).default_to(nullptr)});
  // 4096 is still accepted and 4097 below is the first length refused, which pins the limit as
  // inclusive.
  EXPECT_TRUE(model->validate(Json{{"file_path", std::string(4096, 'p')}}).ok());
  auto result =
      model->validate(Json{{"file_path", std::string(4097, 'p')}, {"ids", {"short", "too long id"}}});
  ASSERT_EQ(result.errors.size(), 2u) << result.errors.dump();
  EXPECT_EQ(result.errors[0]["type"], "string_too_long");
  EXPECT_EQ(result.errors[0]["msg"], "String should have at most 4096 characters");
  // The echo is bounded separately from the field's own limit: a refused string of 4097 bytes
  // comes back as its first bytes and "...", while the 11 bytes of "too long id" come back whole.
  EXPECT_EQ(result.errors[0]["input"], std::string(PROBLEM_INPUT_MAX_STRING_BYTES, 'p') + "...");
  EXPECT_EQ(result.errors[1]["loc"].dump(), R"(["body","ids",1])");
  EXPECT_EQ(result.errors[1]["input"], "too long id");
}

TEST(ValidationProblem, EchoesSmallInputsWholeAndBoundsLargeOnes) {
  // The expected object holds k0 to k31, the first 32 members in the order they were added. In
  // sorted order k10 would come before k2 and a different set would be kept.
  Json wide = Json::object();
  for (int i = 0; i < 40; ++i)
    wide["k" + std::to_string(i)] = i;
  Json wide_expected = Json::object();
  for (int i = 0; i < 32; ++i)
    wide_expected["k" + std::to_string(i)] = i;
  // 255 ASCII bytes and a two-byte character straddling the cut.
  const std::string straddling = std::string(255, 'a') + "\xC3\xA9" + "tail";
  struct Case {
    const char* name;
    Json input;
    Json expected;
  };
  // A string of 256 bytes is echoed whole, and the dots are added only past that. In the
  // straddling case a cut at 256 would keep half of the two-byte character, so the cut moves back
  // to 255. Of the five nested arrays four survive, and the innermost is replaced by "...".
  const Case cases[] = {
      {"scalar", 5, 5},
      {"short string", "abc", "abc"},
      {"string at the limit", std::string(256, 's'), std::string(256, 's')},
      {"long string", std::string(100000, 's'), std::string(256, 's') + "..."},
      {"cut never splits a character", straddling, std::string(255, 'a') + "..."},
      {"small object", Json{{"a", Json::array({1, 2})}}, Json{{"a", Json::array({1, 2})}}},
      {"wide object keeps its first members", wide, wide_expected},
      {"deep value is cut off", Json::array({Json::array({Json::array({Json::array({Json::array({1})})})})}),
       Json::array({Json::array({Json::array({Json::array({"..."})})})})},
      {"long strings inside containers", Json{{"p", std::string(300, 'x')}},
       Json{{"p", std::string(256, 'x') + "..."}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const Json problem = validation_problem("string_type", Json::array({"body", "x"}), "message", row.input);
    // Comparing dumps also fixes the order type, loc, msg, input, and shows that no ctx member is
    // added.
    EXPECT_EQ(problem.dump(), Json({{"type", "string_type"},
                                    {"loc", Json::array({"body", "x"})},
                                    {"msg", "message"},
                                    {"input", row.expected}})
                                  .dump());
  }
}

// A missing field has no value of its own to echo, so the problem carries the object that lacks
// it. The megabyte in blob must therefore be cut to 256 bytes, or a small mistake would send the
// whole body back.
TEST(Model, MissingFieldEchoesABoundedBody) {
  Json body = Json::object();
  body["blob"] = std::string(1 << 20, 'b');
  auto result = MODEL->validate(body);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0]["type"], "missing");
  EXPECT_EQ(result.errors[0]["input"].dump(), Json({{"blob", std::string(256, 'b') + "..."}}).dump());
}

}  // namespace
}  // namespace http
