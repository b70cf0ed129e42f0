/*
 * Turns refused model calls into the exceptions callers handle. map_refusal sorts a failure by its
 * HTTP status; for a rate limit, the answer's body is first flattened into one JSON object, and
 * ordered key lists then pick out the wait, message, scope, limit, remainder and reset time that
 * make up a single sentence-like text. The flattened details travel with the error.
 * find_rate_limit works on the other side, digging such an error out of nested exceptions.
 */
#include "llm/errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "core/env.hpp"
#include "core/unicode.hpp"

namespace llm {
namespace {

// In this and the lists below the order is a preference: lookups go from left to right and stop at
// the first usable member, so moving a key changes which value is reported.
const std::vector<std::string_view> RETRY_KEYS = {"retry_after_seconds", "retry_after",
                                                  "reset_after_seconds"};
const std::vector<std::string_view> MESSAGE_KEYS = {"message", "title", "reason", "error_description"};
const std::vector<std::string_view> SCOPE_KEYS = {"scope", "limit_scope", "quota_scope", "denial_scope"};
const std::vector<std::string_view> LIMIT_KEYS = {"cap",    "cap_name",    "limit", "limit_name",
                                                  "window", "window_name", "code"};
const std::vector<std::string_view> REMAINING_KEYS = {"remaining_microdollars", "remaining_usd", "remaining",
                                                      "quota_remaining", "remaining_quota"};
const std::vector<std::string_view> RESET_KEYS = {"reset_at", "resetAt", "resets_at", "quota_resets_at"};

// Reads text as a whole decimal integer with optional sign and blanks.
std::optional<long> parse_integer_text(std::string_view text) {
  const std::string trimmed = core::trim(text);
  if (trimmed.empty()) return std::nullopt;
  std::string_view digits = trimmed;
  // std::from_chars accepts a leading minus but not a plus, so the plus is dropped by hand.
  if (digits.front() == '+') digits.remove_prefix(1);
  long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both checks are needed: "30s" parses as 30 without an error but stops before the "s", while a
  // number too large for long reports an error. Either way the text counts as no integer.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Reads a JSON value as an integer the way a lenient settings reader would:
// integers, reals (cut towards zero) and integer text; never booleans.
std::optional<long> json_integer(const core::Json& value) {
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number_integer()) return value.get<long>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // NaN and infinity have no integer value, and casting them would be undefined. A real such as
    // 12.9 becomes 12, whereas the text "12.9" is rejected by parse_integer_text.
    if (!std::isfinite(number)) return std::nullopt;
    return static_cast<long>(std::trunc(number));
  }
  if (value.is_string()) return parse_integer_text(value.get<std::string>());
  return std::nullopt;
}

// Gives strings without their JSON quotes and other values as compact JSON. Invalid UTF-8 is
// replaced, because dump would throw on it by default.
std::string json_text(const core::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

// Merges `inner` with every key of `outer` that it lacks.
core::Json merged_details(const core::Json& inner, const core::Json& outer, std::string_view skip) {
  // On a clash the inner value wins, and `skip` names the wrapper so it is not copied into its own
  // contents. With "error" skipped, {"error": {"message": "slow"}, "scope": "day"} becomes
  // {"message": "slow", "scope": "day"}.
  core::Json merged = inner;
  for (const auto& [key, value] : outer.items())
    if (key != skip && !merged.contains(key)) merged[key] = value;
  return merged;
}

// The pieces of a message are later joined with ". " and closed with a full stop, so one kept from
// the provider's text would be doubled.
std::string rstrip_full_stops(std::string text) {
  while (!text.empty() && text.back() == '.')
    text.pop_back();
  return text;
}

}  // namespace

// Anything but an object is replaced by an empty one, so code that looks up or adds keys in the
// details can rely on an object.
RateLimitError::RateLimitError(std::string message, std::optional<long> retry_after, core::Json details)
    : std::runtime_error(message.empty() ? "Rate limit reached" : core::provider_error_text(message)),
      retry_after_(retry_after),
      details_(details.is_object() ? std::move(details) : core::Json::object()) {}

ProviderError::ProviderError(const std::string& message, int status, std::string answer_text)
    : std::runtime_error(message), status_(status), answer_text_(std::move(answer_text)) {}

// An exception_ptr can only be examined by rethrowing it, hence the try block; `failure` must not
// be null. The listed statuses go to `rate_limit`, other HTTP statuses become ProviderError, and a
// failure of another type comes back as the same pointer.
std::exception_ptr detail::map_refusal(std::exception_ptr failure,
                                       std::initializer_list<int> rate_limit_statuses,
                                       RateLimitError (*rate_limit)(const net::HttpResponse&)) {
  try {
    std::rethrow_exception(failure);
  } catch (const net::HttpStatusError& error) {
    for (const int status : rate_limit_statuses)
      if (error.status() == status) return std::make_exception_ptr(rate_limit(error.response()));
    return std::make_exception_ptr(
        ProviderError(error.what(), error.status(), detail::read_http_error_text(error.response())));
  } catch (...) {
    return failure;
  }
}

// Accepts both forms of the header, whole seconds or an HTTP date, and returns seconds from now. A
// negative number or a date already past gives 0; text that is neither gives nothing, which lets
// the caller look in the body instead.
std::optional<long> detail::parse_retry_after(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string text = core::trim(*value);
  if (text.empty()) return std::nullopt;
  if (auto seconds = parse_integer_text(text)) return std::max(0L, *seconds);
  const auto date = net::parse_http_date(text);
  if (!date) return std::nullopt;
  const std::time_t when = *date;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Worked out in milliseconds, then cut to whole seconds: a date 1,500 ms ahead gives 1.
  const long long delta_ms = static_cast<long long>(when) * 1000 - now_ms;
  return std::max(0L, static_cast<long>(delta_ms / 1000));
}

std::string detail::read_http_error_text(const net::HttpResponse& response) {
  return core::provider_error_text(response.text());
}

// Each path returns an object. Text that is not JSON becomes the message, and arrays, numbers and
// blank strings give an empty object. In an object, `detail` is tried before `error`; a member
// that is neither object nor string is passed over. {"detail": "Too fast"} keeps its member and
// gains "message": "Too fast", unless it already has a message.
core::Json detail::normalize_rate_limit_details(std::string_view text) {
  if (text.empty()) return core::Json::object();
  auto parsed = core::parse_json(text);
  if (!parsed) return {{"message", std::string(text)}};
  const core::Json& body = *parsed;
  if (body.is_object()) {
    for (const char* field : {"detail", "error"}) {
      const auto member = body.find(field);
      if (member == body.end()) continue;
      if (member->is_object()) return merged_details(*member, body, field);
      if (member->is_string()) {
        core::Json flat = body;
        if (!flat.contains("message")) flat["message"] = *member;
        return flat;
      }
    }
    return body;
  }
  if (body.is_string()) {
    const std::string trimmed = core::trim(body.get<std::string>());
    if (!trimmed.empty()) return {{"message", trimmed}};
  }
  return core::Json::object();
}

core::Json detail::parse_rate_limit_details(const net::HttpResponse& response) {
  // The whole body is parsed (a cut one would not be JSON); the texts taken
  // from it are bounded where a message is built.
  core::Json details = detail::normalize_rate_limit_details(response.text());
  // The loop variable refers to the stored value, so the assignment changes `details` in place.
  for (auto& [key, value] : details.items())
    if (value.is_string()) value = core::provider_error_text(value.get<std::string>());
  return details;
}

// Members that are blank or not strings are passed over and the search goes on: {"message": " ",
// "title": "Busy"} gives "Busy".
std::optional<std::string> detail::first_string(const core::Json& details,
                                                const std::vector<std::string_view>& keys) {
  if (!details.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    const auto member = details.find(std::string(key));
    if (member == details.end() || !member->is_string()) continue;
    std::string text = core::trim(member->get<std::string>());
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

// Takes the first member that is not null, whatever its type. The key is returned too because
// format_remaining chooses the unit by its name.
std::optional<std::pair<std::string, core::Json>> detail::first_present(
    const core::Json& details, const std::vector<std::string_view>& keys) {
  if (!details.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    const auto member = details.find(std::string(key));
    if (member != details.end() && !member->is_null()) return std::make_pair(std::string(key), *member);
  }
  return std::nullopt;
}

// Only the first member present is tried: {"retry_after_seconds": "soon", "retry_after": 5} gives
// nothing, not 5. Negative values become 0.
std::optional<long> detail::first_int(const core::Json& details, const std::vector<std::string_view>& keys) {
  const auto present = detail::first_present(details, keys);
  if (!present) return std::nullopt;
  const auto value = json_integer(present->second);
  if (!value) return std::nullopt;
  return std::max(0L, *value);
}

std::string detail::format_quota_label(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '_', ' ');
  std::replace(out.begin(), out.end(), '-', ' ');
  return out;
}

// Amounts in microdollars are shown as dollars, so 2500000, as number or text, reads "$2.50".
// Other keys, and text that is no integer, are shown as they came.
std::string detail::format_remaining(std::string_view key, const core::Json& value) {
  if (key.ends_with("microdollars") && (value.is_number() || value.is_string())) {
    if (auto micro = json_integer(value))
      return fmt::format("${:.2f}", static_cast<double>(*micro) / 1'000'000.0);
  }
  return json_text(value);
}

// Builds the message from whichever pieces the answer offers. Message "Slow down.", scope
// "per_user", limit "daily" and a header of 30 are joined as "Rate limit reached: Slow down.
// Limit: per user / daily. Try again in 30 seconds."
RateLimitError detail::rate_limit_error_from_http_error(const net::HttpResponse& response) {
  const core::Json details = detail::parse_rate_limit_details(response);
  const std::string header = response.header("Retry-After");
  std::optional<long> retry_after =
      detail::parse_retry_after(header.empty() ? std::nullopt : std::optional(header));
  // The header takes precedence; the body's wait is read only when the header is missing or
  // unreadable.
  if (!retry_after) retry_after = detail::first_int(details, RETRY_KEYS);

  std::vector<std::string> pieces;
  std::string headline = "Rate limit reached";
  if (auto message = detail::first_string(details, MESSAGE_KEYS)) {
    const std::string folded = core::lower(*message);
    // The prefix is added only when the provider's text mentions neither "rate limit" nor "quota"
    // in any letter case, so the message does not say it twice.
    headline = (folded.find("rate limit") == std::string::npos && folded.find("quota") == std::string::npos)
                   ? "Rate limit reached: " + *message
                   : *message;
  }
  pieces.push_back(rstrip_full_stops(headline));

  std::vector<std::string> labels;
  if (auto scope = detail::first_present(details, SCOPE_KEYS))
    labels.push_back(detail::format_quota_label(json_text(scope->second)));
  if (auto limit = detail::first_present(details, LIMIT_KEYS))
    labels.push_back(detail::format_quota_label(json_text(limit->second)));
  if (!labels.empty()) pieces.push_back("Limit: " + fmt::format("{}", fmt::join(labels, " / ")));

  if (auto remaining = detail::first_present(details, REMAINING_KEYS))
    pieces.push_back("Remaining: " + detail::format_remaining(remaining->first, remaining->second));

  // A stated reset time replaces the countdown in the text, but retry_after is still stored in the
  // error for callers that wait.
  if (auto reset = detail::first_present(details, RESET_KEYS))
    pieces.push_back("Resets at " + json_text(reset->second));
  else if (retry_after)
    pieces.push_back(fmt::format("Try again in {} seconds", *retry_after));

  return RateLimitError(fmt::format("{}.", fmt::join(pieces, ". ")), retry_after, details);
}

// A 429 keeps the general error. For a 529 the text is replaced, while the wait and the details
// carry over, and a code is added only where the answer has none.
RateLimitError detail::rate_limit_error_from_anthropic_error(const net::HttpResponse& response) {
  RateLimitError error = detail::rate_limit_error_from_http_error(response);
  if (response.status != 529) return error;
  core::Json details = error.details();
  if (!details.contains("code")) details["code"] = "overloaded_error";
  return RateLimitError("Anthropic is temporarily overloaded (529). Try again in a moment.",
                        error.retry_after(), std::move(details));
}

// The code "model_not_found" is enough at any status. Without it, only a 404 whose message
// contains "model" counts, so a 404 saying just "Not Found" does not. The raw body stands in when
// no message was found.
bool detail::is_unknown_model_answer(const net::HttpResponse& response) {
  const core::Json details = detail::parse_rate_limit_details(response);
  if (detail::first_string(details, {"code", "error_code"}) == "model_not_found") return true;
  if (response.status != 404) return false;
  const std::string message =
      core::lower(detail::first_string(details, {"message"}).value_or(response.text()));
  return message.find("model") != std::string::npos;
}

// Follows nested exceptions inwards and returns the first RateLimitError, or null when the chain
// ends or reaches an exception that wraps nothing. The RateLimitError handler has to come first:
// an error that is both that and a wrapper would otherwise be unwrapped and missed.
std::exception_ptr find_rate_limit(std::exception_ptr failure) noexcept {
  while (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const RateLimitError&) {
      return failure;
    } catch (const std::nested_exception& wrapper) {
      failure = wrapper.nested_ptr();
    } catch (...) {
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace llm
