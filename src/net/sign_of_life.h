// Telling a dead connection from a slow server. A request on a connection whose path has gone (the
// machine changed networks, a link dropped) waits for its whole time limit; but the peer's kernel
// acknowledges what we send within a few round trips, long before a slow server answers. A request
// whose bytes are still unacknowledged after that long has no one at the other end any more.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/steady_timer.hpp>

#include "common/error.h"
#include "net/stream.h"

namespace ombrix::net {

// The bounds of the wait for a sign of life: the peer's delayed acknowledgement (up to 200 ms on
// common systems) plus a few round trips, never less than the minimum, never more than the maximum.
inline constexpr std::chrono::milliseconds kMinSignOfLifeWait{400};
inline constexpr std::chrono::milliseconds kMaxSignOfLifeWait{2000};
std::chrono::milliseconds SignOfLifeWait(std::chrono::microseconds rtt);

// The error of a request given up on because its connection showed no sign of life.
const Error& ErrNoSignOfLife();

// Watches `stream` from the moment it is made: when, after SignOfLifeWait, bytes written are still
// unacknowledged and the peer has acknowledged nothing in the meantime, `on_silent` runs (once, on
// the stream's executor). Requests that keep going out on a live connection always find something
// acknowledged; a connection with nothing outstanding is not suspected. Nothing is watched where
// the system cannot tell what the peer acknowledged. Make, cancel and destroy it on the stream's
// executor.
class SilenceWatch {
 public:
  SilenceWatch(std::shared_ptr<Stream> stream, std::function<void()> on_silent);
  ~SilenceWatch() { Cancel(); }
  SilenceWatch(const SilenceWatch&) = delete;
  SilenceWatch& operator=(const SilenceWatch&) = delete;

  void Cancel();
  // Whether on_silent ran.
  bool Fired() const { return *fired_; }
  // Whether it is still waiting.
  bool Pending() const { return timer_ && !*done_; }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> fired_ = std::make_shared<bool>(false);
  std::shared_ptr<bool> done_ = std::make_shared<bool>(false);
};

}  // namespace ombrix::net
