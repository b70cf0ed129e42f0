// The base of this system's own typed failures. Each carries a kind that says
// what went wrong in terms a caller can act on, its message, and the detail a
// client is shown. The HTTP frame maps kinds to statuses in one place; the
// job frame uses the message as the job's error text.
#pragma once

#include <stdexcept>
#include <string>

#include "core/json.hpp"

namespace core {

enum class ErrorKind {
  invalid_input,  // the request asks for something impossible (HTTP 400)
  not_found,      // what the request names does not exist (HTTP 404)
  conflict,       // the current state does not allow it (HTTP 409)
  unavailable,    // a service this depends on could not answer (HTTP 503)
};

class DomainError : public std::runtime_error {
 public:
  // `detail` is what a client sees; null means the message itself.
  DomainError(ErrorKind kind, const std::string& message, Json detail = nullptr)
      : std::runtime_error(message),
        kind_(kind),
        detail_(detail.is_null() ? Json(message) : std::move(detail)) {}

  ErrorKind kind() const noexcept { return kind_; }
  const Json& detail() const noexcept { return detail_; }

 private:
  ErrorKind kind_;
  Json detail_;
};

// Returns the detail {"code": code, "message": message} of a failure that a
// client tells apart by its code.
inline Json coded_detail(const std::string& code, const std::string& message) {
  return Json{{"code", code}, {"message", message}};
}

}  // namespace core
