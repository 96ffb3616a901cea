// An in-process event stream: every published item reaches every subscriber, in publication order.
// Publish returns only once each subscriber's queue has taken the item (a subscriber with capacity
// 0 takes it when it reads it), so a slow subscriber holds the publishers back instead of losing
// items. With no subscribers, Publish is a single atomic load.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ombrix::common {

template <class T>
class Observable;

template <class T>
class Subscriber {
 public:
  explicit Subscriber(size_t capacity) : capacity_(capacity) {}

  // The next item, or nothing once the subscriber is closed and drained.
  std::optional<T> Next() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
    lk.unlock();
    cv_.notify_all();
    return item;
  }

  // Closes the queue (once); a publisher waiting on it is released.
  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  friend class Observable<T>;

  // Queues the item and waits until it lies within the capacity (or was read). False when closed.
  bool Put(const T& item) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    queue_.push_back(item);
    const uint64_t seq = ++put_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_ || taken_ + capacity_ >= seq; });
    return !closed_;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  uint64_t put_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

template <class T>
class Observable {
 public:
  using SubscriberPtr = std::shared_ptr<Subscriber<T>>;

  ~Observable() { Close(); }

  // A new subscriber whose queue holds up to `capacity` unread items. After Close it starts closed.
  SubscriberPtr Subscribe(size_t capacity = 0) {
    auto sub = std::make_shared<Subscriber<T>>(capacity);
    std::lock_guard lk(table_mu_);
    if (done_) {
      sub->Close();
      return sub;
    }
    subs_.push_back(sub);
    count_.store(subs_.size(), std::memory_order_release);
    return sub;
  }

  void UnSubscribe(const SubscriberPtr& sub) {
    sub->Close();  // releases a publisher blocked on it
    std::lock_guard lk(table_mu_);
    std::erase(subs_, sub);
    count_.store(subs_.size(), std::memory_order_release);
  }

  // Hands the item to every subscriber in turn; returns once each has taken it.
  void Publish(const T& item) {
    if (count_.load(std::memory_order_acquire) == 0) return;
    // One delivery at a time keeps every subscriber's items in publication order.
    std::lock_guard deliver(deliver_mu_);
    std::vector<SubscriberPtr> subs;
    {
      std::lock_guard lk(table_mu_);
      if (done_) return;
      subs = subs_;
    }
    bool closed_any = false;
    for (auto& sub : subs) closed_any |= !sub->Put(item);
    if (closed_any) {
      std::lock_guard lk(table_mu_);
      std::erase_if(subs_, [](const SubscriberPtr& s) { return s->Closed(); });
      count_.store(subs_.size(), std::memory_order_release);
    }
  }

  bool HasSubscribers() const { return count_.load(std::memory_order_acquire) != 0; }

  // Ends the stream: every subscriber is closed and later publications go nowhere.
  void Close() {
    std::vector<SubscriberPtr> subs;
    {
      std::lock_guard lk(table_mu_);
      done_ = true;
      subs.swap(subs_);
      count_.store(0, std::memory_order_release);
    }
    for (auto& s : subs) s->Close();
  }

 private:
  std::mutex deliver_mu_;
  std::mutex table_mu_;  // never held while waiting on a subscriber
  std::vector<SubscriberPtr> subs_;
  std::atomic<size_t> count_{0};
  bool done_ = false;
};

}  // namespace ombrix::common
