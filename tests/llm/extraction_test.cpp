/*
 * Checks how text, reasoning summaries, response ids and stop reasons are taken from OpenAI and
 * Anthropic answers, and how a JSON object or one string field is found in free model text. The
 * table tests parse or pass on each row's literal and compare the result with the row's expected
 * value, while the fixture tests load whole answers from TESTDATA_DIR. The last test runs stored
 * inputs through the fuzzer's entry point, so the test program must link that function as well.
 * The tests share no mutable state and can run in any order.
 */
#include "llm/extraction.hpp"

#include <gtest/gtest.h>

#include "llm/fake_provider.hpp"

// The fuzzer entry point is declared by hand, at global scope and with C linkage. Inside the
// namespace, or without extern "C", the declaration could name a different symbol.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace llm {
namespace {

// A file that cannot be opened makes read_file throw, which fails the test that asked for it
// instead of handing it an empty value.
core::Json fixture(const char* name) {
  return core::Json::parse(llm_testing::read_file(std::filesystem::path(TESTDATA_DIR) / name));
}

TEST(OpenAIText, Table) {
  struct Row {
    const char* name;
    const char* answer;
    const char* text;
  };
  // The rows fix an order of preference: a top-level output_text beats the output parts, and a
  // refusal counts only when there is no text part. Results are trimmed, so "  hi  " gives "hi".
  // Parts and the strings of a text array are joined by line feeds and blank ones dropped: "a"
  // followed by ["b"," ","c"] gives a, b and c on three lines. JSON parts come back as compact
  // JSON with their key order kept and non-ASCII letters escaped.
  const Row rows[] = {
      {"output_text wins",
       R"({"output_text":"  hi  ","output":[{"content":[{"type":"output_text","text":"no"}]}]})", "hi"},
      {"wrapped under response", R"({"response":{"output_text":"hi"}})", "hi"},
      {"data without known keys is not unwrapped", R"({"data":{"other":1},"output_text":"outer"})", "outer"},
      {"data with output", R"({"data":{"output":[{"content":[{"type":"text","value":"from value"}]}]}})",
       "from value"},
      {"only a refusal", R"({"output":[{"content":[{"type":"refusal","refusal":"I can't help"}]}]})",
       "I can't help"},
      {"text beats refusal",
       R"({"output":[{"content":[{"type":"refusal","refusal":"no"},{"type":"output_text","text":"yes"}]}]})",
       "yes"},
      {"output_json part", R"({"output":[{"content":[{"type":"output_json","json":{"b":1,"a":"é"}}]}]})",
       R"({"b":1,"a":"\u00e9"})"},
      {"json part falls back to value",
       R"({"output":[{"content":[{"type":"json","json":"x","value":{"k":2}}]}]})", R"({"k":2})"},
      {"parts joined by line feeds",
       R"({"output":[{"content":[{"type":"output_text","text":"a"}]},{"content":[{"type":"text","text":["b"," ","c"]}]}]})",
       "a\nb\nc"},
      {"object text container", R"({"output_text":{"value":" ","text":"t"}})", "t"},
      {"unknown parts skipped", R"({"output":[{"content":[{"type":"image","text":"x"}]},"junk"]})", ""},
      {"not an object", R"([1,2])", ""},
  };
  for (const Row& row : rows) {
    // Every row fails on the same source line, so the row's name is added to the failure message.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(detail::extract_text_from_openai_response(core::Json::parse(row.answer)), row.text);
  }
}

TEST(OpenAIText, ProviderFixtures) {
  const core::Json reasoning = fixture("openai-responses-reasoning-text.json");
  // Comparing the opening is enough to tell the JSON answer from the reasoning prose checked next,
  // which must not leak into it.
  EXPECT_TRUE(detail::extract_text_from_openai_response(reasoning).starts_with("{\"clip_id\":\"clip-7\""));
  EXPECT_EQ(detail::extract_reasoning_summary_from_openai_response(reasoning),
            "**Transposing the bass line**\n\nThe clip is four bars in A minor. Moving every note up three "
            "semitones "
            "puts it in C minor without leaving the instrument's range.");
  EXPECT_EQ(describe_incomplete_openai_response(reasoning), std::nullopt);
  EXPECT_EQ(detail::extract_response_id(reasoning),
            "resp_0b7d2a91c4e35f8a0068f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5");

  const core::Json incomplete = fixture("openai-responses-incomplete-max-output-tokens.json");
  // An answer that ran out of tokens before any text gives an empty string, not an error. The
  // function call below gives an empty string too, so only the describe function tells a cut-off
  // answer from a complete one without text.
  EXPECT_EQ(detail::extract_text_from_openai_response(incomplete), "");
  EXPECT_EQ(describe_incomplete_openai_response(incomplete), "incomplete: max_output_tokens");
  EXPECT_EQ(detail::extract_reasoning_summary_from_openai_response(incomplete), "");

  const core::Json tool = fixture("openai-responses-function-call.json");
  EXPECT_EQ(detail::extract_text_from_openai_response(tool), "");
  EXPECT_EQ(describe_incomplete_openai_response(tool), std::nullopt);
}

TEST(OpenAIIncomplete, Table) {
  struct Row {
    const char* name;
    const char* answer;
    std::optional<std::string> expected;
  };
  // A status that is not a string is ignored, and in_progress is not reported. An empty reason
  // adds no suffix, so the result is "failed" and not "failed: ". The wrapped row shows that the
  // status is also found under "response".
  const Row rows[] = {
      {"in progress", R"({"status":"in_progress"})", std::nullopt},
      {"status not text", R"({"status":3})", std::nullopt},
      {"no reason", R"({"status":"failed","incomplete_details":{"reason":""}})", "failed"},
      {"wrapped",
       R"({"response":{"id":"r","status":"incomplete","incomplete_details":{"reason":"content_filter"}}})",
       "incomplete: content_filter"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(describe_incomplete_openai_response(core::Json::parse(row.answer)), row.expected);
  }
}

TEST(OpenAIReasoning, SummaryParts) {
  // Only items of type reasoning count, so the message's summary is left out. Within them a part
  // may lack a type, but one with a type other than summary_text is skipped, as is a blank one.
  // The rest are trimmed and joined by a blank line, also across items: "one", "two" and "three "
  // give three paragraphs.
  const core::Json answer = core::Json::parse(R"({"output":[
    {"type":"reasoning","summary":[{"type":"summary_text","text":"one"},{"text":"two"},{"type":"other","text":"x"},{"text":"  "}]},
    {"type":"message","summary":[{"text":"ignored"}]},
    {"type":"reasoning","summary":[{"type":"summary_text","text":"three "}]}]})");
  EXPECT_EQ(detail::extract_reasoning_summary_from_openai_response(answer), "one\n\ntwo\n\nthree");
}

TEST(AnthropicAnswers, ProviderFixtures) {
  const core::Json thinking = fixture("anthropic-messages-thinking-text.json");
  EXPECT_TRUE(detail::extract_text_from_anthropic_response(thinking).starts_with("{\"clip_id\""));
  EXPECT_TRUE(detail::extract_reasoning_summary_from_anthropic_response(thinking).starts_with(
      "The clip is four bars"));
  EXPECT_EQ(describe_incomplete_anthropic_response(thinking), std::nullopt);

  // Text that comes with a tool call is still returned, and such an answer counts as complete.
  const core::Json tool = fixture("anthropic-messages-tool-use.json");
  EXPECT_EQ(detail::extract_text_from_anthropic_response(tool),
            "I'll transpose the chorus clip up three semitones.");
  EXPECT_EQ(describe_incomplete_anthropic_response(tool), std::nullopt);

  const core::Json truncated = fixture("anthropic-messages-max-tokens.json");
  EXPECT_EQ(describe_incomplete_anthropic_response(truncated), "max_tokens");
  // The cut-off outer object never balances, so the first note that does is
  // what the text yields; callers learn of the truncation from the describe
  // function above and must not take this for the answer.
  EXPECT_EQ(core::compact_json(
                *llm::extract_json_object_from_text(detail::extract_text_from_anthropic_response(truncated))),
            R"({"pitch":60,"start_beat":0,"length_beats":1,"velocity":96})");
  EXPECT_EQ(detail::extract_reasoning_summary_from_anthropic_response(truncated), "");
}

TEST(AnthropicIncomplete, Table) {
  struct Row {
    const char* name;
    const char* answer;
    std::optional<std::string> expected;
  };
  // A missing value means that the answer ended normally. A refusal gets its category appended
  // when there is one, so "cyber" gives "refusal: cyber", while null details leave plain
  // "refusal". A null reason or a top-level string must give nothing rather than throw.
  const Row rows[] = {
      {"refusal with category", R"({"stop_reason":"refusal","stop_details":{"category":"cyber"}})",
       "refusal: cyber"},
      {"refusal without details", R"({"stop_reason":"refusal","stop_details":null})", "refusal"},
      {"max tokens", R"({"stop_reason":"max_tokens"})", "max_tokens"},
      {"end turn", R"({"stop_reason":"end_turn"})", std::nullopt},
      {"stop sequence", R"({"stop_reason":"stop_sequence"})", std::nullopt},
      {"null reason", R"({"stop_reason":null})", std::nullopt},
      {"not an object", R"("text")", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(describe_incomplete_anthropic_response(core::Json::parse(row.answer)), row.expected);
  }
}

TEST(JsonFromText, Table) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> expected;  // compact JSON
  };
  // The first balanced object normally wins, and a brace that never closes is passed over, as in {
  // {"a":1}. When a balanced candidate is not valid JSON, a later object without an expected key
  // must not take its place: {not json} {"a":1} gives nothing. An inner object that does have such
  // a key is accepted, as with assistant_text inside the broken outer object. An array is not
  // opened to reach the object in it.
  const Row rows[] = {
      {"blank", "   ", std::nullopt},
      {"whole object", R"( {"intent":"edit"} )", R"({"intent":"edit"})"},
      {"prose around an object",
       R"(Sure! Here it is: {"intent":"question","confidence":0.9} Hope that helps.)",
       R"({"intent":"question","confidence":0.9})"},
      {"json fence", "```json\n{\"skill_ids\":[\"a\"]}\n```\ntrailing words", R"({"skill_ids":["a"]})"},
      {"one-line fence", "```{\"intent\":\"edit\"}```", R"({"intent":"edit"})"},
      {"fence without tag keeps brace line", "```\n{\"a\":1}\n```", R"({"a":1})"},
      {"inner object with expected key wins", R"({"outer":{"assistant_text":"hi","n":1}, broken: here})",
       R"({"assistant_text":"hi","n":1})"},
      {"first balanced not json, later valid without key", R"({not json} {"a":1})", std::nullopt},
      {"two objects joined by a word", R"({"a":1} and {"b":2})", R"({"a":1})"},
      {"array", R"([{"intent":"edit"}])", std::nullopt},
      {"string", R"("just text")", std::nullopt},
      {"truncated expected key", R"({"assistant_text":"It was cut)", std::nullopt},
      {"broken answer naming a key is not replaced", R"({"intent": oops} {"other":1})", std::nullopt},
      {"braces inside strings", R"(note {"assistant_text":"use } and { freely"} end)",
       R"({"assistant_text":"use } and { freely"})"},
      {"escaped quote in string", R"(x {"midi_json":{"a":"q\"}"}} y)", R"({"midi_json":{"a":"q\"}"}})"},
      {"key order kept in widening", R"(pre {"b":{"c":1},"intent":"x"} post)",
       R"({"b":{"c":1},"intent":"x"})"},
      {"unbalanced first brace skipped", R"({ {"a":1})", R"({"a":1})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto found = llm::extract_json_object_from_text(row.text);
    if (!row.expected) {
      // The streamed part is evaluated only when the expectation fails, and then `found` holds a
      // value, so the dereference is sound.
      EXPECT_EQ(found, std::nullopt) << core::compact_json(*found);
    } else {
      // ASSERT leaves the test here, since the next line dereferences `found`; the rows after a
      // failing one are then not run.
      ASSERT_TRUE(found.has_value());
      // Comparing compact text ignores spacing but still notices a changed key order.
      EXPECT_EQ(core::compact_json(*found), *row.expected);
    }
  }
}

// Quadratic scanning of these inputs would take hours; the suite's per-test
// time-out catches it without a timing assertion that a loaded machine trips.
TEST(JsonFromText, LongHostileTextStaysFast) {
  // None of the 200,000 braces closes, so a search that rescans to the end from each one would
  // take about 20 billion steps. The key name at the end keeps a quick check for known names from
  // turning the text away.
  std::string text(200000, '{');
  text += R"("intent")";
  EXPECT_EQ(llm::extract_json_object_from_text(text), std::nullopt);
  // These 80,000 characters swap the role of the quotes: a scan from the first brace of a pair
  // sees the second one inside a string, while a scan from the second takes the next quote as an
  // opening one. The result of one scan therefore cannot simply be reused for the next start.
  std::string quotes;
  for (int i = 0; i < 20000; ++i)
    quotes += "{\"{\"";
  EXPECT_EQ(llm::extract_json_object_from_text(quotes), std::nullopt);
}

TEST(StringField, Table) {
  struct Row {
    const char* name;
    std::string text;
    const char* field;
    std::optional<std::string> expected;
  };
  // The text need not be valid JSON: a value cut off before its closing quote yields what is
  // there, with escapes decoded. Values are trimmed, and an empty one counts as missing. A quoted
  // name without a colon after it is passed over in favour of a later one. One invalid escape does
  // not spoil the others: in a\"b\qc\nd the \q stays as written, while the quote and the line feed
  // are decoded.
  const Row rows[] = {
      {"truncated with escapes", R"({"assistant_text": "He said \"play it\"\nthen stopp)", "assistant_text",
       "He said \"play it\"\nthen stopp"},
      {"closed value", R"({"assistant_text" :  "  done  ", "x": 1})", "assistant_text", "done"},
      {"not a string", R"({"assistant_text": 42})", "assistant_text", std::nullopt},
      {"missing", R"({"other":"x"})", "assistant_text", std::nullopt},
      {"empty value", R"({"assistant_text":""})", "assistant_text", std::nullopt},
      {"name without colon first", R"("assistant_text" is below {"assistant_text":"yes"})", "assistant_text",
       "yes"},
      {"unicode escape", R"({"t":"caf\u00e9"})", "t", "caf\xc3\xa9"},
      {"broken escape falls back", R"({"t":"a\"b\qc\nd)", "t", "a\"b\\qc\nd"},
      {"blank text", "  ", "t", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(llm::extract_string_field_best_effort(row.text, row.field), row.expected);
  }
}

TEST(ResponseId, Shapes) {
  EXPECT_EQ(detail::extract_response_id(core::Json::parse(R"({"id":"resp_1"})")), "resp_1");
  // A numeric id comes back as its decimal text, whereas null counts as no id.
  EXPECT_EQ(detail::extract_response_id(core::Json::parse(R"({"id":12})")), "12");
  EXPECT_EQ(detail::extract_response_id(core::Json::parse(R"({"id":null})")), std::nullopt);
  EXPECT_EQ(detail::extract_response_id(core::Json::parse("[]")), std::nullopt);
  // Unwrapping something that is not an object gives an empty object, so key lookups on the result
  // need no type check first.
  EXPECT_EQ(detail::unwrap_openai_response_payload(core::Json::parse("3")), core::Json::object());
}

TEST(FuzzCorpus, EveryInputReplays) {
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string bytes = llm_testing::read_file(entry.path());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    ++replayed;
  }
  // Without this, an empty directory would pass with nothing checked. It is a lower bound, so
  // inputs can be added freely, but leaving fewer than seven fails the test.
  EXPECT_GE(replayed, 7);
}

}  // namespace
}  // namespace llm
