/*
 * Checks who may call the HTTP service: bearer tokens, the Host header and the Origin header. The
 * token tests put the expected token into the process environment and pass hand-built requests to
 * the checks, so they depend on the environment being cleared after each test. The host and origin
 * tests need no such state: they pass header values straight to is_allowed_host or to a policy
 * parsed from a setting text. Most tests are tables whose rows are named through SCOPED_TRACE, so
 * a failure tells which row it came from.
 */
#include "http/auth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace http {
namespace {

// A missing value leaves the header or parameter out altogether, which the tables treat as a
// different case from one that is present but empty.
Request make_request(std::optional<std::string> authorization,
                     std::optional<std::string> token = std::nullopt) {
  Request request;
  if (authorization) request.headers["authorization"] = *authorization;
  if (token) request.query.emplace("token", *token);
  return request;
}

class TokenEnv : public ::testing::Test {
 protected:
  // A null pointer removes the variable; any other text replaces the value it had.
  void set_token(const char* value) {
    if (value)
      ::setenv("QUAVIX_API_TOKEN", value, 1);
    else
      ::unsetenv("QUAVIX_API_TOKEN");
  }
  // The environment belongs to the whole process, so a token left behind would change the outcome
  // of later tests.
  void TearDown() override { ::unsetenv("QUAVIX_API_TOKEN"); }
};

TEST_F(TokenEnv, NoTokenConfiguredLetsEverythingPass) {
  // The cast gives all list elements the type const char*; with a bare nullptr the loop could not
  // deduce one. A token made only of blanks counts as not configured, so even a Basic header
  // passes.
  for (const char* value : {static_cast<const char*>(nullptr), "", "   \t"}) {
    set_token(value);
    EXPECT_TRUE(require_bearer_token(make_request(std::nullopt)));
    EXPECT_TRUE(require_sse_token(make_request("Basic nonsense")));
  }
}

TEST_F(TokenEnv, BearerHeaderRules) {
  // The blanks around the configured token are not part of it, as the rows below send "s3cret"
  // without them.
  set_token("  s3cret ");
  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool passes;
  };
  // The scheme may be in any case and be followed by several blanks, but a tab does not separate
  // it from the token. The token itself must match in case.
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
    EXPECT_EQ(require_bearer_token(make_request(row.header)), row.passes);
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
  // Either source is enough by itself, and a wrong value in one does not spoil a right value in
  // the other.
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
    EXPECT_EQ(require_sse_token(make_request(row.header, row.query)), row.passes);
  }
}

TEST(Query, DecodesPairs) {
  // A plus sign and %20 both become a blank, a key without "=" is kept, and a repeated key keeps
  // both of its pairs.
  auto query = parse_query("token=a%20b&x=1+2&flag&=v&token=second");
  EXPECT_EQ(query.find("token")->second, "a b");
  EXPECT_EQ(query.find("x")->second, "1 2");
  EXPECT_EQ(query.find("flag")->second, "");
  EXPECT_EQ(query.count("token"), 2u);
  // Only a percent sign with two hex digits is decoded. The invalid "%zz" and the cut-off "%4"
  // stay as they were written.
  EXPECT_EQ(percent_decode("%2Fjobs%zz%4"), "/jobs%zz%4");
}

TEST(HostCheck, AnswersOnlyRequestsAddressedToThisComputer) {
  const std::vector<std::string> own = {"127.0.0.1", "192.168.1.20"};
  struct Case {
    const char* name;
    std::optional<std::string> host;
    bool allowed;
  };
  // The port, letter case and a final dot do not matter, but the rest must match as a whole:
  // 127.0.0.1.nip.io starts with a loopback address and is still a foreign name. A malformed port
  // or bracket leads to refusal.
  const Case cases[] = {
      {"absent (HTTP/1.0)", std::nullopt, true},
      {"empty", "", true},
      {"localhost", "localhost", true},
      {"localhost with port, any case", "LocalHost:8765", true},
      {"localhost with final dot", "localhost.:8765", true},
      {"loopback address", "127.0.0.1:8765", true},
      {"anywhere in 127/8", "127.45.6.7", true},
      {"IPv6 loopback", "[::1]:8765", true},
      {"IPv6 loopback without port", "[::1]", true},
      {"IPv4-mapped loopback", "[::ffff:127.0.0.1]:8765", true},
      {"the address bound", "192.168.1.20:8765", true},
      {"a rebound name", "attacker.example:8765", false},
      {"a name that merely starts like localhost", "localhost.attacker.example", false},
      {"a name ending in a loopback address", "127.0.0.1.nip.io", false},
      {"another address", "192.168.1.21:8765", false},
      {"unspecified address", "0.0.0.0:8765", false},
      {"two Host headers joined", "127.0.0.1, attacker.example", false},
      {"port that is not a number", "localhost:80x", false},
      {"unclosed bracket", "[::1:8765", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_allowed_host(row.host, own), row.allowed);
  }
  // The unspecified address stays refused even when it is listed as the service's own.
  EXPECT_FALSE(is_allowed_host("0.0.0.0", {"0.0.0.0"}));
}

TEST(OriginCheck, DefaultPolicyAllowsTheFrontEndAndLocalTools) {
  const OriginPolicy policy = OriginPolicy::from_setting("");
  struct Case {
    const char* name;
    std::optional<std::string> origin;
    bool allowed;
  };
  // Loopback hosts pass on any port. A request without an Origin is allowed, whereas the literal
  // "null" is refused, so the two must not be treated alike.
  const Case cases[] = {
      {"no Origin", std::nullopt, true},
      {"null (sandboxed frames, data: pages)", "null", false},
      {"null in capitals, with blanks", " NULL ", false},
      {"file scheme", "file://", true},
      {"the front end's own scheme", "app://orvane", true},
      {"a development server on localhost", "http://localhost:5173", true},
      {"loopback address over https", "https://127.0.0.1:8443", true},
      {"IPv6 loopback", "http://[::1]:3000", true},
      {"final slash", "http://localhost:5173/", true},
      {"a web site", "https://attacker.example", false},
      {"a site named like localhost", "http://localhost.attacker.example", false},
      {"a site on the LAN", "http://192.168.1.20:8765", false},
      {"malformed", "attacker.example", false},
      {"empty scheme", "://localhost", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(policy.allows(row.origin), row.allowed);
  }
}

TEST(OriginCheck, TheOpaqueOriginPassesOnlyWhenListed) {
  struct Case {
    const char* setting;
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"null", "null", true},
      {" NULL ", "null", true},
      {"https://studio.example, null", "Null", true},
      {"*", "null", true},
      {"https://studio.example", "null", false},
      {"null/", "null", true},
      {"null", "https://attacker.example", false},
      {"null", "null, null", false},
      {"http://null", "null", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.setting) + " / " + row.origin);
    EXPECT_EQ(OriginPolicy::from_setting(row.setting).allows(std::string(row.origin)), row.allowed);
  }
  // An allowed opaque origin is named in the answer; every other allowed one gets "*".
  EXPECT_EQ(allow_origin_value("null"), "null");
  // The answer is the normalised "null", not the text as received.
  EXPECT_EQ(allow_origin_value(" NULL "), "null");
  EXPECT_EQ(allow_origin_value("http://localhost:5173"), "*");
  EXPECT_EQ(allow_origin_value("app://orvane"), "*");
}

TEST(OriginCheck, SettingWidensTheList) {
  // Blanks, capitals, the final slash and the empty items between commas all have to be cleaned
  // away for the checks below to hold.
  const OriginPolicy listed = OriginPolicy::from_setting(" https://Studio.Example/ ,http://lan-box:8080,, ");
  EXPECT_TRUE(listed.allows("https://studio.example"));
  EXPECT_TRUE(listed.allows("http://lan-box:8080"));
  // The setting adds to the built-in local origins and does not replace them.
  EXPECT_TRUE(listed.allows("http://localhost:5173"));
  // Scheme and port are part of the comparison: port 444 or plain http makes a different origin
  // from the one listed.
  EXPECT_FALSE(listed.allows("https://studio.example:444"));
  EXPECT_FALSE(listed.allows("http://studio.example"));
  const OriginPolicy everyone = OriginPolicy::from_setting("*");
  EXPECT_TRUE(everyone.allows("https://attacker.example"));
  EXPECT_EQ(
      origin_refused_message("https://attacker.example"),
      "Origin not allowed: 'https://attacker.example' (pages may call this service only from localhost; "
      "QUAVIX_ALLOWED_ORIGINS adds origins)");
}

}  // namespace
}  // namespace http
