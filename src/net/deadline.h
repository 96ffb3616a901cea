// One time limit for a whole operation on a socket or stream: when it passes, a callback cancels
// the I/O, and the failure that follows is reported as a time-out rather than as an abort.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>

#include "common/error.h"

namespace ombrix::net {

const Error& ErrTimeout();  // "i/o timeout", code std::errc::timed_out

namespace detail {

// Runs `on_expiry` once when the deadline passes, unless the Deadline was destroyed first.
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

// The time-out when the deadline caused the failure, else the I/O error itself.
Error IoError(std::error_code ec, const Deadline& deadline);

}  // namespace detail
}  // namespace ombrix::net
