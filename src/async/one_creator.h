// One creator, many waiters: a value that many tasks share and one of them makes (a connection,
// an HTTP client). The first task that finds none creates it; tasks that come while it does wait
// for that creation's result instead of making a second value that would replace the first. A
// value that failed is taken out of service by whoever saw it fail, once, so that the next task
// makes a new one. Thread-safe; the lock is never held across a suspension or a creation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "async/context.h"
#include "async/event.h"
#include "async/wait.h"
#include "common/error.h"
#include "common/result.h"

namespace ombrix::async {

// The error of a waiter that gave up at its own limit before the creation it waited for ended.
const Error& ErrCreationWaitLimit();
// The error of a waiter whose creation was abandoned (OneCreator::Abandon).
const Error& ErrCreationAbandoned();

template <class T>  // a shared_ptr or anything nullable and comparable like it
class OneCreator {
 public:
  // A value at hand is used only while `usable` accepts it (a connection that has ended is not);
  // without `usable` every value is.
  explicit OneCreator(std::function<bool(const T&)> usable = {}) : usable_(std::move(usable)) {}

  struct Got {
    Result<T> value;
    bool at_hand = false;  // it was there already; false when this call made it or waited for it
  };

  // The value at hand, or the result of one creation: the first caller that finds none runs
  // `create(ctx)` (an awaitable giving Result<T>); callers that come while it runs wait for that
  // result, each until its own ctx ends or `give_up` passes (ErrCreationWaitLimit()). A failed
  // creation leaves nothing behind: the next caller creates anew. The creator must outlive its
  // creations, as the owner of a connection does.
  template <class Create>
  asio::awaitable<Got> Get(Context ctx, Create create, std::optional<Clock::time_point> give_up = {}) {
    // (No co_await or temporaries inside braces here: g++ 12 destroys some of them twice.)
    std::shared_ptr<OneShot<Result<T>>> wait, mine;
    T at_hand{};
    {
      std::lock_guard lk(mu_);
      if (value_ && usable_ && !usable_(value_)) value_ = T{};
      if (value_) {
        at_hand = value_;
      } else if (creating_) {
        wait = creating_;
      } else {
        mine = creating_ = std::make_shared<OneShot<Result<T>>>();
      }
    }
    if (at_hand) {
      Got got{std::move(at_hand), true};
      co_return got;
    }
    if (wait) {
      Result<T> r = co_await Wait(*wait, ctx, give_up);
      Got got{std::move(r), false};
      co_return got;
    }

    // Abandon ends the creation through its own context.
    auto [cctx, cancel] = WithCancel(ctx);
    {
      std::lock_guard lk(mu_);
      if (creating_ == mine) creating_cancel_ = cancel;
    }
    std::optional<Result<T>> made;
    try {
      made.emplace(co_await create(cctx));
    } catch (...) {
      // The waiters must not wait for ever on a creation that ended by an exception.
      Publish(mine, Result<T>(Error::New("creation ended by an exception")));
      cancel();
      throw;
    }
    Publish(mine, *made);
    Got got{std::move(*made), false};
    co_return got;
  }

  // The creation in progress, if any, was started where its result is of no use any more (on a
  // network the machine has left): it is ended through its context, its waiters get
  // ErrCreationAbandoned() at once, and nothing it makes is kept. The next caller creates anew.
  void Abandon() {
    std::shared_ptr<OneShot<Result<T>>> slot;
    CancelFunc cancel;
    {
      std::lock_guard lk(mu_);
      slot = std::exchange(creating_, nullptr);
      cancel = std::exchange(creating_cancel_, CancelFunc{});
    }
    cancel();
    if (slot) slot->Send(Result<T>(ErrCreationAbandoned()));
  }

  // Takes `failed` out of service when it is still the value at hand (a null `failed`: whatever
  // is at hand), running `under_lock` on it first, and hands it back for closing; null when it is
  // not at hand any more (another caller replaced it already).
  template <class Fn>
  T Drop(const T& failed, Fn&& under_lock) {
    std::lock_guard lk(mu_);
    if (!value_ || (failed && failed != value_)) return T{};
    under_lock(value_);
    return std::exchange(value_, T{});
  }
  T Drop(const T& failed) {
    return Drop(failed, [](const T&) {});
  }

  // The value at hand, if it is usable.
  // How many callers wait for the creation in progress: tests wait for a waiter to be in place.
  long WaitersForTest() const {
    std::lock_guard lk(mu_);
    return creating_ ? creating_.use_count() - 2 : 0;  // less creating_ and the creator's own
  }

  T Current() const {
    std::lock_guard lk(mu_);
    return value_ && (!usable_ || usable_(value_)) ? value_ : T{};
  }

 private:
  static asio::awaitable<Result<T>> Wait(const OneShot<Result<T>>& slot, const Context& ctx,
                                         std::optional<Clock::time_point> give_up) {
    auto ex = co_await asio::this_coro::executor;
    Context wctx = ctx;
    CancelFunc cancel;
    if (give_up) std::tie(wctx, cancel) = WithDeadline(ctx, *give_up);
    if (!slot.Ready()) co_await WaitOrDone(slot, wctx, ex);
    cancel();
    if (auto r = slot.TryReceive()) co_return *r;
    if (ctx.Done()) co_return ctx.Err();
    co_return ErrCreationWaitLimit();
  }

  // A successful creation of a null value leaves nothing at hand either, and neither does an
  // abandoned one.
  void Publish(const std::shared_ptr<OneShot<Result<T>>>& slot, const Result<T>& r) {
    {
      std::lock_guard lk(mu_);
      if (creating_ == slot) {
        if (r && *r) value_ = *r;
        creating_.reset();
        creating_cancel_ = CancelFunc{};
      }
    }
    slot->Send(r);
  }

  std::function<bool(const T&)> usable_;
  mutable std::mutex mu_;
  T value_{};
  std::shared_ptr<OneShot<Result<T>>> creating_;
  CancelFunc creating_cancel_;
};

}  // namespace ombrix::async
