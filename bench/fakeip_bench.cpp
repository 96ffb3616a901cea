// Pool::Lookup for a name already held and for a new one, and heap bytes per name held.
#include <benchmark/benchmark.h>

#include <charconv>
#include <string>
#include <vector>

#include "common/netip.h"
#include "dns/fakeip/pool.h"
#include "heap_counter.h"

namespace {

using ombrix::dns::fakeip::Pool;
using ombrix::netip::IpPrefix;

std::shared_ptr<Pool> NewPool(const char* range) {
  return Pool::New({IpPrefix::Parse(range).value()}).value();
}

// "host<n>.example.com" into buf, without an allocation.
std::string_view NameOf(char* buf, uint64_t n) {
  static constexpr std::string_view kHead = "host", kTail = ".example.com";
  char* p = std::copy(kHead.begin(), kHead.end(), buf);
  p = std::to_chars(p, buf + 40, n).ptr;
  p = std::copy(kTail.begin(), kTail.end(), p);
  return {buf, static_cast<std::size_t>(p - buf)};
}

void BM_LookupHit(benchmark::State& state) {
  auto pool = NewPool("198.18.0.1/16");
  const int held = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  for (int i = 0; i < held; ++i) {
    names.push_back("host" + std::to_string(i) + ".example.com");
    pool->Lookup(names.back());
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool->Lookup(names[i]));
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_LookupHit)->Arg(1000)->Arg(60000);

// The cost of making the names in the loops below, to read the new-name figures against.
void BM_NameFormatOnly(benchmark::State& state) {
  char buf[64];
  uint64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(NameOf(buf, n++));
}
BENCHMARK(BM_NameFormatOnly);

// New names in a range large enough never to wrap (a /8: 16.7 million addresses).
void BM_LookupNewName(benchmark::State& state) {
  auto pool = NewPool("10.0.0.0/8");
  char buf[64];
  uint64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pool->Lookup(NameOf(buf, n++)));
  state.counters["names_held"] = static_cast<double>(n);
}
BENCHMARK(BM_LookupNewName)->Iterations(500000);

// New names once a /16 is used up: every allocation also evicts the address's old name.
void BM_LookupNewNameWrapped(benchmark::State& state) {
  auto pool = NewPool("198.18.0.1/16");
  char buf[64];
  uint64_t n = 0;
  for (; n < 70000; ++n) pool->Lookup(NameOf(buf, n));
  for (auto _ : state) benchmark::DoNotOptimize(pool->Lookup(NameOf(buf, n++)));
}
BENCHMARK(BM_LookupNewNameWrapped)->Iterations(500000);

void BM_LookupNewNameIPv6(benchmark::State& state) {
  auto pool = NewPool("fd00::/64");
  char buf[64];
  uint64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pool->Lookup(NameOf(buf, n++)));
}
BENCHMARK(BM_LookupNewNameIPv6)->Iterations(500000);

// Heap bytes per name held, with names like "host12345.example.com" (21 bytes).
void BM_MemoryPerName(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  double per_name = 0;
  for (auto _ : state) {
    const long long base = ombrix::bench::LiveHeapBytes();
    auto pool = NewPool("10.0.0.0/8");
    char buf[64];
    for (int i = 0; i < count; ++i) pool->Lookup(NameOf(buf, static_cast<uint64_t>(i)));
    per_name = static_cast<double>(ombrix::bench::LiveHeapBytes() - base) / count;
  }
  state.counters["B_per_name"] = per_name;
}
BENCHMARK(BM_MemoryPerName)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
