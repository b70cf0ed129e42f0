// The typed failures of LLM access: RateLimitError, with a readable message
// built from a provider's or the proxy server's 429 (or Anthropic's 529)
// answer whatever shape its body has, and LlmInputLimitError for input that
// exceeds the service's own budget before any call is made.
#pragma once

#include <exception>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure_kind.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "net/http_client.hpp"

namespace llm {

// A request's call budget is spent ("OpenAI call limit reached (...)"):
// raised before anything is sent.
class CallLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RateLimitError : public std::runtime_error, public core::HasFailureKind {
 public:
  explicit RateLimitError(std::string message = "Rate limit reached",
                          std::optional<long> retry_after = std::nullopt,
                          core::Json details = core::Json::object());
  core::FailureKind failure_kind() const noexcept override { return core::FailureKind::rate_limit; }
  const std::optional<long>& retry_after() const { return retry_after_; }
  const core::Json& details() const { return details_; }

 private:
  std::optional<long> retry_after_;
  core::Json details_;
};

// A compatible model server does not know the model a call named; the
// message names the setting that chose it.
class UnknownModelError : public std::runtime_error, public core::HasFailureKind {
 public:
  using std::runtime_error::runtime_error;
  core::FailureKind failure_kind() const noexcept override { return core::FailureKind::bad_setting; }
};

class LlmInputLimitError : public std::runtime_error, public core::HasFailureKind {
 public:
  using std::runtime_error::runtime_error;
  core::FailureKind failure_kind() const noexcept override { return core::FailureKind::clip_too_large; }
};

// A provider, the proxy server or a compatible server refused a call with an
// error status other than a rate limit. The message is the status line
// ("HTTP Error 500: Internal Server Error"); `answer_text()` is what the
// answer said, bounded like provider_error_text ("" when it said nothing).
class ProviderError : public std::runtime_error, public core::HasFailureKind {
 public:
  ProviderError(const std::string& message, int status, std::string answer_text);
  // A refused key (401, 403) is a kind of its own: the user fixes a setting.
  core::FailureKind failure_kind() const noexcept override {
    return status_ == 401 || status_ == 403 ? core::FailureKind::refused_key
                                            : core::FailureKind::provider_error;
  }
  int status() const { return status_; }
  const std::string& answer_text() const { return answer_text_; }

 private:
  int status_;
  std::string answer_text_;
};

// Returns the RateLimitError inside `failure` (the failure itself, or one it
// carries as a std::nested_exception, at any depth), or null.
std::exception_ptr find_rate_limit(std::exception_ptr failure) noexcept;

namespace detail {

// Builds the error for a 429 from the OpenAI endpoint or the proxy server.
RateLimitError rate_limit_error_from_http_error(const net::HttpResponse& response);

// Returns true when an error answer of a compatible server says it does not
// know the model: the code "model_not_found", or a 404 whose text speaks of
// the model (a 404 without it is a route the server lacks).
bool is_unknown_model_answer(const net::HttpResponse& response);

// Builds the error for a 429 or 529 from Anthropic or Bedrock.
RateLimitError rate_limit_error_from_anthropic_error(const net::HttpResponse& response);

// Reads a Retry-After value: whole seconds (at least 0), an HTTP date, or nothing.
std::optional<long> parse_retry_after(const std::optional<std::string>& value);

// Returns the body decoded as UTF-8 (bad bytes replaced) and trimmed, cut
// like core::provider_error_text.
std::string read_http_error_text(const net::HttpResponse& response);

// Returns the failure a caller sees of a failed exchange: an error answer
// whose status is one of `rate_limit_statuses` becomes the RateLimitError
// that `rate_limit` builds from it, any other error answer a ProviderError;
// every other failure is returned unchanged.
std::exception_ptr map_refusal(std::exception_ptr failure, std::initializer_list<int> rate_limit_statuses,
                               RateLimitError (*rate_limit)(const net::HttpResponse&));

// Returns the flattened rate-limit details of an error answer.
core::Json parse_rate_limit_details(const net::HttpResponse& response);
core::Json normalize_rate_limit_details(std::string_view text);

std::optional<std::string> first_string(const core::Json& details, const std::vector<std::string_view>& keys);
std::optional<std::pair<std::string, core::Json>> first_present(const core::Json& details,
                                                                const std::vector<std::string_view>& keys);
std::optional<long> first_int(const core::Json& details, const std::vector<std::string_view>& keys);

// Replaces underscores and hyphens by spaces.
std::string format_quota_label(std::string_view text);

// Writes a remaining-quota value ("$1.25" for microdollars).
std::string format_remaining(std::string_view key, const core::Json& value);

}  // namespace detail
}  // namespace llm
