// Caches and single-flight group: hit and set cost single-threaded, throughput with four threads
// on one cache, and the wall time of 1,000 callers sharing one execution. The textbook LRU
// (std::list plus a map of iterators, std::string look-ups) runs beside ours as the baseline.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "async/singleflight.h"
#include "cache/arc.h"
#include "cache/lru.h"

namespace {

using namespace ombrix::common;
using Value = std::shared_ptr<const int>;
// Capacity used by the set and mixed benchmarks. Keys() holds four times this many, so BM_SetEvict
// has 30,000 keys past the filled ones before it wraps.
constexpr int kEntries = 10000;

// Built once on first call (function-local static, so initialisation is thread-safe) and shared by
// every benchmark and thread: 40,000 strings. Each embeds its index, so all are distinct.
const std::vector<std::string>& Keys() {
  static const std::vector<std::string> kKeys = [] {
    std::vector<std::string> k;
    for (int i = 0; i < 4 * kEntries; ++i) k.push_back(";host" + std::to_string(i) + ".example.org.\tIN\t A");
    return k;
  }();
  return kKeys;
}

// Baseline LRU. order_ runs from least recently used at the front to most recent at the back.
// index_ maps each key to its list node, and one mutex guards both. Expiry is kept as whole
// seconds since the epoch.
class NaiveLru {
 public:
  explicit NaiveLru(size_t cap) : cap_(cap) {}
  // A miss returns nullopt. A hit moves the node to the back with splice, which relinks it without
  // copying and keeps every iterator in index_ valid. The expiry is handed back, not compared with
  // the current time.
  std::optional<std::pair<Value, SystemTime>> GetWithExpire(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.end(), order_, it->second);
    return std::pair<Value, SystemTime>{it->second->value,
                                        SystemTime{std::chrono::seconds{it->second->expires}}};
  }
  void SetWithExpire(const std::string& key, Value v, SystemTime t) {
    std::lock_guard lk(mu_);
    // floor rounds toward negative infinity: 1.9 s gives 1 and -0.5 s gives -1. Plain truncation
    // would give 0 for the second.
    const int64_t e = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    // A present key is updated in place and moved to the back. The size is unchanged, so nothing
    // is evicted.
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->value = std::move(v);
      it->second->expires = e;
      order_.splice(order_.end(), order_, it->second);
      return;
    }
    order_.push_back({key, std::move(v), e});
    index_[key] = std::prev(order_.end());
    // Eviction runs after the insert, so the size briefly reaches cap+1 and the front (oldest)
    // entry is dropped. With cap 0 the new entry evicts itself.
    if (index_.size() > cap_) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
  }

 private:
  struct Entry {
    std::string key;
    Value value;
    int64_t expires;
  };
  size_t cap_;
  std::mutex mu_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// NaiveLru takes the bare capacity, the other caches a WithSize option. if constexpr instantiates
// only the branch that matches C.
template <class C>
std::unique_ptr<C> Make(size_t cap) {
  if constexpr (std::is_same_v<C, NaiveLru>) {
    return std::make_unique<C>(cap);
  } else {
    return std::make_unique<C>(WithSize(static_cast<int64_t>(cap)));
  }
}

// Inserts keys 0..n-1, all sharing one value pointer and one expiry 1000 s after the epoch. n must
// not exceed Keys().size().
template <class C>
void Fill(C& c, int n) {
  auto v = std::make_shared<const int>(1);
  for (int i = 0; i < n; ++i) c.SetWithExpire(Keys()[i], v, SystemTime{std::chrono::seconds{1000}});
}

using Lru = LruCache<std::string, Value>;
using Arc = ArcCache<Value>;

// The cache is sized to exactly n and filled with n keys, so every look-up hits. The index cycles
// through 0..n-1.
template <class C>
void BM_GetHit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto c = Make<C>(n);
  Fill(*c, n);
  const auto& keys = Keys();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c->GetWithExpire(keys[i]));
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// Replacing the value of a present key.
template <class C>
void BM_SetExisting(benchmark::State& state) {
  // Filled to capacity with keys 0..9,999, and the loop cycles over the same keys, so every set
  // finds its key present.
  auto c = Make<C>(kEntries);
  Fill(*c, kEntries);
  const auto& keys = Keys();
  auto v = std::make_shared<const int>(2);
  size_t i = 0;
  for (auto _ : state) {
    c->SetWithExpire(keys[i], v, SystemTime{std::chrono::seconds{2000}});
    if (++i == kEntries) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// New keys into a full cache: every set evicts (or demotes) one entry.
template <class C>
void BM_SetEvict(benchmark::State& state) {
  auto c = Make<C>(kEntries);
  Fill(*c, kEntries);
  const auto& keys = Keys();
  auto v = std::make_shared<const int>(2);
  // Starts at the first key not yet inserted. After wrapping at 40,000, keys 0..9,999 were pushed
  // out long before (the cache last held 30,000..39,999), so each set is still a new key.
  size_t i = kEntries;
  for (auto _ : state) {
    c->SetWithExpire(keys[i], v, SystemTime{std::chrono::seconds{2000}});
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// Four threads on one cache: 90% look-ups over twice the capacity (about half hit), 10% sets.
template <class C>
void BM_Mixed(benchmark::State& state) {
  // One cache shared by all four threads. Thread 0 rebuilds it at the start of each run, replacing
  // the cache of the previous run.
  static std::unique_ptr<C> c;
  if (state.thread_index() == 0) {
    c = Make<C>(kEntries);
    Fill(*c, kEntries);
  }
  // Google Benchmark starts all threads' timed loops together, after this set-up.
  const auto& keys = Keys();
  auto v = std::make_shared<const int>(3);
  // Scaled by thread index plus one, so the four threads start from different seeds. The constant
  // is odd, so none of the four products is zero, which matters because a xorshift state of zero
  // stays zero.
  uint64_t x = 0x9e3779b97f4a7c15ull * (state.thread_index() + 1);
  for (auto _ : state) {
    // Three shift-xor steps form one 64-bit xorshift update per iteration.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Picks among keys 0..19,999, of which 0..9,999 were filled. Sets of the upper half evict
    // entries over time.
    const auto& k = keys[x % (2 * kEntries)];
    // The same x chooses both key and operation, so sets land only on keys whose index is a
    // multiple of 10.
    if (x % 10 == 0) {
      c->SetWithExpire(k, v, SystemTime{std::chrono::seconds{3000}});
    } else {
      benchmark::DoNotOptimize(c->GetWithExpire(k));
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GetHit<Lru>)->Name("LruCache/get_hit")->Arg(1000)->Arg(kEntries);
BENCHMARK(BM_GetHit<Arc>)->Name("ARC/get_hit")->Arg(1000)->Arg(kEntries);
BENCHMARK(BM_GetHit<NaiveLru>)->Name("NaiveLru/get_hit")->Arg(1000)->Arg(kEntries);
BENCHMARK(BM_SetExisting<Lru>)->Name("LruCache/set_existing");
BENCHMARK(BM_SetExisting<Arc>)->Name("ARC/set_existing");
BENCHMARK(BM_SetExisting<NaiveLru>)->Name("NaiveLru/set_existing");
BENCHMARK(BM_SetEvict<Lru>)->Name("LruCache/set_evict");
BENCHMARK(BM_SetEvict<Arc>)->Name("ARC/set_evict");
BENCHMARK(BM_SetEvict<NaiveLru>)->Name("NaiveLru/set_evict");
// Wall time is reported because CPU time would be summed across the four threads.
BENCHMARK(BM_Mixed<Lru>)->Name("LruCache/mixed")->Threads(4)->UseRealTime();
BENCHMARK(BM_Mixed<Arc>)->Name("ARC/mixed")->Threads(4)->UseRealTime();
BENCHMARK(BM_Mixed<NaiveLru>)->Name("NaiveLru/mixed")->Threads(4)->UseRealTime();

// 1,000 callers on one key, each a task on a pool of four threads (as requests are): from the
// start of the first caller until every caller holds the shared result. The function is held
// until all have joined, so every iteration is one execution shared a thousand times.
void BM_SingleFlight1000(benchmark::State& state) {
  constexpr int kCallers = 1000;
  asio::io_context io;
  // Keeps io.run() from returning while no task is queued between iterations. Resetting it at the
  // end lets the four threads exit so they can be joined.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  ombrix::async::Group<int> g;
  using Out = std::pair<int, ombrix::Error>;
  int64_t runs = 0;
  int64_t shared = 0;
  for (auto _ : state) {
    // Fresh event and counters per iteration, so one iteration's release cannot wake the next.
    ombrix::async::Event release;
    std::atomic<int> joined{0};
    std::atomic<int> received{0};
    std::atomic<int> executions{0};
    std::atomic<int> shared_results{0};
    std::promise<void> all;
    for (int i = 0; i < kCallers; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto ch = g.DoChan(
                "k",
                [&]() -> asio::awaitable<Out> {
                  // Counts how many times the shared function body actually starts. This is
                  // averaged into executions_per_iter.
                  executions.fetch_add(1);
                  co_await release.async_wait(asio::use_awaitable);
                  co_return Out{1, {}};
                },
                io.get_executor());
            // fetch_add returns the previous value, so exactly one caller sees the count reach
            // 1,000 and fires the release, once.
            if (joined.fetch_add(1) + 1 == kCallers) release.Fire();
            auto r = co_await ch.Receive();
            if (r.shared) shared_results.fetch_add(1);
            // Only the last receiver fulfils the promise, so set_value is called exactly once per
            // iteration.
            if (received.fetch_add(1) + 1 == kCallers) all.set_value();
          },
          asio::detached);
    }
    // Blocks the benchmark thread until every task has its result. This wait is the timed part.
    all.get_future().wait();
    runs += executions.load();
    shared += shared_results.load();
  }
  // Totals are divided by iterations to give per-iteration averages.
  state.counters["executions_per_iter"] = static_cast<double>(runs) / static_cast<double>(state.iterations());
  state.counters["shared_per_iter"] = static_cast<double>(shared) / static_cast<double>(state.iterations());
  guard.reset();
  for (auto& t : threads) t.join();
}
// The floor under the figure above: the same 1,000 tasks each waiting on one shared event,
// with no group.
void BM_SpawnAndWake1000(benchmark::State& state) {
  constexpr int kCallers = 1000;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  // Same counting pattern as above, but each task waits on the event directly, with no group in
  // between.
  for (auto _ : state) {
    ombrix::async::Event release;
    std::atomic<int> joined{0};
    std::atomic<int> received{0};
    std::promise<void> all;
    for (int i = 0; i < kCallers; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            if (joined.fetch_add(1) + 1 == kCallers) release.Fire();
            co_await release.async_wait(asio::use_awaitable);
            if (received.fetch_add(1) + 1 == kCallers) all.set_value();
          },
          asio::detached);
    }
    all.get_future().wait();
  }
  guard.reset();
  for (auto& t : threads) t.join();
}
// Registered before BM_SingleFlight1000, so it runs first.
BENCHMARK(BM_SpawnAndWake1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK(BM_SingleFlight1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// Defines main, which runs every registered benchmark in registration order.
BENCHMARK_MAIN();
