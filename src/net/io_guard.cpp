#include "net/io_guard.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace ombrix::net {

struct Deadline::State {
  explicit State(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool expired = false;
  std::function<void()> on_expiry;
};

Deadline::Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at,
                   std::function<void()> on_expiry)
    : state_(std::make_shared<State>(ex)) {
  state_->on_expiry = std::move(on_expiry);
  state_->timer.expires_at(at);
  // The handler owns the state: it may run after the guarded step has returned, and then does nothing.
  state_->timer.async_wait([s = state_](std::error_code ec) {
    if (ec || !s->on_expiry) return;
    s->expired = true;
    s->on_expiry();
  });
}

Deadline::~Deadline() {
  state_->on_expiry = nullptr;
  state_->timer.cancel();
}

bool Deadline::Expired() const {
  return state_->expired;
}

CancelGuard::CancelGuard(const async::Context& ctx, asio::any_io_executor ex, std::function<void()> fn)
    : active_(std::make_shared<std::atomic<bool>>(true)) {
  reg_ = ctx.OnDone([ex, active = active_, fn = std::move(fn)] {
    asio::post(ex, [active, fn] {
      if (active->load()) fn();
    });
  });
}

CancelGuard::~CancelGuard() {
  active_->store(false);
  reg_.Reset();
}

}  // namespace ombrix::net
