// Cancellation of blocking work, without threading a token through every
// call: the code that owns a piece of work (the job frame, a route whose
// client may go away) installs a CancelScope on the thread that runs it, and
// the blocking steps below it (a transfer's progress callback, a loop over
// clips) ask cancel_requested() between units of work. Shut-down asks every
// thread at once through request_stop_everywhere().
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>

#include "core/failure_kind.hpp"

namespace core {

// Makes `flag` the calling thread's cancellation flag until the scope ends;
// scopes nest (the previous flag is restored). Not movable: it belongs to the
// stack frame that runs the work.
class CancelScope {
 public:
  explicit CancelScope(std::shared_ptr<const std::atomic<bool>> flag) noexcept;
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  std::shared_ptr<const std::atomic<bool>> flag_;
  const std::atomic<bool>* previous_;
};

// Returns true once the calling thread's scope flag is set, or once the
// process is stopping. Cheap enough for a per-event check.
bool cancel_requested() noexcept;

// Returns true when only the calling thread's own work was cancelled (its
// scope flag is set), as opposed to the whole process stopping.
bool scope_cancelled() noexcept;

// Makes cancel_requested() true on every thread (shut-down).
void request_stop_everywhere() noexcept;
// Returns true once request_stop_everywhere() was called.
bool stop_requested_everywhere() noexcept;
// Undoes request_stop_everywhere() (tests).
void clear_stop_everywhere() noexcept;

// Work that ended because it was cancelled; the job frame records such a job
// as cancelled, never as failed with this text.
class CancelledError : public std::runtime_error, public HasFailureKind {
 public:
  CancelledError() : std::runtime_error("canceled") {}
  using std::runtime_error::runtime_error;
  FailureKind failure_kind() const noexcept override { return FailureKind::canceled; }
};

// Throws CancelledError when cancel_requested().
void throw_if_cancel_requested();

}  // namespace core
