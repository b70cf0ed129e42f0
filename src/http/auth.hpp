// Access-token checks. The expected token is QUAVIX_API_TOKEN, trimmed, read
// at every request; an empty token lets every request pass.
#pragma once

#include <string>

#include "http/request.hpp"

namespace http {

inline constexpr const char* INVALID_TOKEN_MESSAGE = "Missing or invalid API token";

enum class TokenCheck { none, bearer, sse };

// Returns the expected token (QUAVIX_API_TOKEN trimmed).
std::string expected_token();

// Returns true when `authorization` is "<bearer> <token>" with the scheme in
// any letter case and the token (trimmed) equal to `expected`.
bool bearer_header_matches(const std::optional<std::string>& authorization, const std::string& expected);

// Checks the Authorization header.
bool require_bearer_token(const Request& request);

// Checks the Authorization header, then the "token" query parameter: browsers'
// event-stream clients cannot set headers.
bool require_sse_token(const Request& request);

// Applies `check`; throws HttpError 401 on refusal.
void enforce_token(TokenCheck check, const Request& request);

}  // namespace http
