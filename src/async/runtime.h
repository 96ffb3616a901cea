// The threads that run every task: one io_context per thread, so a task and the sockets and
// timers it owns live on one thread, and other threads reach them only by posting.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace ombrix::async {

class Runtime {
 public:
  // threads <= 0 means one per hardware thread.
  explicit Runtime(int threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executors of the pool, spread round-robin for new tasks.
  asio::any_io_executor Next();
  asio::any_io_executor At(size_t i) { return contexts_[i % contexts_.size()]->get_executor(); }
  size_t size() const { return contexts_.size(); }

  // Stops every thread and waits for them; tasks still suspended are destroyed.
  void Stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

}  // namespace ombrix::async
