// Thread-safe one-time events that Asio coroutines can await from any executor.
//
// `Event` fires once; every waiter, present or future, then completes on its own executor.
// A waiter may be cancelled through Asio's per-operation cancellation (for example when it loses an
// `||` race), which removes it at once. `OneShot<T>` is an Event carrying one value: the "queue of
// capacity one" of the resolver, which a sender fills without ever blocking and a receiver may abandon.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace ombrix::async {

namespace detail {

struct WaitNode {
  virtual ~WaitNode() = default;
  virtual void Complete(std::error_code ec) = 0;
  uint64_t id = 0;
};

// A waiter may be completed from a thread outside the pool that runs its executor (the deadline
// thread). Once posted, the waiter's task can finish and its pool be torn down while that thread
// still holds copies of the executor; releasing the last copy of a strand after its io_context is
// gone touches freed memory. Completions hold this fence shared until they have let go of every
// executor copy, and a pool takes it exclusively before it destroys its io_contexts.
inline std::shared_mutex& CompletionFence() {
  static std::shared_mutex fence;
  return fence;
}

template <class Handler>
struct WaitNodeImpl final : WaitNode {
  explicit WaitNodeImpl(Handler&& h) : handler(std::move(h)) {}
  void Complete(std::error_code ec) override {
    std::shared_lock fence(CompletionFence());
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
  Handler handler;
};

class EventState {
 public:
  bool Fired() const { return fired_.load(std::memory_order_acquire); }

  // Fires the event; returns false when it had fired already.
  bool Fire() {
    std::vector<std::unique_ptr<WaitNode>> waiters;
    {
      std::lock_guard lk(mu_);
      if (fired_.load(std::memory_order_relaxed)) return false;
      fired_.store(true, std::memory_order_release);
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->Complete({});
    return true;
  }

  template <class Handler>
  void AddWaiter(std::shared_ptr<EventState> self, Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto node = std::make_unique<WaitNodeImpl<std::decay_t<Handler>>>(std::forward<Handler>(handler));
    std::unique_lock lk(mu_);
    if (fired_.load(std::memory_order_relaxed)) {
      lk.unlock();
      node->Complete({});
      return;
    }
    const uint64_t id = ++next_id_;
    node->id = id;
    waiters_.push_back(std::move(node));
    lk.unlock();
    if (slot.is_connected()) {
      slot.assign([self = std::move(self), id](asio::cancellation_type) { self->CancelWaiter(id); });
    }
  }

 private:
  void CancelWaiter(uint64_t id) {
    std::unique_ptr<WaitNode> node;
    {
      std::lock_guard lk(mu_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if ((*it)->id == id) {
          node = std::move(*it);
          waiters_.erase(it);
          break;
        }
      }
    }
    if (node) node->Complete(asio::error::operation_aborted);
  }

  std::mutex mu_;
  std::atomic<bool> fired_{false};
  uint64_t next_id_ = 0;
  std::vector<std::unique_ptr<WaitNode>> waiters_;
};

}  // namespace detail

class Event {
 public:
  Event() : state_(std::make_shared<detail::EventState>()) {}

  bool Fire() const { return state_->Fire(); }
  bool Fired() const { return state_->Fired(); }

  // Completes with no error once the event has fired, or with operation_aborted when cancelled.
  template <class Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) const {
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<detail::EventState> st) { st->AddWaiter(st, std::move(handler)); },
        token, state_);
  }

 private:
  std::shared_ptr<detail::EventState> state_;
};

// A slot for exactly one value. Send never blocks; the first value wins and later sends are dropped.
template <class T>
class OneShot {
 public:
  OneShot() : state_(std::make_shared<State>()) {}

  // Stores the value and wakes the receiver. Returns false when a value was stored before.
  bool Send(T value) const {
    {
      std::lock_guard lk(state_->mu);
      if (state_->value) return false;
      state_->value.emplace(std::move(value));
    }
    state_->event.Fire();
    return true;
  }

  bool Ready() const { return state_->event.Fired(); }

  // The value, if one was sent.
  std::optional<T> TryReceive() const {
    std::lock_guard lk(state_->mu);
    return state_->value;
  }

  // Waits for the value. Throws asio's operation_aborted system_error when cancelled.
  asio::awaitable<T> Receive() const {
    auto st = state_;
    co_await st->event.async_wait(asio::use_awaitable);
    std::lock_guard lk(st->mu);
    co_return *st->value;
  }

  // Waits for the event only (for racing with `||` without copying the value out).
  template <class Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) const {
    return state_->event.async_wait(std::forward<Token>(token));
  }

 private:
  struct State {
    std::mutex mu;
    std::optional<T> value;
    Event event;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ombrix::async
