// Two guards that end I/O from outside the task that runs it: a deadline that fires once, and the
// end of a context (signalled on any thread) carried over to the executor that owns the I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "async/context.h"

namespace ombrix::net {

// Runs `on_expiry` once when the deadline passes, unless the Deadline was destroyed first. The
// callback runs on `ex`.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at,
           std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool Expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// While alive, runs `fn` on `ex` when ctx ends. The callback is dropped once the guarded step is
// over, and a run that was already posted finds the guard gone and does nothing, so `fn` may
// refer to objects that live only as long as the guard.
class CancelGuard {
 public:
  CancelGuard(const async::Context& ctx, asio::any_io_executor ex, std::function<void()> fn);
  ~CancelGuard();
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> active_;
  async::Registration reg_;
};

}  // namespace ombrix::net
