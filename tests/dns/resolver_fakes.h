// In-process upstream clients and helpers for the resolver tests: scripted replies, delays and
// gates, without sockets, so that routing, caching and single-flight can be observed exactly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "async/context.h"
#include "async/event.h"
#include "async/runtime.h"
#include "dns/resolver/resolver.h"
#include "dns/upstream/client.h"
#include "dnsmsg/message.h"

namespace ombrix::dns::testing {

using namespace std::chrono_literals;

inline dnsmsg::Name N(std::string_view text) {
  return dnsmsg::Name::FromText(text).value();
}

inline MsgPtr Query(std::string_view name, uint16_t type, uint16_t id = 0x1234) {
  auto m = std::make_shared<dnsmsg::Message>();
  m->id = id;
  m->recursion_desired = true;
  m->question.push_back(dnsmsg::Question{N(name), type, dnsmsg::kClassINET});
  return m;
}

inline dnsmsg::RR A(std::string_view name, uint32_t ttl, std::array<uint8_t, 4> ip) {
  return dnsmsg::RR{N(name), dnsmsg::kTypeA, dnsmsg::kClassINET, ttl, dnsmsg::rdata::A{ip}};
}

inline dnsmsg::RR SOA(std::string_view zone, uint32_t ttl) {
  dnsmsg::rdata::SOA soa{N("ns.invalid."), N("hostmaster.invalid."), 1, 3600, 600, 86400, 300};
  return dnsmsg::RR{N(zone), dnsmsg::kTypeSOA, dnsmsg::kClassINET, ttl, soa};
}

inline dnsmsg::RR TXT(std::string_view name, uint32_t ttl, std::string text) {
  return dnsmsg::RR{N(name), dnsmsg::kTypeTXT, dnsmsg::kClassINET, ttl,
                    dnsmsg::rdata::TXT{{std::move(text)}}};
}

inline MsgPtr Reply(const dnsmsg::Message& q, uint16_t rcode, std::vector<dnsmsg::RR> answer = {},
                    std::vector<dnsmsg::RR> ns = {}) {
  auto m = std::make_shared<dnsmsg::Message>();
  m->SetRcode(q, rcode);
  m->answer = std::move(answer);
  m->ns = std::move(ns);
  return m;
}

// The reply to a call: given the call number (from 1), the context and the query.
using Script = std::function<asio::awaitable<MsgResult>(int call, async::Context ctx, ConstMsgPtr q)>;

class FakeClient final : public DnsClient {
 public:
  FakeClient(std::string addr, Script script) : addr_(std::move(addr)), script_(std::move(script)) {}

  std::string Address() const override { return addr_; }
  asio::awaitable<MsgResult> ExchangeContext(async::Context ctx, ConstMsgPtr q) override {
    const int n = ++calls_;
    {
      std::lock_guard lk(mu_);
      for (auto& [at, p] : call_waiters_) {
        if (at == n) p.set_value();
      }
    }
    co_return co_await script_(n, ctx, q);
  }

  int Calls() const { return calls_.load(); }
  // Ready once call number n has begun.
  std::future<void> OnCall(int n) {
    std::lock_guard lk(mu_);
    call_waiters_.emplace_back(n, std::promise<void>());
    if (calls_.load() >= n) call_waiters_.back().second.set_value();
    return call_waiters_.back().second.get_future();
  }

 private:
  std::string addr_;
  Script script_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::vector<std::pair<int, std::promise<void>>> call_waiters_;
};

// Waits `d` or until ctx ends; false when ctx ended first (the upstream gives up like a real one).
inline asio::awaitable<bool> Delay(async::Context ctx, std::chrono::milliseconds d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto r = co_await (t.async_wait(asio::use_awaitable) || ctx.async_wait());
  co_return r.index() == 0;
}

// Waits for the gate or until ctx ends; false when ctx ended first.
inline asio::awaitable<bool> Await(async::Context ctx, async::Event gate) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (gate.async_wait() || ctx.async_wait());
  co_return r.index() == 0;
}

// Answers every call with `make(q)` at once.
inline Script Answer(std::function<MsgPtr(const dnsmsg::Message&)> make) {
  return [make](int, async::Context, ConstMsgPtr q) -> asio::awaitable<MsgResult> {
    co_return MsgResult{make(*q), {}};
  };
}

inline Script AnswerA(std::array<uint8_t, 4> ip, uint32_t ttl = 60) {
  return Answer([ip, ttl](const dnsmsg::Message& q) {
    return Reply(q, dnsmsg::kRcodeSuccess, {A(q.question[0].name.ToText(), ttl, ip)});
  });
}

// A cache that reports each store, so a test can wait for a background exchange to land.
class RecordingCache final : public DnsCache {
 public:
  explicit RecordingCache(std::shared_ptr<DnsCache> inner) : inner_(std::move(inner)) {}
  std::optional<std::pair<CacheEntryPtr, cache::SystemTime>> GetWithExpire(std::string_view key) override {
    return inner_->GetWithExpire(key);
  }
  void SetWithExpire(std::string_view key, CacheEntryPtr value, cache::SystemTime expires,
                     size_t bytes) override {
    inner_->SetWithExpire(key, std::move(value), expires, bytes);
    std::lock_guard lk(mu_);
    ++sets_;
    cv_.notify_all();
  }
  int64_t Bytes() override { return inner_->Bytes(); }
  int Sets() {
    std::lock_guard lk(mu_);
    return sets_;
  }
  // True once at least n stores happened (false after 5 s, so a broken test fails, not hangs).
  bool WaitSets(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return sets_ >= n; });
  }

 private:
  std::shared_ptr<DnsCache> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int sets_ = 0;
};

// Runs a coroutine on the runtime and waits for its result on the calling thread.
template <class T>
T RunOn(const asio::any_io_executor& ex, asio::awaitable<T> a) {
  auto fut = asio::co_spawn(ex, std::move(a), asio::use_future);
  if (fut.wait_for(10s) != std::future_status::ready)
    throw std::runtime_error("coroutine did not finish in 10 s");
  return fut.get();
}

// Lets every handler that was queued on the (single-threaded) executor before this call run.
inline void Drain(const asio::any_io_executor& ex, int rounds = 3) {
  for (int i = 0; i < rounds; ++i) {
    std::promise<void> p;
    auto f = p.get_future();
    asio::post(ex, [&p] { p.set_value(); });
    f.wait();
  }
}

}  // namespace ombrix::dns::testing
