// One time limit for a whole operation on a socket or stream: when it passes, a callback cancels
// the I/O, and the failure that follows is reported as a time-out rather than as an abort.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>

#include "common/error.h"

namespace ombrix::net {

const Error& ErrTimeout();  // "i/o timeout", code std::errc::timed_out

namespace detail {

class DeadlineWheel;

// Runs `on_expiry` once when the deadline passes, unless the Deadline was destroyed first.
//
// Every Deadline of one execution context waits on the same timer: they are kept in a list in the
// order they expire, and the timer is set for the first of them. A query costs a list insert and
// unlink instead of a timer of its own (an allocation, a heap insert and a cancelled wait). The
// Deadline lives where it is made (a coroutine frame) and must not move; `on_expiry` runs on a
// thread of that context, as a timer's handler would.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at,
           std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool Expired() const { return expired_.load(std::memory_order_acquire); }

 private:
  friend class DeadlineWheel;
  std::atomic<DeadlineWheel*> wheel_{nullptr};  // null once expired, or once the context shut down
  std::chrono::steady_clock::time_point at_;
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  std::atomic<bool> expired_{false};
  std::function<void()> on_expiry_;
};

// The time-out when the deadline caused the failure, else the I/O error itself.
Error IoError(std::error_code ec, const Deadline& deadline);

}  // namespace detail
}  // namespace ombrix::net
