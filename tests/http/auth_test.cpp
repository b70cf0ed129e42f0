#include "http/auth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace http {
namespace {

Request _request(std::optional<std::string> authorization, std::optional<std::string> token = std::nullopt) {
  Request request;
  if (authorization) request.headers["authorization"] = *authorization;
  if (token) request.query.emplace("token", *token);
  return request;
}

class TokenEnv : public ::testing::Test {
 protected:
  void set_token(const char* value) {
    if (value)
      ::setenv("QUAVIX_API_TOKEN", value, 1);
    else
      ::unsetenv("QUAVIX_API_TOKEN");
  }
  void TearDown() override { ::unsetenv("QUAVIX_API_TOKEN"); }
};

TEST_F(TokenEnv, NoTokenConfiguredLetsEverythingPass) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "   \t"}) {
    set_token(value);
    EXPECT_TRUE(require_bearer_token(_request(std::nullopt)));
    EXPECT_TRUE(require_sse_token(_request("Basic nonsense")));
  }
}

TEST_F(TokenEnv, BearerHeaderRules) {
  set_token("  s3cret ");
  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool passes;
  };
  const Case cases[] = {
      {"Bearer", "Bearer s3cret", true},
      {"lower-case scheme", "bearer s3cret", true},
      {"odd-case scheme", "BeArEr s3cret", true},
      {"extra blanks between", "Bearer    s3cret", true},
      {"blanks after", "Bearer s3cret   ", true},
      {"absent", std::nullopt, false},
      {"empty", "", false},
      {"Basic scheme", "Basic s3cret", false},
      {"scheme alone", "Bearer", false},
      {"scheme and blank", "Bearer ", false},
      {"token in other case", "Bearer S3CRET", false},
      {"token as scheme", "s3cret", false},
      {"tab instead of blank", "Bearer\ts3cret", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(require_bearer_token(_request(row.header)), row.passes);
  }
}

TEST_F(TokenEnv, EventStreamAcceptsHeaderOrQueryParameter) {
  set_token("s3cret");
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::optional<std::string> query;
    bool passes;
  };
  const Case cases[] = {
      {"header only", "Bearer s3cret", std::nullopt, true},
      {"query only", std::nullopt, "s3cret", true},
      {"query with blanks", std::nullopt, " s3cret ", true},
      {"wrong header, right query", "Bearer nope", "s3cret", true},
      {"right header, wrong query", "Bearer s3cret", "nope", true},
      {"both wrong", "Bearer nope", "nope", false},
      {"empty query", std::nullopt, "", false},
      {"neither", std::nullopt, std::nullopt, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(require_sse_token(_request(row.header, row.query)), row.passes);
  }
}

TEST(Query, DecodesPairs) {
  auto query = parse_query("token=a%20b&x=1+2&flag&=v&token=second");
  EXPECT_EQ(query.find("token")->second, "a b");
  EXPECT_EQ(query.find("x")->second, "1 2");
  EXPECT_EQ(query.find("flag")->second, "");
  EXPECT_EQ(query.count("token"), 2u);
  EXPECT_EQ(percent_decode("%2Fjobs%zz%4"), "/jobs%zz%4");
}

}  // namespace
}  // namespace http
