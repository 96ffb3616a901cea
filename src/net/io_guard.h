// The end of a context, signalled on any thread, carried over to the executor that owns the I/O it
// must stop (net/deadline.h does the same for a point in time).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "async/context.h"

namespace ombrix::net {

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
