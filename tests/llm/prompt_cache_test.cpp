// Prompt caching in the exact request bodies: Messages cache markers only
// where the marked prefix reaches the model's shortest cacheable length, and
// the Responses prompt cache key on direct calls only.
#include <gtest/gtest.h>

#include "llm/client.hpp"
#include "llm/openai_responses.hpp"
#include "llm/scoped_env.hpp"

namespace llm {
namespace {

using llm_testing::ScopedEnv;

// The expected shape of a cached text block. An ephemeral cache_control marks the end of the
// prefix to cache, so the tests compare the whole block, text and marker together.
core::Json marked(const std::string& text) {
  return {{"type", "text"}, {"text", text}, {"cache_control", {{"type", "ephemeral"}}}};
}

// Unmarked text is sent as a plain string and marked text as an array of blocks, so a marker that
// is missing, added or moved changes the JSON type or the split and fails the equality check.
TEST(PromptCache, MessagesMarkersWhereThePrefixReachesTheMinimum) {
  ScopedEnv env;
  llm_testing::clear_llm_environment(env);
  // claude-sonnet-5 (editor role) caches from 1,024 tokens, claude-haiku-4-5
  // (classifier role) from 4,096; a token is estimated at four bytes.
  const std::string sonnet_min(4096, 's');
  // One byte under 1,024 * 4 = 4,096. An estimate that rounded 4,095 / 4 up would reach 1,024
  // tokens and mark this text, so the row using it rules that out.
  const std::string sonnet_short(4095, 's');
  // 16,384 bytes. The shorter sonnet_min is about 1,024 tokens, which the classifier row with that
  // text expects to stay unmarked.
  const std::string haiku_min(4 * 4096, 'h');
  struct Row {
    const char* name;
    ModelRole role;
    std::string system;
    std::vector<std::string> parts;
    // Counts leading entries of parts, empty ones included. With 3, the prefix covers "a", "" and
    // sonnet_min; the empty part adds no separator, so the marked block is "a\n\n" plus
    // sonnet_min, and the rest opens with the separator: "\n\nb\n\nc".
    std::size_t shared_parts;
    core::Json system_sent;
    core::Json content_sent;
  };
  const Row rows[] = {
      {"system at the minimum",
       ModelRole::editor,
       sonnet_min,
       {"u"},
       0,
       core::Json::array({marked(sonnet_min)}),
       "u"},
      {"system one byte short", ModelRole::editor, sonnet_short, {"u"}, 0, sonnet_short, "u"},
      {"the minimum is the model's", ModelRole::classifier, sonnet_min, {"u"}, 0, sonnet_min, "u"},
      {"haiku at its minimum",
       ModelRole::classifier,
       haiku_min,
       {"u"},
       0,
       core::Json::array({marked(haiku_min)}),
       "u"},
      {"shared parts end the prefix",
       ModelRole::editor,
       "sys",
       {"a", "", sonnet_min, "b", "c"},
       3,
       "sys",
       core::Json::array({marked("a\n\n" + sonnet_min), {{"type", "text"}, {"text", "\n\nb\n\nc"}}})},
      {"all parts shared",
       ModelRole::editor,
       "sys",
       {"a", sonnet_min},
       2,
       "sys",
       core::Json::array({marked("a\n\n" + sonnet_min)})},
      {"shared parts below the minimum", ModelRole::editor, "sys", {"a", "b", "c"}, 2, "sys", "a\n\nb\n\nc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ModelCall call{.role = row.role,
                   .provider = LlmProvider::anthropic,
                   .system_text = row.system,
                   .user_parts = row.parts,
                   .cache_shared_prefix = true,
                   .shared_user_parts = row.shared_parts};
    // Set after construction because the joined text is computed from the parts already stored in
    // the call.
    call.user_text = joined_user_text(call);
    const core::Json body = render_wire_request(call).body;
    EXPECT_EQ(body["system"], row.system_sent);
    EXPECT_EQ(body["messages"].back()["content"], row.content_sent);
  }
  // Without the request to cache, nothing is marked.
  const core::Json plain = render_wire_request({.role = ModelRole::editor,
                                                .provider = LlmProvider::anthropic,
                                                .system_text = sonnet_min,
                                                .user_text = "u"})
                               .body;
  // The same 4,096 bytes are marked in the first row, so length alone does not earn a marker.
  EXPECT_EQ(plain["system"], sonnet_min);
}

TEST(PromptCache, ResponsesKeyPerCallKindAndSkillSetOnDirectCallsOnly) {
  // Without skills the key is just the prefix and the kind, with no suffix.
  EXPECT_EQ(prompt_cache_key(LlmCallKind::editor), "quavix-editor");
  // The skills act as a set: listing them in another order must give the same key, or equal
  // prompts would be spread over different keys.
  EXPECT_EQ(prompt_cache_key(LlmCallKind::editor, {"drums", "melodies"}),
            prompt_cache_key(LlmCallKind::editor, {"melodies", "drums"}));
  EXPECT_NE(prompt_cache_key(LlmCallKind::editor, {"drums"}),
            prompt_cache_key(LlmCallKind::semantic, {"drums"}));
  EXPECT_NE(prompt_cache_key(LlmCallKind::editor, {"drums"}),
            prompt_cache_key(LlmCallKind::editor, {"bass"}));
  // The prefix has 16 characters and the suffix 16 more, 32 in all, even for a one-letter skill
  // name.
  EXPECT_EQ(prompt_cache_key(LlmCallKind::semantic, {"a"}).size(),
            std::string("quavix-semantic-").size() + 16);

  ScopedEnv env;
  llm_testing::clear_llm_environment(env);
  const ModelCall call{.kind = LlmCallKind::editor,
                       .role = ModelRole::editor,
                       .user_text = "u",
                       .cache_key = prompt_cache_key(LlmCallKind::editor, {"drums"})};
  const core::Json direct = openai_responses_http_call(render_openai_responses_request(call, false)).body;
  EXPECT_EQ(direct["prompt_cache_key"], call.cache_key);
  // Set after the direct body is built, so that body comes from a cleared environment.
  env.set("ORVANE_PROXY_URL", "http://127.0.0.1:9");
  env.set("ORVANE_BETA_TOKEN", "beta");
  const core::Json proxied = openai_responses_http_call(render_openai_responses_request(call, true)).body;
  // The call still carries its cache_key, so the field is dropped while the proxied request is
  // being built.
  EXPECT_FALSE(proxied.contains("prompt_cache_key"));
}

// Cached input as each format reports it; nothing when the answer says
// nothing, and all counts unknown once one cannot be read.
TEST(PromptCache, CachedInputTokensAsTheAnswersReportThem) {
  struct Row {
    const char* name;
    WireFormat format;
    const char* usage;
    // An empty optional means the count is unknown, which is distinct from a reported zero.
    std::optional<long> input;
    std::optional<long> cached;
  };
  // Responses input already includes the cached part, so 9,120 stays as it is. Messages reports
  // the parts separately, so they are added: 10 + 4,000 + 0 = 4,010. Tokens written to the cache
  // count as input but not as cached input. The text "lots" also discards the readable 9,120.
  const Row rows[] = {
      {"Responses", WireFormat::openai_responses,
       R"({"input_tokens":9120,"input_tokens_details":{"cached_tokens":6400},"output_tokens":10})", 9120,
       6400},
      {"Responses without details", WireFormat::openai_responses,
       R"({"input_tokens":9120,"output_tokens":10})", 9120, std::nullopt},
      {"Messages reads from the cache", WireFormat::anthropic_messages,
       R"({"input_tokens":10,"cache_read_input_tokens":4000,"cache_creation_input_tokens":0,"output_tokens":250})",
       4010, 4000},
      {"Messages writing the cache", WireFormat::anthropic_messages,
       R"({"input_tokens":10,"cache_creation_input_tokens":4000,"output_tokens":250})", 4010, std::nullopt},
      {"Chat Completions", WireFormat::chat_completions,
       R"({"input_tokens":50,"prompt_tokens_details":{"cached_tokens":32}})", 50, 32},
      {"unreadable count", WireFormat::openai_responses,
       R"({"input_tokens":9120,"input_tokens_details":{"cached_tokens":"lots"}})", std::nullopt,
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The answer holds nothing but its usage, so each reader must cope without content or status.
    const ModelAnswer answer = wire_format(row.format).read({{"usage", core::Json::parse(row.usage)}});
    EXPECT_EQ(answer.usage.input_tokens, row.input);
    EXPECT_EQ(answer.usage.cached_input_tokens, row.cached);
  }
}

}  // namespace
}  // namespace llm
