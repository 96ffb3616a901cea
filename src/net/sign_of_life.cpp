/*
 * Works out how long to wait for a sign of life from a round-trip time, and arms a one-shot timer
 * that compares how many bytes the peer had acknowledged at the start with the count when the
 * timer fires. The handler holds the stream only weakly and shares the flags with the watch
 * through shared pointers.
 */
#include "net/sign_of_life.h"

#include <algorithm>

namespace ombrix::net {

std::chrono::milliseconds SignOfLifeWait(std::chrono::microseconds rtt) {
  const auto wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(3 * rtt) + std::chrono::milliseconds(250);
  // Example: a 50 ms round trip gives 150 + 250 = 400 ms; 10 ms gives 280 ms, raised to the 400 ms
  // minimum; 700 ms gives 2350 ms, cut to 2000 ms.
  return std::clamp(wait, kMinSignOfLifeWait, kMaxSignOfLifeWait);
}

const Error& ErrNoSignOfLife() {
  static const Error kE = Error::New("the connection shows no sign of life");
  return kE;
}

SilenceWatch::SilenceWatch(std::shared_ptr<Stream> stream, std::function<void()> on_silent) {
  const auto start = stream->SendProgress();
  // Without progress at the start there is no baseline, so no timer is armed and Pending stays
  // false.
  if (!start) return;
  timer_ = std::make_shared<asio::steady_timer>(stream->get_executor(), SignOfLifeWait(start->rtt));
  timer_->async_wait([weak = std::weak_ptr<Stream>(stream), fired = fired_, done = done_,
                      acked = start->acknowledged, on_silent = std::move(on_silent)](std::error_code ec) {
    *done = true;
    // A cancelled wait also counts as done, marked just above; only a real expiry goes on to
    // question the peer.
    if (ec) return;
    auto s = weak.lock();
    if (!s) return;
    auto now = s->SendProgress();
    // The stream is silent only if bytes are still outstanding and the acknowledged count has not
    // grown since the start.
    if (!now || now->unacknowledged == 0 || now->acknowledged > acked) return;
    *fired = true;
    on_silent();
  });
}

void SilenceWatch::Cancel() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

}  // namespace ombrix::net
