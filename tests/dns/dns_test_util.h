// Helpers shared by the dns tests: running a coroutine to completion, building queries, and an
// in-process client whose answer, delay and reaction to cancellation a test scripts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "dns/upstream/client.h"
#include "dnsmsg/message.h"
#include "log/log.h"
#include "support/messages.h"

namespace ombrix::dns::testutil {

using ombrix::testing::AAAARecord;
using ombrix::testing::ARecord;
using ombrix::testing::Query;
using ombrix::testing::RunSync;

inline ConstMsgPtr QueryPtr(const std::string& name, uint16_t type, uint16_t id = 0x1234) {
  return std::make_shared<const dnsmsg::Message>(Query(name, type, id));
}

// A client that answers after `delay` with what `answer` makes of the query, or gives up with the
// context's error when the context ends first.
class FakeClient final : public DnsClient {
 public:
  using Answer = std::function<MsgResult(const dnsmsg::Message&)>;
  FakeClient(std::string addr, std::chrono::milliseconds delay, Answer answer)
      : addr_(std::move(addr)), delay_(delay), answer_(std::move(answer)) {}

  std::string Address() const override { return addr_; }

  asio::awaitable<MsgResult> ExchangeContext(async::Context ctx, ConstMsgPtr query) override {
    using namespace asio::experimental::awaitable_operators;
    calls.fetch_add(1);
    {
      std::lock_guard lk(mu_);
      last_query_ = query;
    }
    asio::steady_timer t(co_await asio::this_coro::executor, delay_);
    auto which = co_await (t.async_wait(asio::use_awaitable) || ctx.async_wait(asio::use_awaitable));
    if (which.index() == 1) {
      {
        std::lock_guard lk(mu_);
        cancelled.store(true);
      }
      cv_.notify_all();
      co_return MsgResult{nullptr, ctx.Err()};
    }
    co_return answer_(*query);
  }

  ConstMsgPtr LastQuery() const {
    std::lock_guard lk(mu_);
    return last_query_;
  }

  bool WaitCancelled(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return cancelled.load(); });
  }

  std::atomic<int> calls{0};
  std::atomic<bool> cancelled{false};

 private:
  std::string addr_;
  std::chrono::milliseconds delay_;
  Answer answer_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  ConstMsgPtr last_query_;
};

// Answer makers for FakeClient.
inline FakeClient::Answer ReplyWith(uint16_t rcode, std::vector<dnsmsg::RR> answers = {}) {
  return [rcode, answers](const dnsmsg::Message& q) {
    auto m = std::make_shared<dnsmsg::Message>();
    m->SetRcode(q, rcode);
    m->answer = answers;
    return MsgResult{m, {}};
  };
}
inline FakeClient::Answer FailWith(Error err) {
  return [err](const dnsmsg::Message&) { return MsgResult{nullptr, err}; };
}

// Collects every log line published while it lives.
class LogCapture {
 public:
  LogCapture() : sub_(log::Events().Subscribe(1 << 16)) {}
  ~LogCapture() { log::Events().UnSubscribe(sub_); }
  // Stops collecting and returns the messages at `level`.
  std::vector<std::string> Take(log::LogLevel level) {
    log::Events().UnSubscribe(sub_);
    std::vector<std::string> out;
    while (auto e = sub_->Next()) {
      if (e->log_level == level) out.push_back(e->payload);
    }
    return out;
  }

 private:
  common::Observable<log::Event>::SubscriberPtr sub_;
};

}  // namespace ombrix::dns::testutil
