#include "core/json.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(CompactJson, KeepsOrderDropsBlanksEscapesNonAscii) {
  Json value = {{"b", 1}, {"a", {1.5, 120.0, "é"}}, {"emoji", "\xF0\x9F\x8E\xB9"}};
  EXPECT_EQ(compact_json(value), R"({"b":1,"a":[1.5,120.0,"\u00e9"],"emoji":"\ud83c\udfb9"})");
}

TEST(SpacedJson, UsesPythonSeparators) {
  Json value = {{"type", "log"}, {"message", "caf\xC3\xA9"}, {"result", {{"ok", true}, {"n", nullptr}}}};
  EXPECT_EQ(spaced_json(value),
            R"({"type": "log", "message": "caf\u00e9", "result": {"ok": true, "n": null}})");
  EXPECT_EQ(spaced_json(Json::array()), "[]");
  EXPECT_EQ(spaced_json(Json::object()), "{}");
}

TEST(SpacedJson, RoundTripsThroughParser) {
  Json value = {{"text", "\xE2\x99\xAA note \"quoted\" \\ \n"}};
  auto back = parse_json(spaced_json(value));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)["text"], value["text"]);
}

TEST(ParseJson, RejectsBrokenText) {
  EXPECT_FALSE(parse_json("{\"a\":").has_value());
  EXPECT_FALSE(parse_json("").has_value());
  EXPECT_TRUE(parse_json("[1, 2]").has_value());
}

TEST(PyRepr, QuotesLikePython) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "hello", "'hello'"},
      {"single quote only", "it's", "\"it's\""},
      {"both quotes", "it's \"x\"", "'it\\'s \"x\"'"},
      {"double only", "say \"hi\"", "'say \"hi\"'"},
      {"controls", "a\nb\tc\\d\x01", "'a\\nb\\tc\\\\d\\x01'"},
      {"utf8 kept", "caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"empty", "", "''"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(py_repr(row.input), row.expected);
  }
}

}  // namespace
}  // namespace core
