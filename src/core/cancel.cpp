/*
 * Answers whether work should stop from two sources: one process-wide flag and a per-thread
 * pointer to the innermost scope's flag. Scopes must end in reverse order on the thread that made
 * them, since each destructor puts back the pointer its constructor saved.
 */
#include "core/cancel.hpp"

namespace core {
namespace {

std::atomic<bool> g_stop_everywhere{false};
thread_local const std::atomic<bool>* t_flag = nullptr;

}  // namespace

// Sharing ownership of the flag keeps the raw pointer in t_flag valid for the scope's life. A null
// flag hides an outer scope's flag meanwhile.
CancelScope::CancelScope(std::shared_ptr<const std::atomic<bool>> flag) noexcept
    : flag_(std::move(flag)), previous_(t_flag) {
  t_flag = flag_.get();
}

CancelScope::~CancelScope() {
  t_flag = previous_;
}

bool scope_cancelled() noexcept {
  return t_flag != nullptr && t_flag->load(std::memory_order_relaxed);
}

bool cancel_requested() noexcept {
  return g_stop_everywhere.load(std::memory_order_relaxed) || scope_cancelled();
}

void request_stop_everywhere() noexcept {
  g_stop_everywhere.store(true);
}

bool stop_requested_everywhere() noexcept {
  return g_stop_everywhere.load();
}

void clear_stop_everywhere() noexcept {
  g_stop_everywhere.store(false);
}

void throw_if_cancel_requested() {
  if (cancel_requested()) throw CancelledError();
}

}  // namespace core
