/*
 * Maps failure kinds to their names and back, and finds the kind of a caught exception by
 * unwrapping it level by level.
 */
#include "core/failure_kind.hpp"

namespace core {

std::string_view failure_kind_name(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::missing_key:
      return "missing_key";
    case FailureKind::refused_key:
      return "refused_key";
    case FailureKind::rate_limit:
      return "rate_limit";
    case FailureKind::provider_error:
      return "provider_error";
    case FailureKind::bad_setting:
      return "bad_setting";
    case FailureKind::bad_request:
      return "bad_request";
    case FailureKind::bad_clip:
      return "bad_clip";
    case FailureKind::clip_too_large:
      return "clip_too_large";
    case FailureKind::output_unwritable:
      return "output_unwritable";
    case FailureKind::canceled:
      return "canceled";
    case FailureKind::internal:
      return "internal";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new kind lacks a case.
  return "internal";
}

std::optional<FailureKind> parse_failure_kind(std::string_view name) noexcept {
  // Searching through failure_kind_name keeps the names in one place; a kind left out of
  // FAILURE_KINDS would never be found.
  for (FailureKind kind : FAILURE_KINDS)
    if (failure_kind_name(kind) == name) return kind;
  return std::nullopt;
}

FailureKind failure_kind_of(std::exception_ptr failure) noexcept {
  // Each level is looked at once; the depth is that of the nesting itself.
  while (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const HasFailureKind& kinded) {
      // This handler must precede the nested one: an error that has both bases reports its own
      // kind, not its cause's.
      return kinded.failure_kind();
    } catch (const std::nested_exception& wrapper) {
      // A null nested_ptr ends the loop, giving internal.
      failure = wrapper.nested_ptr();
    } catch (...) {
      return FailureKind::internal;
    }
  }
  return FailureKind::internal;
}

}  // namespace core
