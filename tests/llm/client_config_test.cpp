/*
 * Tests a client configuration cache against a local HTTP fake, with a clock that moves only when
 * a test calls advance, so expiry needs no sleeping. The fixture points the environment at the
 * fake; a test then scripts answers, calls the cache and reads the request count to tell a cached
 * answer from a fetched one. The cases cover the built-in default, expiry, which failed refreshes
 * fall back on a stale copy, and how a TTL is clamped.
 */
#include "llm/client_config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "llm/fake_provider.hpp"
#include "llm/scoped_env.hpp"

namespace llm {
namespace {

using llm_testing::FakeProvider;
using llm_testing::ScopedEnv;
using llm_testing::ScriptedAnswer;

constexpr const char* PATH = "/api/v1/llm-config";

class ClientConfigTest : public ::testing::Test {
 protected:
  // The slash after the URL and the spaces around the token must not reach the wire: requests have
  // to arrive under PATH exactly, or the fake finds no script and answers 404.
  void SetUp() override {
    llm_testing::clear_llm_environment(env_);
    env_.set("ORVANE_PROXY_URL", fake_.base_url() + "/");
    env_.set("ORVANE_BETA_TOKEN", " beta-token ");
  }

  // Moves the cache's clock forward.
  void advance(std::chrono::duration<double> by) {
    now_.store(now_.load() + std::chrono::duration_cast<ConfigClock::duration>(by));
  }

  // Declared before cache_, whose clock reads it through `this`, so it is built first and
  // destroyed last of the two.
  std::atomic<ConfigClock::duration> now_{ConfigClock::duration(0)};
  ClientConfigCache cache_{[this] { return ConfigClock::time_point(now_.load()); }};
  FakeProvider fake_;
  ScopedEnv env_;
};

TEST_F(ClientConfigTest, DefaultOutsideProxyMode) {
  // The proxy URL stays set, so a missing token alone is enough to give the built-in default
  // without a request.
  env_.set("ORVANE_BETA_TOKEN", std::nullopt);
  EXPECT_EQ(
      core::compact_json(cache_.get()),
      R"({"version":1,"ttl_seconds":900,"reasoning":{"default":"low","allowed":["none","low","medium","high"],"user_selectable_by_call_kind":{"editor":true,"semantic":true}},"features":{"planner":true,"suggestions":true}})");
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(ClientConfigTest, FetchHeadersAndCacheWithinTtl) {
  env_.set("ORVANE_APP_VERSION", "2.0.0");
  env_.set("ORVANE_BETA_INSTALL_ID", "inst-1");
  fake_.enqueue("GET", PATH,
                ScriptedAnswer::json(200, R"({"ttl_seconds":60,"skill_bundle":{"v":3},"extra":true})"));
  const core::Json first = cache_.get();
  const core::Json second = cache_.get();
  EXPECT_EQ(first, second);
  // Unknown fields survive, in the order the server sent them.
  EXPECT_EQ(core::compact_json(second), R"({"ttl_seconds":60,"skill_bundle":{"v":3},"extra":true})");
  ASSERT_EQ(fake_.request_count(), 1u);
  const auto sent = fake_.requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("X-Beta-Token"), "beta-token");
  EXPECT_EQ(sent.header("X-Orvane-App-Version"), "2.0.0");
  EXPECT_EQ(sent.header("X-Orvane-Install-Id"), "inst-1");
}

TEST_F(ClientConfigTest, StaleCacheServedWhenRefreshFails) {
  fake_.enqueue("GET", PATH, ScriptedAnswer::json(200, R"({"ttl_seconds":0.2,"name":"old"})"));
  EXPECT_EQ(cache_.get()["name"], "old");
  advance(std::chrono::milliseconds(300));
  fake_.enqueue("GET", PATH, ScriptedAnswer::json(502, "bad gateway"));
  // A 502 and an unparsable body both leave the old copy in use, and neither renews it: the clock
  // stands still from here on, yet each further get() sends a request, which makes four in total.
  EXPECT_EQ(cache_.get()["name"], "old");
  fake_.enqueue("GET", PATH, ScriptedAnswer::json(200, "not json"));
  EXPECT_EQ(cache_.get()["name"], "old");
  fake_.enqueue("GET", PATH, ScriptedAnswer::json(200, R"({"ttl_seconds":60,"name":"new"})"));
  EXPECT_EQ(cache_.get()["name"], "new");
  EXPECT_EQ(fake_.request_count(), 4u);
}

TEST_F(ClientConfigTest, FailuresWithoutCache) {
  struct Row {
    const char* name;
    ScriptedAnswer answer;
    const char* message;
  };
  const Row rows[] = {
      {"http error", ScriptedAnswer::json(503, "{}"),
       "LLM config unavailable: HTTP Error 503: Service Unavailable"},
      {"array body", ScriptedAnswer::json(200, "[1]"), "LLM config unavailable: invalid response shape"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.enqueue("GET", PATH, row.answer);
    try {
      cache_.get();
      FAIL();
    } catch (const LlmConfigUnavailableError& error) {
      EXPECT_STREQ(error.what(), row.message);
      EXPECT_EQ(error.kind(), core::ErrorKind::unavailable);
    }
  }
}

TEST_F(ClientConfigTest, ShapeErrorIgnoresStaleCache) {
  fake_.enqueue("GET", PATH, ScriptedAnswer::json(200, R"({"ttl_seconds":0.1})"));
  cache_.get();
  advance(std::chrono::milliseconds(200));
  // The body is valid JSON but not an object. Unlike the unparsable body above, that throws even
  // though an expired copy is at hand.
  fake_.enqueue("GET", PATH, ScriptedAnswer::json(200, R"("a string")"));
  EXPECT_THROW(cache_.get(), LlmConfigUnavailableError);
}

TEST_F(ClientConfigTest, CacheExpiresExactlyAfterTtl) {
  // A default answer never runs out, so a needless fetch would succeed and show only in the count.
  // At 59 s the copy is fresh; at exactly 60 s it has expired.
  fake_.set_default("GET", PATH, ScriptedAnswer::json(200, R"({"ttl_seconds":60})"));
  cache_.get();
  advance(std::chrono::seconds(59));
  cache_.get();
  EXPECT_EQ(fake_.request_count(), 1u);
  advance(std::chrono::seconds(1));
  cache_.get();
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST(ConfigTtlSeconds, Table) {
  constexpr double YEAR = 365.0 * 24 * 3600;
  const double infinity = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    core::Json config;
    double seconds;
  };
  // Zero, null, text and NaN fall back to 900, while negative numbers give 0. Values above YEAR,
  // 365 * 86400 = 31536000 s, are cut to it, infinity and the largest 64-bit integer included.
  const Row rows[] = {
      {"absent", core::Json::object(), 900},
      {"zero", {{"ttl_seconds", 0}}, 900},
      {"null", {{"ttl_seconds", nullptr}}, 900},
      {"text", {{"ttl_seconds", "60"}}, 900},
      {"fraction", {{"ttl_seconds", 0.25}}, 0.25},
      {"integer", {{"ttl_seconds", 60}}, 60},
      {"a year", {{"ttl_seconds", YEAR}}, YEAR},
      {"huge", {{"ttl_seconds", 1e300}}, YEAR},
      {"huge integer", {{"ttl_seconds", std::numeric_limits<std::uint64_t>::max()}}, YEAR},
      {"infinite", {{"ttl_seconds", infinity}}, YEAR},
      {"not a number", {{"ttl_seconds", std::nan("")}}, 900},
      {"negative", {{"ttl_seconds", -5}}, 0},
      {"hugely negative", {{"ttl_seconds", -1e300}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(detail::config_ttl_seconds(row.config), row.seconds);
  }
}

// A proxy answering ttl_seconds 1e300 gets a year's cache, not an overflowed
// expiry in the past (which would refetch at every call).
TEST_F(ClientConfigTest, HugeTtlFromTheProxyIsClamped) {
  fake_.enqueue("GET", PATH, ScriptedAnswer::json(200, R"({"ttl_seconds":1e300,"name":"long"})"));
  EXPECT_EQ(cache_.get()["name"], "long");
  advance(std::chrono::hours(24 * 364));
  EXPECT_EQ(cache_.get()["name"], "long");
  EXPECT_EQ(fake_.request_count(), 1u);
  fake_.enqueue("GET", PATH, ScriptedAnswer::json(200, R"({"ttl_seconds":60,"name":"next"})"));
  // 364 + 2 = 366 days, just past the 365-day limit, so the queued answer is fetched.
  advance(std::chrono::hours(24 * 2));
  EXPECT_EQ(cache_.get()["name"], "next");
}

TEST_F(ClientConfigTest, ReturnsCopies) {
  fake_.enqueue("GET", PATH, ScriptedAnswer::json(200, R"({"ttl_seconds":60,"k":1})"));
  // Still within the 60 s, so the second get() reads the cached value, which the caller's edit
  // must not have touched.
  core::Json mine = cache_.get();
  mine["k"] = 2;
  EXPECT_EQ(cache_.get()["k"], 1);
}

}  // namespace
}  // namespace llm
