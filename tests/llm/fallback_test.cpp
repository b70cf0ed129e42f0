/*
 * Checks the rule that a failed primary step gives way to its fallback unless a rate limit lies
 * behind the failure, in which case the original RateLimitError must reach the caller. The tests
 * pass in small lambdas that throw, count their calls or note the failure they are given, and then
 * look at what comes out. The last test checks the search for a rate limit inside an exception on
 * its own.
 */
#include "llm/fallback.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/logging.hpp"
#include "llm/errors.hpp"
#include "net/http_client.hpp"

namespace llm {
namespace {

// The message, the delay of 30 and the details are checked later, to tell this error from another
// of the same type.
RateLimitError quota_error() {
  return RateLimitError("Rate limit reached. Try again in 30 seconds.", 30, {{"code", "daily"}});
}

TEST(FallbackUnlessRateLimited, PrimaryResultWhenItSucceeds) {
  int fallbacks = 0;
  // This fallback takes no argument, while the one in the next test takes the failure; the helper
  // accepts both forms.
  const std::string intent = fallback_unless_rate_limited([] { return std::string("question"); },
                                                          [&] {
                                                            ++fallbacks;
                                                            return std::string("edit");
                                                          });
  EXPECT_EQ(intent, "question");
  EXPECT_EQ(fallbacks, 0);
}

TEST(FallbackUnlessRateLimited, OrdinaryFailuresFallBack) {
  struct Row {
    const char* name;
    std::exception_ptr failure;
    const char* message;
  };
  // Holding the failures as exception_ptr lets one table carry unrelated types, even a thrown int,
  // which has no message of its own. The input limit row shows that an error from the model layer
  // still falls back if it is not a rate limit.
  const Row rows[] = {
      {"runtime error", std::make_exception_ptr(std::runtime_error("model said nonsense")),
       "model said nonsense"},
      {"transport error", std::make_exception_ptr(net::TimeoutError("timed out: 240 s")), "timed out: 240 s"},
      {"input limit", std::make_exception_ptr(LlmInputLimitError("Token limit exceeded: 9000")),
       "Token limit exceeded: 9000"},
      {"not an exception", std::make_exception_ptr(42), "unknown failure"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string seen;
    const std::string intent =
        fallback_unless_rate_limited([&]() -> std::string { std::rethrow_exception(row.failure); },
                                     [&](std::exception_ptr failure) {
                                       seen = core::failure_message(failure);
                                       return std::string("edit");
                                     });
    EXPECT_EQ(intent, "edit");
    EXPECT_EQ(seen, row.message);
  }
}

TEST(FallbackUnlessRateLimited, RateLimitsAreRethrownUntouched) {
  struct Row {
    const char* name;
    std::function<int()> primary;
  };
  // In the wrapped rows the outermost exception is a runtime_error or logic_error, so catching by
  // type alone would miss the rate limit nested one or two levels down. In the nested helper row
  // the inner call must rethrow rather than return 1.
  const Row rows[] = {
      {"thrown directly", []() -> int { throw quota_error(); }},
      {"thrown from a nested fallback helper",
       []() -> int {
         return fallback_unless_rate_limited([]() -> int { throw quota_error(); }, [] { return 1; });
       }},
      {"wrapped by a step that added context",
       []() -> int {
         try {
           throw quota_error();
         } catch (...) {
           std::throw_with_nested(std::runtime_error("skill picker failed"));
         }
       }},
      {"wrapped twice",
       []() -> int {
         try {
           try {
             throw quota_error();
           } catch (...) {
             std::throw_with_nested(std::runtime_error("inner"));
           }
         } catch (...) {
           std::throw_with_nested(std::logic_error("outer"));
         }
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fallbacks = 0;
    try {
      fallback_unless_rate_limited(row.primary, [&] { return ++fallbacks; });
      // Reached only if nothing was thrown. An exception of another type passes the handler below
      // and fails the test as well.
      FAIL() << "expected RateLimitError";
    } catch (const RateLimitError& error) {
      // This is the inner error's own text, not that of a wrapper such as "skill picker failed".
      EXPECT_STREQ(error.what(), "Rate limit reached. Try again in 30 seconds.");
      EXPECT_EQ(error.retry_after(), 30);
      EXPECT_EQ(error.details(), core::Json({{"code", "daily"}}));
    }
    EXPECT_EQ(fallbacks, 0);
  }
}

// When both steps throw, the caller sees the fallback's exception and not the primary's.
TEST(FallbackUnlessRateLimited, AFailingFallbackPropagates) {
  EXPECT_THROW(fallback_unless_rate_limited([]() -> int { throw std::runtime_error("primary"); },
                                            []() -> int { throw std::out_of_range("fallback"); }),
               std::out_of_range);
}

TEST(FindRateLimit, Table) {
  EXPECT_EQ(find_rate_limit(nullptr), nullptr);
  EXPECT_EQ(find_rate_limit(std::make_exception_ptr(std::runtime_error("x"))), nullptr);
  const std::exception_ptr direct = std::make_exception_ptr(quota_error());
  // Two exception_ptr values are equal only if they refer to the same exception object, so a copy
  // would not pass.
  EXPECT_EQ(find_rate_limit(direct), direct);
}

}  // namespace
}  // namespace llm
