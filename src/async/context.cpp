/*
 * Cancellation contexts. Each ContextState keeps an error that is set once by End, the callbacks
 * registered through OnDone, and a done Event. WithCancel ties a child to its parent with a
 * callback that ends the child with the parent's error; the child holds that Registration until it
 * ends. WithDeadline puts the state in the queue of one DeadlineService thread, which ends it with
 * DeadlineExceeded when its time passes, and End takes it back out. Locks are always taken in one
 * order: a state's mu first, then the service's mu_.
 */
#include "async/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ombrix::async {

const Error& Canceled() {
  static const Error kE = Error::New("context canceled");
  return kE;
}

const Error& DeadlineExceeded() {
  // Besides its text, this error carries std::errc::timed_out as a joined code.
  static const Error kE =
      Error::Join("context deadline exceeded", {Error::FromCode(std::make_error_code(std::errc::timed_out))});
  return kE;
}

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  Error err;  // set once, when the context ends
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  Event done;
  Registration parent_reg;  // our callback on the parent; dropped when we end
  bool in_timer_queue = false;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>>::iterator timer_it;

  void End(const Error& why);
};

// One thread ends every context whose deadline passes; contexts leave its queue when they end.
class DeadlineService {
 public:
  static DeadlineService& Get() {
    static DeadlineService* s = new DeadlineService();  // lives for the whole process
    return *s;
  }

  void Add(const std::shared_ptr<ContextState>& st, Clock::time_point when) {
    std::lock_guard lk(mu_);
    st->timer_it = queue_.emplace(when, st);
    st->in_timer_queue = true;
    // The waiting thread is woken only when the new entry comes first, because only then does its
    // wake time move earlier.
    if (st->timer_it == queue_.begin()) cv_.notify_one();
  }

  // Called with st->mu held by the ending context.
  void Remove(ContextState* st) {
    std::lock_guard lk(mu_);
    // Run may already have erased this entry and cleared the flag before calling End. Without the
    // flag, the stale iterator would be erased a second time.
    if (st->in_timer_queue) {
      queue_.erase(st->timer_it);
      st->in_timer_queue = false;
    }
  }

 private:
  DeadlineService() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (it->first > Clock::now()) {
        // A copy: while we wait the entry may be erased by a context that ends early.
        const Clock::time_point when = it->first;
        cv_.wait_until(lk, when);
        continue;
      }
      // The queue holds contexts weakly, so it keeps none alive. An expired entry is simply
      // dropped.
      auto st = it->second.lock();
      // The flag is cleared under mu_, before the erase, so that a concurrent End's Remove skips
      // the entry.
      if (st) st->in_timer_queue = false;
      queue_.erase(it);
      // End takes st->mu and then mu_ through Remove. Still holding mu_ here would reverse that
      // lock order.
      lk.unlock();
      if (st) st->End(DeadlineExceeded());
      st.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> queue_;
};

void ContextState::End(const Error& why) {
  std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
  Registration parent;
  {
    std::lock_guard lk(mu);
    // Only the first End takes effect. Cancel, the parent and the deadline may all race to end a
    // context.
    if (err) return;
    err = why;
    // Callbacks run after the lock is released, so they may call Err or OnDone on this context
    // without deadlocking.
    cbs.swap(callbacks);
    parent = std::move(parent_reg);
    if (deadline) DeadlineService::Get().Remove(this);
  }
  done.Fire();
  for (auto& [id, fn] : cbs) fn();
  // `parent` unregisters from the parent here, outside our lock.
}

}  // namespace detail

void CancelFunc::operator()() const {
  if (state_) state_->End(Canceled());
}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Registration::~Registration() {
  Reset();
}

void Registration::Reset() {
  if (auto st = state_.lock()) {
    std::lock_guard lk(st->mu);
    // Once the context has ended, its callbacks have been swapped out, so nothing matches. An id
    // of 0 never matches because ids start at 1.
    std::erase_if(st->callbacks, [this](const auto& p) { return p.first == id_; });
  }
  state_.reset();
  id_ = 0;
}

bool Context::Done() const {
  return state_ && state_->done.Fired();
}

Error Context::Err() const {
  if (!state_) return {};
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return {};
  std::unique_lock lk(state_->mu);
  // On an ended context, fn runs at once on the caller's thread, and the returned Registration is
  // empty.
  if (state_->err) {
    lk.unlock();
    fn();
    return {};
  }
  const uint64_t id = ++state_->next_id;
  state_->callbacks.emplace_back(id, std::move(fn));
  return Registration(state_, id);
}

Event Context::DoneEvent() const {
  if (!state_) {
    static const Event kNever;  // the background context never ends
    return kNever;
  }
  return state_->done;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto st = std::make_shared<detail::ContextState>();
  std::weak_ptr<detail::ContextState> weak = st;
  auto parent_deadline = parent.Deadline();
  st->deadline = parent_deadline;
  if (parent.state_) {
    // If the parent has already ended, OnDone runs this callback inline and the child ends before
    // this returns.
    Registration reg = parent.OnDone([weak, p = parent.state_.get()] {
      if (auto s = weak.lock()) {
        Error why;
        {
          std::lock_guard lk(p->mu);
          why = p->err;
        }
        s->End(why);
      }
    });
    std::lock_guard lk(st->mu);
    // A child that ended in the meantime keeps no registration. reg then unregisters from the
    // parent when it goes out of scope.
    if (!st->err) st->parent_reg = std::move(reg);
  }
  return {Context(st), CancelFunc(st)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  auto [ctx, cancel] = WithCancel(parent);
  // Example: with a parent deadline of 10 s and a request for 20 s, the child keeps the parent's
  // 10 s and gets no timer of its own.
  if (parent_deadline && *parent_deadline <= deadline) return {ctx, cancel};  // the parent ends first
  {
    std::lock_guard lk(ctx.state_->mu);
    ctx.state_->deadline = deadline;
    if (ctx.state_->err) return {ctx, cancel};
  }
  // A deadline that has already passed ends the context here rather than on the timer thread.
  if (deadline <= Clock::now()) {
    ctx.state_->End(DeadlineExceeded());
  } else {
    detail::DeadlineService::Get().Add(ctx.state_, deadline);
    // A cancel that raced with Add must not leave the entry behind.
    if (ctx.Done()) {
      std::lock_guard lk(ctx.state_->mu);
      detail::DeadlineService::Get().Remove(ctx.state_.get());
    }
  }
  return {ctx, cancel};
}

}  // namespace ombrix::async
