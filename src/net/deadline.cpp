#include "net/deadline.h"

#include <asio/steady_timer.hpp>

namespace ombrix::net {

const Error& ErrTimeout() {
  static const Error kE = Error::FromCode(std::make_error_code(std::errc::timed_out), "i/o timeout");
  return kE;
}

namespace detail {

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
  // The handler owns the state: it may run after the operation has returned, and then does nothing.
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

Error IoError(std::error_code ec, const Deadline& deadline) {
  if (deadline.Expired()) return ErrTimeout();
  return Error::FromCode(ec);
}

}  // namespace detail
}  // namespace ombrix::net
