/*
 * Decides whether a request may be answered, judging its token, its Host header and its Origin
 * header. passes_token_check picks the check to run, and both token checks compare trimmed text
 * with the configured token. is_allowed_host and OriginPolicy share authority_host, which strips
 * port and brackets, and is_loopback_host, which tries the result as an address. Apart from the
 * parsed setting held in an OriginPolicy, nothing is kept between calls.
 */
#include "http/auth.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "core/env.hpp"
#include "core/json.hpp"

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
  // The scheme ignores letter case, the token does not. "Bearer  abc " splits at the first blank
  // and trimming leaves "abc". A header without a blank gives an empty token, which could equal
  // only an empty `expected`; both callers return earlier in that case.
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

bool passes_token_check(TokenCheck check, const Request& request) {
  switch (check) {
    case TokenCheck::none:
      return true;
    case TokenCheck::bearer:
      return require_bearer_token(request);
    case TokenCheck::sse:
      return require_sse_token(request);
  }
  return true;
}

namespace {

// Returns the address in the form addresses are compared in (IPv4-mapped
// IPv6 as IPv4), or nothing when `text` is not an address literal.
std::optional<boost::asio::ip::address> address_from(const std::string& text) {
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address(text, error);
  if (error) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::address(
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()));
  }
  return address;
}

std::string without_final_slash(std::string text) {
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> authority_host(std::string_view authority) {
  std::string text = core::lower(core::trim(authority));
  if (text.empty()) return std::nullopt;
  std::string host;
  std::string_view rest;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    // For "[::1]:8080" the host is "::1" and `rest` is ":8080", a view into `text`, which must
    // stay unchanged until the port is checked.
    rest = std::string_view(text).substr(close + 1);
  } else {
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string::npos ? std::string_view() : std::string_view(text).substr(colon);
  }
  if (!rest.empty()) {
    // Only a colon and at most five digits may follow the host. An IPv6 address without brackets
    // fails here: "::1" splits at its first colon, and the second is not a digit.
    if (rest.front() != ':' || rest.size() > 6) return std::nullopt;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  return host;
}

bool is_loopback_host(std::string_view host) {
  std::string text = core::lower(host);
  if (text == "localhost" || text == "localhost.") return true;
  auto address = address_from(text);
  return address && address->is_loopback();
}

bool is_allowed_host(const std::optional<std::string>& host_header,
                     const std::vector<std::string>& own_addresses) {
  if (!host_header || core::trim(*host_header).empty()) return true;
  auto host = authority_host(*host_header);
  if (!host) return false;
  if (is_loopback_host(*host)) return true;
  auto address = address_from(*host);
  // A host name other than localhost is refused whatever it resolves to, as no lookup is made.
  if (!address) return false;
  for (const auto& own : own_addresses) {
    auto own_address = address_from(own);
    if (own_address && *own_address == *address && !own_address->is_unspecified()) return true;
  }
  return false;
}

OriginPolicy OriginPolicy::from_setting(std::string_view setting) {
  OriginPolicy policy;
  std::size_t start = 0;
  // "A,,*" gives "a", an empty piece that is skipped, and "*", which sets the flag. The last piece
  // moves `start` past the end, which stops the loop.
  while (start <= setting.size()) {
    auto comma = setting.find(',', start);
    if (comma == std::string_view::npos) comma = setting.size();
    std::string origin = without_final_slash(core::lower(core::trim(setting.substr(start, comma - start))));
    if (origin == "*") {
      policy.allow_all_ = true;
    } else if (!origin.empty()) {
      policy.extra_.push_back(std::move(origin));
    }
    start = comma + 1;
  }
  return policy;
}

bool OriginPolicy::allows(const std::optional<std::string>& origin) const {
  if (!origin || allow_all_) return true;
  const std::string raw = core::lower(core::trim(*origin));
  // An opaque origin says nothing about the page: a sandboxed frame or a
  // data: page of any web site sends it. Only a listed "null" lets it in.
  if (raw == "null") return std::find(extra_.begin(), extra_.end(), raw) != extra_.end();
  const auto separator = raw.find("://");
  if (separator == std::string::npos || separator == 0) return false;
  const std::string scheme = raw.substr(0, separator);
  if (scheme != "http" && scheme != "https") return true;
  const std::string text = without_final_slash(raw);
  auto host = authority_host(std::string_view(text).substr(separator + 3));
  if (host && is_loopback_host(*host)) return true;
  // Plain equality is enough because from_setting lower-cased and stripped its entries in the same
  // way. Scheme and port take part, so an entry for one port does not admit another.
  return std::find(extra_.begin(), extra_.end(), text) != extra_.end();
}

std::string allow_origin_value(std::string_view origin) {
  // Normalises as OriginPolicy::allows does, so both agree on what counts as "null".
  return core::lower(core::trim(origin)) == "null" ? "null" : "*";
}

std::string origin_refused_message(std::string_view origin) {
  const std::string shown =
      origin.size() > 200 ? std::string(origin.substr(0, 200)) + "..." : std::string(origin);
  return "Origin not allowed: " + core::text_literal(shown) +
         " (pages may call this service only from localhost; QUAVIX_ALLOWED_ORIGINS adds origins)";
}

}  // namespace http
