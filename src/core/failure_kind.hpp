// What kind of failure ended a job, for clients that act on it without
// reading the text: the `error_kind` member beside the `error` text of a
// failed job and of its error events. The errors that end jobs say their
// kind where they are raised (by deriving from HasFailureKind), and the job
// frame reads it from the failure it catches.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string_view>

namespace core {

enum class FailureKind {
  missing_key,        // a key or setting the provider needs is not set
  refused_key,        // the provider refused the key (401, 403)
  rate_limit,         // the provider's rate limit or quota was reached
  provider_error,     // the provider or another outside service failed, or could not be reached
  bad_setting,        // a setting names something that does not exist (a provider, a model)
  bad_request,        // the request cannot be run as asked (an empty instruction, an unknown turn kind)
  bad_clip,           // a clip or audio file the request names is missing or is not what it should be
  clip_too_large,     // a clip is beyond what the service sends to a model
  output_unwritable,  // the output directory cannot be created or written
  canceled,           // the job was canceled
  internal,           // anything else
};

inline constexpr std::array<FailureKind, 11> FAILURE_KINDS = {
    FailureKind::missing_key,    FailureKind::refused_key,    FailureKind::rate_limit,
    FailureKind::provider_error, FailureKind::bad_setting,    FailureKind::bad_request,
    FailureKind::bad_clip,       FailureKind::clip_too_large, FailureKind::output_unwritable,
    FailureKind::canceled,       FailureKind::internal};

// Returns the snake_case name clients see ("missing_key", ...).
std::string_view failure_kind_name(FailureKind kind) noexcept;

// Returns the kind named `name`, or nothing.
std::optional<FailureKind> parse_failure_kind(std::string_view name) noexcept;

// The base (beside a std::exception base) of the errors that know their kind.
class HasFailureKind {
 public:
  virtual ~HasFailureKind() = default;
  virtual FailureKind failure_kind() const noexcept = 0;
};

// Returns the kind of `failure`: that of the failure itself when it has one,
// else that of the failure it carries as a std::nested_exception (at any
// depth); internal when none has one.
FailureKind failure_kind_of(std::exception_ptr failure) noexcept;

}  // namespace core
