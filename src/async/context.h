// The cancellable context: a deadline plus a cancellation signal, derived from a parent and
// ending no later than it. Every exchange takes one; cancelling it must stop the work promptly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "async/event.h"
#include "common/error.h"

namespace ombrix::async {

using Clock = std::chrono::steady_clock;

// "context canceled" and "context deadline exceeded"; the latter also counts as a time-out.
const Error& Canceled();
const Error& DeadlineExceeded();

namespace detail {
struct ContextState;
}

class Context;

// Ends the context it was made with (and every context derived from it). Idempotent.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Keeps a callback registered with a context; unregisters it when destroyed.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&&) noexcept;
  ~Registration();
  void Reset();

 private:
  friend class Context;
  Registration(std::weak_ptr<detail::ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends, has no deadline.
  Context() = default;
  static Context Background() { return {}; }

  bool Done() const;
  // Canceled() or DeadlineExceeded() once the context has ended, otherwise no error.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it has ended already).
  // The callback runs on the thread that ends the context: keep it short and thread-safe.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Completes when the context ends (never for the background context), or with
  // operation_aborted when the wait itself is cancelled, e.g. by losing an `||` race.
  template <class Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) const {
    return DoneEvent().async_wait(std::forward<Token>(token));
  }

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  Event DoneEvent() const;
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration limit) {
  return WithDeadline(parent, Clock::now() + limit);
}

}  // namespace ombrix::async
