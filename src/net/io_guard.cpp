/*
 * Carries a context's end onto an executor, where a shared flag stops runs that were already
 * posted.
 */
#include "net/io_guard.h"

#include <asio/post.hpp>

namespace ombrix::net {

CancelGuard::CancelGuard(const async::Context& ctx, asio::any_io_executor ex, std::function<void()> fn)
    : active_(std::make_shared<std::atomic<bool>>(true)) {
  reg_ = ctx.OnDone([ex, active = active_, fn = std::move(fn)] {
    asio::post(ex, [active, fn] {
      if (active->load()) fn();
    });
  });
}

CancelGuard::~CancelGuard() {
  // Clearing the flag before dropping the registration makes an already posted run do nothing.
  active_->store(false);
  reg_.Reset();
}

}  // namespace ombrix::net
