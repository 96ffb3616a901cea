// Picker: runs tasks side by side under one derived context and keeps the first success; that
// success cancels the context so the other tasks stop. The race of a client group sits on it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "async/context.h"
#include "async/event.h"
#include "common/error.h"
#include "common/fault.h"
#include "common/result.h"

namespace ombrix::async {

template <class T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
  struct Private {};

 public:
  Picker(Private, async::Context ctx, async::CancelFunc cancel)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  ~Picker() { cancel_(); }
  Picker(const Picker&) = delete;
  Picker& operator=(const Picker&) = delete;

  // A picker whose context ends when `ctx` ends or after `limit`, whichever is first.
  static std::pair<std::shared_ptr<Picker>, async::Context> WithTimeout(const async::Context& ctx,
                                                                        async::Clock::duration limit) {
    auto [derived, cancel] = async::WithTimeout(ctx, limit);
    auto p = std::make_shared<Picker>(Private{}, derived, std::move(cancel));
    return {std::move(p), std::move(derived)};
  }

  const async::Context& Ctx() const { return ctx_; }

  // Starts `f` on a new task on `ex`. `f` takes the derived context (or nothing) and returns
  // asio::awaitable<Result<T>>. An exception escaping `f` is a programming error and ends the process.
  template <class F, class Executor>
  void Go(F&& f, const Executor& ex) {
    {
      std::lock_guard lk(mu_);
      ++running_;
    }
    asio::co_spawn(
        ex,
        [self = this->shared_from_this(), f = std::forward<F>(f)]() mutable -> asio::awaitable<void> {
          std::optional<Result<T>> out;
          try {
            if constexpr (std::is_invocable_v<F&, const async::Context&>) {
              out.emplace(co_await f(self->ctx_));
            } else {
              out.emplace(co_await f());
            }
          } catch (...) {
            common::DieOnFault("picker", std::current_exception());
          }
          self->Finish(std::move(*out));
        },
        asio::detached);
  }

  // Waits until every task started so far has finished, cancels the derived context and returns
  // the first success (none when no task succeeded).
  asio::awaitable<std::optional<T>> Wait() {
    for (;;) {
      async::Event ev;
      {
        std::lock_guard lk(mu_);
        if (running_ == 0) break;
        if (!all_done_) all_done_.emplace();
        ev = *all_done_;
      }
      co_await ev.async_wait(asio::use_awaitable);
    }
    cancel_();
    std::lock_guard lk(mu_);
    co_return result_;
  }

  // Cancels the derived context; idempotent.
  void Close() { cancel_(); }

  // The first error any task reported, or none.
  ::ombrix::Error Error() const {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  void Finish(Result<T> r) {
    bool first_success = false;
    std::optional<async::Event> wake;
    {
      std::lock_guard lk(mu_);
      if (r.ok()) {
        if (!result_) {
          result_.emplace(std::move(r).value());
          first_success = true;
        }
      } else if (!err_) {
        err_ = r.error();
      }
      if (--running_ == 0 && all_done_) {
        wake = std::move(all_done_);
        all_done_.reset();
      }
    }
    if (first_success) cancel_();
    if (wake) wake->Fire();
  }

  const async::Context ctx_;
  const async::CancelFunc cancel_;
  mutable std::mutex mu_;
  int running_ = 0;
  std::optional<T> result_;
  ::ombrix::Error err_;
  std::optional<async::Event> all_done_;
};

}  // namespace ombrix::async
