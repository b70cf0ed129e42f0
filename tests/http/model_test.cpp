#include "http/model.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

const ModelPtr kNested = Model::make({Field::number("bpm").required()});
const ModelPtr kModel = Model::make({
    Field::string("midi_path").required(),
    Field::string("mode").one_of({"edit", "ask", "create"}).default_to("edit"),
    Field::integer("count").minimum(1).maximum(8).default_to(1),
    Field::boolean("flag").default_to(false),
    Field::list("tags", Field::string("")).max_items(2).default_to(Json::array()),
    Field::object("nested", kNested).default_to(nullptr),
    Field::string("note").default_to(nullptr),
});

TEST(Model, FillsDefaultsInDeclarationOrderAndDropsUnknownMembers) {
  auto result = kModel->validate_text(R"({"extra": 1, "flag": "yes", "midi_path": "/a.mid", "count": 3.0})");
  ASSERT_TRUE(result.ok()) << result.errors.dump();
  EXPECT_EQ(
      result.value.dump(),
      R"({"midi_path":"/a.mid","mode":"edit","count":3,"flag":true,"tags":[],"nested":null,"note":null})");
}

TEST(Model, ValidatesNestedModelsAndListItems) {
  auto result = kModel->validate_text(R"({"midi_path": "x", "nested": {"bpm": "120.5"}, "tags": ["a"]})");
  ASSERT_TRUE(result.ok()) << result.errors.dump();
  EXPECT_EQ(result.value["nested"].dump(), R"({"bpm":120.5})");
  EXPECT_EQ(result.value["tags"].dump(), R"(["a"])");
}

TEST(Model, ReportsEachProblemWithLocationMessageAndType) {
  struct Case {
    const char* name;
    const char* body;
    const char* loc;
    const char* type;
    const char* msg;
  };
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
    auto result = kModel->validate_text(row.body);
    ASSERT_EQ(result.errors.size(), 1u) << result.errors.dump();
    const auto& problem = result.errors[0];
    EXPECT_EQ(problem["loc"].dump(), row.loc);
    EXPECT_EQ(problem["type"], row.type);
    EXPECT_EQ(problem["msg"], row.msg);
  }
}

TEST(Model, CollectsSeveralProblemsAtOnce) {
  auto result = kModel->validate_text(R"({"mode": 1, "count": "x"})");
  ASSERT_EQ(result.errors.size(), 3u) << result.errors.dump();
  EXPECT_EQ(result.errors[0]["loc"].dump(), R"(["body","midi_path"])");
  EXPECT_EQ(result.errors[1]["loc"].dump(), R"(["body","mode"])");
  EXPECT_EQ(result.errors[2]["type"], "int_parsing");
}

}  // namespace
}  // namespace http
