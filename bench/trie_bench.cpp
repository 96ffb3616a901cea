// DomainSet::Has against DomainTrie::Search, and the heap bytes each holds per stored pattern.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <variant>
#include <vector>

#include "domain/domain_set.h"
#include "domain/domain_trie.h"
#include "heap_counter.h"

namespace {

using ombrix::domain::DomainSet;
using ombrix::domain::DomainTrie;

// Patterns shaped like real filter and policy lists: half exact names, a third "+." suffixes,
// the rest "*." wildcards, over a few hundred second-level names and common top-level domains.
struct Corpus {
  std::vector<std::string> patterns;
  // One name per pattern, built to match it: the exact name itself, two labels under a "+." base,
  // or one label under a "*." base.
  std::vector<std::string> hits;
  // Names shaped unlike the patterns (a three-syllable label plus number); they can still match by
  // chance, which found_ratio shows.
  std::vector<std::string> misses;
};

// Builds `n` patterns with one matching name and one unrelated name each. `kind` is `rng() % 6`,
// so 0–2 (half) give exact names, 3–4 (a third) give "+." suffixes and 5 gives "*." wildcards. The
// seed `42 + n` makes each size the same on every run and different from the other size.
Corpus MakeCorpus(int n) {
  static const char* syll[] = {"ka",  "lo",  "mi",  "net", "cdn", "api", "shop", "tor", "ex",     "ple",
                               "ama", "zon", "goo", "gle", "app", "le",  "dns",  "img", "static", "mail"};
  static const char* tlds[] = {"com", "net", "org", "de", "io", "cn", "co.uk", "ru", "jp", "fr"};
  std::mt19937 rng(42 + n);
  auto word = [&](int parts) {
    std::string w;
    for (int i = 0; i < parts; ++i) w += syll[rng() % 20];
    return w;
  };
  Corpus c;
  for (int i = 0; i < n; ++i) {
    const std::string base =
        word(2 + static_cast<int>(rng() % 2)) + std::to_string(rng() % 1000) + "." + tlds[rng() % 10];
    const int kind = static_cast<int>(rng() % 6);
    if (kind < 3) {
      // Half of the exact names get an extra leading label, so exact patterns vary in depth.
      const std::string name = (rng() % 2 ? word(1) + "." : std::string()) + base;
      c.patterns.push_back(name);
      c.hits.push_back(name);
    } else if (kind < 5) {
      c.patterns.push_back("+." + base);
      c.hits.push_back(word(1) + "." + word(1) + "." + base);
    } else {
      c.patterns.push_back("*." + base);
      c.hits.push_back(word(2) + "." + base);
    }
    c.misses.push_back(word(1) + "." + word(3) + std::to_string(rng() % 1000) + "." + tlds[rng() % 10]);
  }
  return c;
}

// Both corpora are built once, on first use, and shared by every benchmark; any `n` other than 10
// gets the 10,000-pattern one.
const Corpus& CorpusOf(int n) {
  static const Corpus kC10 = MakeCorpus(10);
  static const Corpus kC10k = MakeCorpus(10000);
  return n == 10 ? kC10 : kC10k;
}

// The set is built through a trie, as the filter builds it; the trie is dropped on return, so only
// the set is kept.
std::shared_ptr<const DomainSet> SetOf(const Corpus& c) {
  DomainTrie<std::monostate> t;
  for (const auto& p : c.patterns) (void)t.Insert(p, {});
  return t.NewDomainSet();
}

void BM_SetHas(benchmark::State& state, bool hit) {
  const Corpus& c = CorpusOf(static_cast<int>(state.range(0)));
  auto set = SetOf(c);
  const auto& names = hit ? c.hits : c.misses;
  std::size_t i = 0, found = 0;
  // Allocations are read before and after the timed loop, so allocs_per_op counts only what `Has`
  // allocates per call.
  const long long allocs_before = ombrix::bench::Allocations();
  for (auto _ : state) {
    found += set->Has(names[i]);
    // Cycles through the names so that every stored pattern gets asked.
    if (++i == names.size()) i = 0;
  }
  benchmark::DoNotOptimize(found);
  state.counters["allocs_per_op"] = static_cast<double>(ombrix::bench::Allocations() - allocs_before) /
                                    static_cast<double>(state.iterations());
  state.counters["found_ratio"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

void BM_TrieSearch(benchmark::State& state, bool hit) {
  const Corpus& c = CorpusOf(static_cast<int>(state.range(0)));
  DomainTrie<std::monostate> t;
  for (const auto& p : c.patterns) (void)t.Insert(p, {});
  // Searched after `Optimize`, the same state that `BM_MemoryPerPattern` measures.
  t.Optimize();
  const auto& names = hit ? c.hits : c.misses;
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    found += t.Search(names[i]) != nullptr;
    if (++i == names.size()) i = 0;
  }
  benchmark::DoNotOptimize(found);
  state.counters["found_ratio"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(BM_SetHas, hit, true)->Arg(10)->Arg(10000);
BENCHMARK_CAPTURE(BM_SetHas, miss, false)->Arg(10)->Arg(10000);
BENCHMARK_CAPTURE(BM_TrieSearch, hit, true)->Arg(10)->Arg(10000);
BENCHMARK_CAPTURE(BM_TrieSearch, miss, false)->Arg(10)->Arg(10000);

// A non-ASCII name takes the copying, Unicode-lowering path.
void BM_SetHasUnicode(benchmark::State& state) {
  DomainTrie<std::monostate> t;
  (void)t.Insert("*.\xD1\x80\xD1\x84", {});
  (void)t.Insert(
      "+.b\xC3\xBC"
      "cher.de",
      {});
  auto set = t.NewDomainSet();
  const std::string name =
      "www.B\xC3\x9C"
      "CHER.de";
  for (auto _ : state) benchmark::DoNotOptimize(set->Has(name));
}
BENCHMARK(BM_SetHasUnicode);

// Heap bytes per stored pattern: the trie after Optimize, and the set built from it (the
// trie is dropped before the set is counted, as the filter does). Patterns themselves are not
// counted: both are measured as increments over the pattern list already in memory.
void BM_MemoryPerPattern(benchmark::State& state) {
  const Corpus& c = CorpusOf(static_cast<int>(state.range(0)));
  double trie_bytes = 0, set_bytes = 0;
  for (auto _ : state) {
    // Taken inside each iteration, so the corpus strings and earlier iterations' leftovers are not
    // counted.
    const long long base = ombrix::bench::LiveHeapBytes();
    auto* t = new DomainTrie<std::monostate>();
    for (const auto& p : c.patterns) (void)t->Insert(p, {});
    t->Optimize();
    trie_bytes = static_cast<double>(ombrix::bench::LiveHeapBytes() - base);
    auto set = t->NewDomainSet();
    // Deleted before the second reading, so set_bytes holds the set alone and not the trie it came
    // from.
    delete t;
    set_bytes = static_cast<double>(ombrix::bench::LiveHeapBytes() - base);
    benchmark::DoNotOptimize(set);
  }
  const auto n = static_cast<double>(c.patterns.size());
  state.counters["trie_B_per_pattern"] = trie_bytes / n;
  state.counters["set_B_per_pattern"] = set_bytes / n;
  // Only the last of the three iterations' byte counts is reported; each iteration rebuilds both
  // structures from the same base.
  state.counters["set_to_trie"] = set_bytes / trie_bytes;
}
BENCHMARK(BM_MemoryPerPattern)->Arg(10)->Arg(10000)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
