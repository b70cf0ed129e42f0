#include "http/auth.hpp"

#include "core/env.hpp"

namespace http {

std::string expected_token() {
  return core::env_trimmed("QUAVIX_API_TOKEN");
}

bool bearer_header_matches(const std::optional<std::string>& authorization, const std::string& expected) {
  if (!authorization || authorization->empty()) return false;
  const std::string& header = *authorization;
  const auto blank = header.find(' ');
  const std::string scheme = blank == std::string::npos ? header : header.substr(0, blank);
  const std::string rest = blank == std::string::npos ? std::string() : header.substr(blank + 1);
  return core::lower(scheme) == "bearer" && core::trim(rest) == expected;
}

bool require_bearer_token(const Request& request) {
  const std::string expected = expected_token();
  if (expected.empty()) return true;
  return bearer_header_matches(request.header("authorization"), expected);
}

bool require_sse_token(const Request& request) {
  const std::string expected = expected_token();
  if (expected.empty()) return true;
  if (bearer_header_matches(request.header("authorization"), expected)) return true;
  auto token = request.query_param("token");
  return token && !token->empty() && core::trim(*token) == expected;
}

void enforce_token(TokenCheck check, const Request& request) {
  bool passed = true;
  switch (check) {
    case TokenCheck::none:
      break;
    case TokenCheck::bearer:
      passed = require_bearer_token(request);
      break;
    case TokenCheck::sse:
      passed = require_sse_token(request);
      break;
  }
  if (!passed) throw HttpError(401, INVALID_TOKEN_MESSAGE);
}

}  // namespace http
