#include "platform/stop_signals.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace ombrix::platform {

struct StopSignals::Impl {
  explicit Impl(std::function<void(int)> fn) : on_stop(std::move(fn)), signals(io) {}

  void Arm() {
    signals.async_wait([this](const std::error_code& ec, int signo) {
      if (ec) return;  // cancelled: the watcher is going away
      on_stop(128 + signo);
      Arm();
    });
  }

  std::function<void(int)> on_stop;
  asio::io_context io;
  asio::signal_set signals;
  std::thread thread;
};

#if defined(_WIN32)
namespace {

// What the console handler reports to. Never destroyed: Windows may run the handler on its own
// thread at any moment, also while a watcher is going away.
struct ConsoleState {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void(int)> on_stop;
  bool done = false;
};

ConsoleState& Console() {
  static auto* state = new ConsoleState;
  return *state;
}

BOOL WINAPI ConsoleHandler(DWORD event) {
  if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
    return FALSE;  // Ctrl+C and Ctrl+Break go on to the C runtime, which raises SIGINT / SIGBREAK
  ConsoleState& c = Console();
  std::unique_lock lk(c.mu);
  const auto on_stop = c.on_stop;
  if (!on_stop) return FALSE;
  lk.unlock();
  on_stop(128 + SIGTERM);
  // Windows ends the process when this returns (and anyway after about five seconds).
  lk.lock();
  c.cv.wait_for(lk, std::chrono::seconds(5), [&] { return c.done; });
  return TRUE;
}

}  // namespace
#endif

StopSignals::StopSignals(std::function<void(int status)> on_stop)
    : impl_(std::make_unique<Impl>(std::move(on_stop))) {
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
#if defined(_WIN32)
  impl_->signals.add(SIGBREAK);
  {
    std::lock_guard lk(Console().mu);
    Console().on_stop = impl_->on_stop;
    Console().done = false;
  }
  ::SetConsoleCtrlHandler(ConsoleHandler, TRUE);
#else
  impl_->signals.add(SIGHUP);
  std::signal(SIGPIPE, SIG_IGN);
#endif
  impl_->Arm();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

StopSignals::~StopSignals() {
#if defined(_WIN32)
  ::SetConsoleCtrlHandler(ConsoleHandler, FALSE);
  ShutdownDone();
  {
    std::lock_guard lk(Console().mu);
    Console().on_stop = nullptr;
  }
#endif
  std::error_code ec;
  impl_->signals.cancel(ec);
  impl_->signals.clear(ec);
  impl_->io.stop();
  impl_->thread.join();
}

void StopSignals::ShutdownDone() {
#if defined(_WIN32)
  std::lock_guard lk(Console().mu);
  Console().done = true;
  Console().cv.notify_all();
#endif
}

}  // namespace ombrix::platform
