/*
 * Pins how failed provider responses become the errors shown to users. A response's status, body
 * and headers go into one of two mappers, which build a message, an optional wait in seconds and a
 * details object. The message is put together from sentences for the cause, the limit, what
 * remains and when to retry, each present only if the response supplies it. The smaller helpers
 * for the retry header, amounts and labels are also tested on their own.
 */
#include "llm/errors.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "llm/fake_provider.hpp"

namespace llm {
namespace {

net::HttpResponse answer(int status, std::string body, net::HeaderList headers = {}) {
  net::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

// Writes the date form used in HTTP headers. The day and month names come from the locale, which
// is the "C" one unless the program sets another.
std::string http_date(std::time_t when) {
  char text[64];
  std::tm parts{};
  gmtime_r(&when, &parts);
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// The first retry key found in the body settles the matter: with retry_after_seconds set to true,
// no wait is taken, and the retry_after of 30 next to it is not consulted.
TEST(RateLimitMessage, Table) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    net::HeaderList headers;
    std::string message;
    // No value means that the response gave no usable wait; 0 means that a retry is allowed now,
    // and it still adds its sentence to the message.
    std::optional<long> retry_after;
  };
  // Texts that already speak of a rate limit or quota stand alone, while others get the prefix
  // "Rate limit reached:". Scope and cap are joined as "per user / daily spend". Microdollars are
  // shown as dollars, 1250000 as $1.25, but remaining_usd stays as sent. Closing stops are reduced
  // to one, and a byte that is not valid UTF-8 becomes the replacement character.
  const Row rows[] = {
      {"openai error object with header",
       429,
       R"({"error":{"message":"Rate limit exceeded for requests.","code":"rate_limit_exceeded"}})",
       {{"Retry-After", "20"}},
       "Rate limit exceeded for requests. Limit: rate limit exceeded. Try again in 20 seconds.",
       20},
      {"proxy detail object",
       429,
       R"({"detail":{"message":"Daily beta budget used up","scope":"per_user","cap":"daily-spend","remaining_microdollars":1250000,"reset_at":"2026-08-01T00:00:00Z"}})",
       {},
       "Rate limit reached: Daily beta budget used up. Limit: per user / daily spend. Remaining: $1.25. "
       "Resets at "
       "2026-08-01T00:00:00Z.",
       std::nullopt},
      {"empty body", 429, "", {}, "Rate limit reached.", std::nullopt},
      {"plain text body",
       429,
       "upstream busy",
       {{"retry-after", "5"}},
       "Rate limit reached: upstream busy. Try again in 5 seconds.",
       5},
      {"retry seconds as text",
       429,
       R"({"message":"quota exhausted","retry_after_seconds":"12"})",
       {},
       "quota exhausted. Try again in 12 seconds.",
       12},
      {"boolean retry stops the search",
       429,
       R"({"message":"Rate limit hit","retry_after_seconds":true,"retry_after":30})",
       {},
       "Rate limit hit.",
       std::nullopt},
      {"negative header", 429, "", {{"Retry-After", "-5"}}, "Rate limit reached. Try again in 0 seconds.", 0},
      {"detail text keeps other keys",
       429,
       R"({"detail":"Too many edits","window":"per_minute","remaining":0})",
       {},
       "Rate limit reached: Too many edits. Limit: per minute. Remaining: 0.",
       std::nullopt},
      {"error text",
       429,
       R"({"error":"slow down","quota_scope":"org"})",
       {},
       "Rate limit reached: slow down. Limit: org.",
       std::nullopt},
      {"json string body", 429, R"("  busy  ")", {}, "Rate limit reached: busy.", std::nullopt},
      {"json array body", 429, R"([1,2])", {}, "Rate limit reached.", std::nullopt},
      {"remaining usd not reformatted",
       429,
       R"({"message":"quota","remaining_usd":0.5})",
       {},
       "quota. Remaining: 0.5.",
       std::nullopt},
      {"trailing stops removed", 429, R"({"title":"Rate limit..."})", {}, "Rate limit.", std::nullopt},
      {"undecodable bytes",
       429,
       "bad \xff bytes",
       {},
       "Rate limit reached: bad \xef\xbf\xbd bytes.",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RateLimitError error =
        detail::rate_limit_error_from_http_error(answer(row.status, row.body, row.headers));
    EXPECT_EQ(error.what(), row.message);
    EXPECT_EQ(error.retry_after(), row.retry_after);
  }
}

TEST(RateLimitMessage, ProviderFixtures) {
  const std::filesystem::path data = TESTDATA_DIR;
  struct Row {
    const char* name;
    const char* file;
    int status;
    net::HeaderList headers;
    std::string message;
    std::optional<long> retry_after;
  };
  // The wait comes from the retry-after header, so the first row reports 5 seconds although the
  // body and another header say 4.644. Status 529 gets a fixed text in place of the body's.
  const Row rows[] = {
      {"openai 429",
       "openai-error-429-rate-limit.json",
       429,
       {{"x-ratelimit-reset-tokens", "4.644s"}, {"retry-after", "5"}},
       "Rate limit reached for gpt-5 in organization org-AbCdEfGh12345678 on tokens per min (TPM): Limit "
       "30000, "
       "Used 28112, Requested 4210. Please try again in 4.644s. Visit https://platform.openai.com/account/"
       "rate-limits to learn more. Limit: rate limit exceeded. Try again in 5 seconds.",
       5},
      {"anthropic 429",
       "anthropic-error-429-rate-limit.json",
       429,
       {{"retry-after", "17"}},
       "This request would exceed the rate limit for your organization of 30,000 input tokens per minute. "
       "You can "
       "see the response headers for current usage. Please reduce the prompt length or the maximum tokens "
       "requested, or try again later. Try again in 17 seconds.",
       17},
      {"anthropic 529",
       "anthropic-error-529-overloaded.json",
       529,
       {},
       "Anthropic is temporarily overloaded (529). Try again in a moment.",
       std::nullopt},
      {"bedrock 429",
       "bedrock-error-429-throttling.json",
       429,
       {{"x-amzn-ErrorType", "ThrottlingException:http://internal.amazon.com/coral/com.amazon.bedrock/"}},
       "Rate limit reached: Too many requests, please wait before trying again.",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows from all providers go through the Anthropic mapper, so it must also cope with
    // OpenAI and Bedrock bodies.
    const RateLimitError error = detail::rate_limit_error_from_anthropic_error(
        answer(row.status, llm_testing::read_file(data / row.file), row.headers));
    EXPECT_EQ(error.what(), row.message);
    EXPECT_EQ(error.retry_after(), row.retry_after);
  }
}

TEST(RateLimitMessage, OverloadedKeepsRetryAndMarksCode) {
  const RateLimitError error = detail::rate_limit_error_from_anthropic_error(
      answer(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
             {{"Retry-After", "3"}}));
  // The header's 3 seconds are kept in the error but not written into the text, unlike with a 429.
  EXPECT_STREQ(error.what(), "Anthropic is temporarily overloaded (529). Try again in a moment.");
  EXPECT_EQ(error.retry_after(), 3);
  // The body has no code of its own, so the error's type is used as one. The second error below
  // has the code "busy", which must not be overwritten.
  EXPECT_EQ(error.details()["code"], "overloaded_error");
  EXPECT_EQ(error.details()["type"], "overloaded_error");
  const RateLimitError coded = detail::rate_limit_error_from_anthropic_error(
      answer(529, R"({"error":{"message":"x","code":"busy"}})"));
  EXPECT_EQ(coded.details()["code"], "busy");
}

TEST(RetryAfter, Table) {
  // Taken before the rows run, so the date built from it below lies at most 120 seconds ahead when
  // it is parsed.
  const std::time_t now = std::time(nullptr);
  struct Row {
    const char* name;
    std::optional<std::string> value;
    std::optional<long> expected;
  };
  // Whole seconds may have spaces around them. A negative number or a past date means no wait,
  // hence 0, while a fraction or a word gives no value at all.
  const Row rows[] = {
      {"absent", std::nullopt, std::nullopt},
      {"blank", "  ", std::nullopt},
      {"seconds", " 20 ", 20},
      {"negative", "-5", 0},
      {"past date", "Wed, 21 Oct 2015 07:28:00 GMT", 0},
      {"garbage", "soon", std::nullopt},
      {"fraction", "1.5", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(detail::parse_retry_after(row.value), row.expected);
  }
  const auto future = detail::parse_retry_after(http_date(now + 120));
  ASSERT_TRUE(future.has_value());
  // The parser reads the clock itself, later than this test did, so up to two seconds may have
  // gone by.
  EXPECT_GE(*future, 118);
  EXPECT_LE(*future, 120);
}

TEST(RemainingAndLabels, Formatting) {
  // The key's name selects the dollar format, which divides by a million and rounds to cents: 999
  // is $0.000999 and shows as $0.00. Numbers given as text are accepted, and text that is no
  // number is passed through.
  EXPECT_EQ(detail::format_remaining("remaining_microdollars", core::Json(1250000)), "$1.25");
  EXPECT_EQ(detail::format_remaining("remaining_microdollars", core::Json("999")), "$0.00");
  EXPECT_EQ(detail::format_remaining("remaining_microdollars", core::Json("lots")), "lots");
  EXPECT_EQ(detail::format_remaining("remaining", core::Json(7)), "7");
  EXPECT_EQ(detail::format_quota_label("daily-spend_cap"), "daily spend cap");
}

TEST(InputLimit, CarriesItsMessage) {
  const LlmInputLimitError error("Token limit exceeded: clip is 90000 characters");
  EXPECT_STREQ(error.what(), "Token limit exceeded: clip is 90000 characters");
  // The default text has no closing stop, whereas the message built from an empty 429 response
  // ends in one.
  EXPECT_STREQ(RateLimitError().what(), "Rate limit reached");
}

}  // namespace
}  // namespace llm
