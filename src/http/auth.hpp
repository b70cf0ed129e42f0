// Access checks. The expected token is QUAVIX_API_TOKEN, trimmed, read at
// every request; an empty token lets every request pass. Before any token
// check, a request must name this computer in its Host header (so a page
// whose name is rebound to 127.0.0.1 is refused) and, when a browser sends an
// Origin, come from a page of the desktop front end or a local tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Returns whether `request` passes `check`.
bool passes_token_check(TokenCheck check, const Request& request);

inline constexpr const char* HOST_REFUSED_MESSAGE =
    "Host not allowed: this service answers only requests addressed to localhost or a loopback address";

// Returns the host of an authority "host", "host:port", "[v6]" or "[v6]:port",
// lower-cased and without brackets; nothing when it is malformed.
std::optional<std::string> authority_host(std::string_view authority);

// Returns true for "localhost" (any letter case, optional final dot), an IPv4
// address in 127.0.0.0/8 and the IPv6 loopback address (also IPv4-mapped).
bool is_loopback_host(std::string_view host);

// Returns true when a Host header value names a loopback host or one of
// `own_addresses` (the addresses the service listens on), with or without a
// port. An absent or empty header (HTTP/1.0) passes.
bool is_allowed_host(const std::optional<std::string>& host_header,
                     const std::vector<std::string>& own_addresses);

// Which browser origins may call the service. By default: no Origin, any
// scheme other than http and https (file://, the front end's own scheme) and
// http(s) pages on a loopback host. QUAVIX_ALLOWED_ORIGINS adds origins; the
// opaque origin "null" (sandboxed frames, data: pages, and a browser's file
// pages) passes only when listed there.
class OriginPolicy {
 public:
  // Reads a setting of comma-separated origins; "*" allows every origin.
  static OriginPolicy from_setting(std::string_view setting);
  // Returns true when a request carrying `origin` may be answered.
  bool allows(const std::optional<std::string>& origin) const;

 private:
  bool allow_all_ = false;
  std::vector<std::string> extra_;  // lower-cased, without a final "/"
};

// Returns the Access-Control-Allow-Origin value for an allowed `origin`:
// "null" for the opaque origin, which is allowed only by name, and "*" for
// every other.
std::string allow_origin_value(std::string_view origin);

// Returns the 403 detail for a refused origin.
std::string origin_refused_message(std::string_view origin);

}  // namespace http
