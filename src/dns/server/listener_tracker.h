// Shared by the UDP and the TCP listener: the completion that Shutdown waits for.
#pragma once

#include <future>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace ombrix::dns::detail {

inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Released when the last loop, request and socket of a listener is gone.
class Tracker {
 public:
  ~Tracker() { done_.set_value(); }
  std::future<void> Future() { return done_.get_future(); }

 private:
  std::promise<void> done_;
};

}  // namespace ombrix::dns::detail
