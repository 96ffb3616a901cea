// Group: concurrent requests for one key share one execution of a function. Results arrive on
// one-shot slots, so a caller can stop waiting (its context ended) while the shared work goes on.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "async/event.h"
#include "cache/lru.h"
#include "common/error.h"
#include "common/fault.h"

namespace ombrix::async {

template <class V>
class Group {
 public:
  struct Result {
    V val{};
    Error err;
    // True when anyone joined the execution, the same for every receiver of it.
    bool shared = false;
  };
  using Chan = async::OneShot<Result>;

  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Joins the execution in flight for `key`, or starts `fn` (a coroutine factory returning
  // asio::awaitable<std::pair<V, Error>>) on a new task on `ex`. Exactly one Result arrives on
  // the slot; all receivers of one execution get the same value, so one that changes it copies
  // it first. An exception escaping `fn` is a programming error and ends the process.
  template <class F, class Executor>
  Chan DoChan(std::string_view key, F&& fn, const Executor& ex) {
    Chan ch;
    std::shared_ptr<Call> call;
    {
      std::lock_guard lk(state_->mu);
      if (auto it = state_->calls.find(key); it != state_->calls.end()) {
        ++it->second->dups;
        it->second->chans.push_back(ch);
        return ch;
      }
      call = std::make_shared<Call>();
      call->chans.push_back(ch);
      state_->calls.emplace(std::string(key), call);
    }
    asio::co_spawn(
        ex,
        [st = state_, call = std::move(call), key = std::string(key),
         fn = std::forward<F>(fn)]() mutable -> asio::awaitable<void> {
          std::optional<std::pair<V, Error>> out;
          try {
            out.emplace(co_await fn());
          } catch (...) {
            // No waiter receives anything: the fault is not a result.
            common::DieOnFault("singleflight", std::current_exception());
          }
          DoCallFinish(*st, key, call, std::move(out->first), std::move(out->second));
        },
        asio::detached);
    return ch;
  }

  // Whether an execution for `key` is in flight (for tests and diagnostics).
  bool InFlight(std::string_view key) const {
    std::lock_guard lk(state_->mu);
    return state_->calls.contains(key);
  }

 private:
  struct Call {
    int dups = 0;
    std::vector<Chan> chans;  // the first caller's first, then joiners in the order they joined
  };
  struct State {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Call>, cache::detail::CacheHash<std::string>,
                       cache::detail::CacheEq<std::string>>
        calls;
  };

  static void DoCallFinish(State& st, const std::string& key, const std::shared_ptr<Call>& call, V val,
                           Error err) {
    std::lock_guard lk(st.mu);
    // Forget the call before delivering, so a caller arriving from now on starts a new one.
    if (auto it = st.calls.find(key); it != st.calls.end() && it->second == call) st.calls.erase(it);
    const bool shared = call->dups > 0;
    // Each slot has room for this one value, so sending under the lock never waits.
    for (const auto& ch : call->chans) ch.Send(Result{val, err, shared});
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ombrix::async
