/*
 * Runs a pool of threads, each driving its own io_context that a work guard keeps running while
 * idle; hands out their executors in turn; and on stop joins every thread, then takes the
 * completion fence exclusively.
 */
#include "async/runtime.h"

#include <mutex>

#include "async/event.h"

namespace ombrix::async {

Runtime::Runtime(int threads) {
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < threads; ++i) {
    // The concurrency hint of 1 matches the single thread that runs each context.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get()] { c->run(); });
  }
}

Runtime::~Runtime() {
  Stop();
}

asio::any_io_executor Runtime::Next() {
  // The modulo keeps the index within the pool: with 4 contexts, successive calls use 0, 1, 2, 3,
  // 0.
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

void Runtime::Stop() {
  for (auto& g : guards_) g.reset();
  // stop() makes run() return even while work is still queued, so the joins below finish.
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // A waiter completed from outside the pool may still be releasing one of our executors.
  std::unique_lock fence(detail::CompletionFence());
}

}  // namespace ombrix::async
