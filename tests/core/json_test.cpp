/*
 * Checks the JSON writers, the parser with its nesting limit, and the small helpers that read
 * members and render text. The compact writer is compared with the library's own dump, so its
 * shortcuts may not change a byte, while the spaced writer is held to fixed text with a blank
 * after each comma and colon. Depth matters on both sides: the writers must cope with very deep
 * values, and the parser must refuse them. Most tests are tables whose row name is traced on
 * failure.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace core {
namespace {

TEST(CompactJson, KeepsOrderDropsBlanksEscapesNonAscii) {
  // The emoji lies above U+FFFF, so its escape takes a surrogate pair: U+1F3B9 less 0x10000 is
  // 0xF3B9, whose upper bits give d83c and lower ten bits dfb9.
  Json value = {{"b", 1}, {"a", {1.5, 120.0, "é"}}, {"emoji", "\xF0\x9F\x8E\xB9"}};
  EXPECT_EQ(compact_json(value), R"({"b":1,"a":[1.5,120.0,"\u00e9"],"emoji":"\ud83c\udfb9"})");
}

// Scalars are written without the library's serializer where their text is
// plain; every value must still come out exactly as the library writes it.
TEST(CompactJson, WritesEveryScalarAsTheLibraryDoes) {
  const Json values[] = {
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      0.1,
      -0.0,
      1e300,
      true,
      false,
      nullptr,
      "",
      "plain text ~ with {braces} and 'quotes'",
      "quote \" and backslash \\",
      "tab\tline\nfeed\x01\x1f",
      "del \x7f",
      "caf\xC3\xA9",
      "broken \xC3 utf-8",
  };
  for (const Json& value : values) {
    SCOPED_TRACE(value.dump(-1, ' ', true, Json::error_handler_t::replace));
    // The replace handler is needed for the row with broken UTF-8, since the library's default
    // handler throws there. The next check wraps the value in an array, so a scalar must be
    // written the same at the top level and inside a container.
    EXPECT_EQ(compact_json(value), value.dump(-1, ' ', true, Json::error_handler_t::replace));
    EXPECT_EQ(compact_json(Json::array({value})), "[" + compact_json(value) + "]");
  }
  // Keys go through escaping just as values do, and an empty key is legal. They are all valid
  // UTF-8, so the default error handler serves here.
  const Json keys = {{"plain", 1}, {"with \"quote\"", 2}, {"caf\xC3\xA9", 3}, {"del\x7f", 4}, {"", 5}};
  EXPECT_EQ(compact_json(keys), keys.dump(-1, ' ', true));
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
  // Compares the parsed text rather than the written text, so quotes, the backslash, the newline
  // and the non-ASCII note must all survive escaping and parsing.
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
  // Python's repr rule: single quotes are the default, double quotes are used only when the text
  // holds a single quote and no double one, and with both present the single quote is escaped.
  // Valid non-ASCII text stays unescaped.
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
    EXPECT_EQ(text_literal(row.input), row.expected);
  }
}

// Builds arrays nested `depth` levels deep, innermost holding 1.
Json deep_array(std::size_t depth) {
  Json root = Json::array();
  Json* level = &root;
  // Counting starts at 1 because the root is already the first level. The pointer into the newest
  // child stays valid because its parent is never appended to again.
  for (std::size_t i = 1; i < depth; ++i) {
    level->push_back(Json::array());
    level = &level->back();
  }
  level->push_back(1);
  return root;
}

TEST(JsonWriters, WriteValuesFarDeeperThanAThreadStackAllowsByRecursion) {
  constexpr std::size_t depth = 200000;
  const Json deep = deep_array(depth);
  // One expected text serves both writers: each array holds a single element, so no separator is
  // ever written. The mixed value further down covers separators and empty containers.
  const std::string expected = std::string(depth, '[') + "1" + std::string(depth, ']');
  EXPECT_EQ(compact_json(deep), expected);
  EXPECT_EQ(spaced_json(deep), expected);
  Json mixed = {{"a", Json::array({1, Json::object({{"b", Json::array()}}), "x"})}, {"c", Json::object()}};
  EXPECT_EQ(spaced_json(mixed), R"({"a": [1, {"b": []}, "x"], "c": {}})");
  EXPECT_EQ(compact_json(Json("text")), R"("text")");
}

TEST(ParseJson, RefusesNestingBeyondTheLimit) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit itself is still accepted and one level more is refused, so a change of the
  // comparison by one shows up here.
  EXPECT_TRUE(parse_json(nested(MAX_JSON_DEPTH)).has_value());
  EXPECT_FALSE(parse_json(nested(MAX_JSON_DEPTH + 1)).has_value());
  EXPECT_FALSE(parse_json(nested(25000)).has_value());
}

TEST(ExcessNestingOffset, CountsBracketsOutsideStringsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_depth;
    std::optional<std::size_t> offset;
  };
  // The offset is that of the first bracket that goes past the limit. In {"a": [[1]]} with a limit
  // of 2, the brace at 0 and the bracket at 6 use up both levels, so the answer is 7. Surplus
  // closers must not push the depth below zero, where an unsigned count would wrap.
  const Case cases[] = {
      {"within", R"({"a": [[1]]})", 3, std::nullopt},
      {"one too deep", R"({"a": [[1]]})", 2, 7},
      {"siblings do not add up", "[[],[],[]]", 2, std::nullopt},
      {"brackets inside a string", R"(["[[[[{{{{"])", 1, std::nullopt},
      {"escaped quote keeps the string open", R"(["\"[[[["])", 1, std::nullopt},
      {"escaped backslash ends before the quote", R"(["\\", [[1]]])", 2, 8},
      {"unbalanced closers", "]]]][[", 2, std::nullopt},
      {"not JSON at all", "{{{", 2, 2},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(excess_nesting_offset(row.text, row.max_depth), row.offset);
  }
}

TEST(EscapeControlCharacters, EscapesEveryControlByteAndNothingElse) {
  EXPECT_EQ(escape_control_characters("a\nb\rc\td\x01\x1f\x7f"), R"(a\nb\rc\td\x01\x1f\x7f)");
  // Backslashes already in the text are left alone, so a real newline and a typed backslash
  // followed by n come out alike; the result is for reading, not for converting back.
  EXPECT_EQ(escape_control_characters("C:\\Users\\caf\xC3\xA9 \"q\""), "C:\\Users\\caf\xC3\xA9 \"q\"");
  EXPECT_EQ(escape_control_characters(""), "");
}

TEST(StringMember, GivesTheTextOnlyForAStringMemberOfAnObject) {
  struct Case {
    const char* name;
    Json object;
    std::optional<std::string> expected;
  };
  // Empty text is a found value, distinct from an absent member. Values that are not objects must
  // give nothing rather than throw, even an array or a string that contains the name.
  const std::vector<Case> cases = {
      {"string member", Json::parse(R"({"a": "x", "b": 1})"), "x"},
      {"empty string is a value", Json::parse(R"({"a": ""})"), ""},
      {"absent", Json::parse(R"({"b": "x"})"), std::nullopt},
      {"null", Json::parse(R"({"a": null})"), std::nullopt},
      {"number", Json::parse(R"({"a": 1})"), std::nullopt},
      {"nested object", Json::parse(R"({"a": {"a": "x"}})"), std::nullopt},
      {"array holding the name", Json::parse(R"(["a", "x"])"), std::nullopt},
      {"string value", Json("a"), std::nullopt},
      {"null value", Json(), std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(string_member(row.object, "a"), row.expected);
  }
}

TEST(PresentMember, SkipsNullAndNonObjects) {
  const Json object = Json::parse(R"({"a": 0, "n": null})");
  // Stops the test before the pointer is dereferenced on the next line. The member's value is 0,
  // which shows that presence is decided by null and not by truthiness.
  ASSERT_NE(present_member(object, "a"), nullptr);
  EXPECT_EQ(*present_member(object, "a"), Json(0));
  EXPECT_EQ(present_member(object, "n"), nullptr);
  EXPECT_EQ(present_member(object, "b"), nullptr);
  EXPECT_EQ(present_member(Json::parse(R"(["a"])"), "a"), nullptr);
}

TEST(LooseInteger, ReadsWholeNumbersFromNumbersAndText) {
  struct Case {
    const char* name;
    Json value;
    std::optional<long> expected;
  };
  // Floats lose their fraction toward zero, while text must be a whole integer to its last
  // character: 1.5 as a number gives 1, but "1.5" as text gives nothing. Booleans are refused
  // although they could convert to 0 or 1.
  const std::vector<Case> cases = {
      {"integer", Json(480), 480},
      {"negative", Json(-3), -3},
      {"float truncated", Json(479.9), 479},
      {"negative float toward zero", Json(-1.5), -1},
      {"infinite float", Json(std::numeric_limits<double>::infinity()), std::nullopt},
      {"digit text", Json("960"), 960},
      {"text with a sign", Json("-12"), -12},
      {"text with a tail", Json("12ticks"), std::nullopt},
      {"decimal text", Json("1.5"), std::nullopt},
      {"empty text", Json(""), std::nullopt},
      {"text beyond long", Json("99999999999999999999999"), std::nullopt},
      {"boolean", Json(true), std::nullopt},
      {"null", Json(), std::nullopt},
      {"array", Json::array({1}), std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(loose_integer(row.value), row.expected);
  }
}

}  // namespace
}  // namespace core
