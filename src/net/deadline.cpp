#include "net/deadline.h"

#include <mutex>
#include <optional>

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>

namespace ombrix::net {

const Error& ErrTimeout() {
  static const Error kE = Error::FromCode(std::make_error_code(std::errc::timed_out), "i/o timeout");
  return kE;
}

namespace detail {

// The list of pending deadlines of one execution context and the one timer that serves them. The
// timer is set for the first deadline whenever that one is earlier than the time it is set for; a
// deadline that goes away early leaves the timer as it is (unless it was the last one), and the
// wake-up that follows finds nothing due and sets it for the new first one. Most time limits are the same
// length, so a new deadline nearly always goes at the end of the list.
class DeadlineWheel final : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static inline asio::execution_context::id id;  // NOLINT(readability-identifier-naming): asio's name

  explicit DeadlineWheel(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  static DeadlineWheel& For(const asio::any_io_executor& ex) {
    return asio::use_service<DeadlineWheel>(asio::query(ex, asio::execution::context));
  }

  void Add(Deadline* d, const asio::any_io_executor& ex) {
    std::lock_guard lk(mu_);
    if (stopped_) return;  // the context is going away: nothing will run the callback
    d->wheel_.store(this, std::memory_order_relaxed);
    Deadline* after = tail_;
    while (after != nullptr && after->at_ > d->at_) after = after->prev_;
    d->prev_ = after;
    d->next_ = after != nullptr ? after->next_ : head_;
    (d->next_ != nullptr ? d->next_->prev_ : tail_) = d;
    (after != nullptr ? after->next_ : head_) = d;
    if (!timer_) timer_.emplace(ex);
    if (!armed_ || d->at_ < armed_at_) ArmLocked(d->at_);
  }

  void Remove(Deadline* d) {
    std::lock_guard lk(mu_);
    UnlinkLocked(d);
    // A timer left waiting would keep its context's run() from returning, though nothing is due.
    if (head_ == nullptr && armed_) {
      armed_ = false;
      ++generation_;
      timer_->cancel();
    }
  }

 private:
  void shutdown() override {
    std::lock_guard lk(mu_);
    stopped_ = true;
    while (head_ != nullptr) UnlinkLocked(head_);
    // Before any service is destroyed: the timer's own service may go first.
    timer_.reset();
  }

  void UnlinkLocked(Deadline* d) {
    if (d->wheel_.load(std::memory_order_relaxed) != this) return;
    (d->prev_ != nullptr ? d->prev_->next_ : head_) = d->next_;
    (d->next_ != nullptr ? d->next_->prev_ : tail_) = d->prev_;
    d->prev_ = d->next_ = nullptr;
    d->wheel_.store(nullptr, std::memory_order_release);
  }

  // Setting the expiry cancels a wait in progress; the cancelled handler sees a newer generation.
  void ArmLocked(Clock::time_point at) {
    armed_ = true;
    armed_at_ = at;
    const uint64_t gen = ++generation_;
    timer_->expires_at(at);
    timer_->async_wait([this, gen](std::error_code ec) {
      if (!ec) Fire(gen);
    });
  }

  // The callbacks run with the lock held, so no Deadline they belong to can be destroyed under
  // them from another thread; they only cancel I/O, which never comes back into the wheel.
  void Fire(uint64_t gen) {
    std::lock_guard lk(mu_);
    if (gen != generation_ || stopped_) return;
    armed_ = false;
    const Clock::time_point now = Clock::now();
    while (head_ != nullptr && head_->at_ <= now) {
      Deadline* d = head_;
      d->expired_.store(true, std::memory_order_release);
      if (d->on_expiry_) d->on_expiry_();
      UnlinkLocked(d);  // only now may its owner, which waits on the lock, go on and destroy it
    }
    if (head_ != nullptr) ArmLocked(head_->at_);
  }

  std::mutex mu_;
  Deadline* head_ = nullptr;
  Deadline* tail_ = nullptr;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  Clock::time_point armed_at_{};
  uint64_t generation_ = 0;
  bool stopped_ = false;
};

Deadline::Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at,
                   std::function<void()> on_expiry)
    : at_(at), on_expiry_(std::move(on_expiry)) {
  DeadlineWheel::For(ex).Add(this, ex);
}

Deadline::~Deadline() {
  // Still linked unless it expired or the context shut down; an expiry in progress on another
  // thread holds the lock until it has unlinked this one.
  if (DeadlineWheel* w = wheel_.load(std::memory_order_acquire)) w->Remove(this);
}

Error IoError(std::error_code ec, const Deadline& deadline) {
  if (deadline.Expired()) return ErrTimeout();
  return Error::FromCode(ec);
}

}  // namespace detail
}  // namespace ombrix::net
