// What a log line costs: the resolver logs one per upstream query.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>

#include "log/log.h"
#include "log/output.h"

namespace {

using namespace ombrix;

// Lines go to /dev/null, which measures formatting, locking and the write itself.
class DevNull {
 public:
  DevNull() : f_(std::fopen("/dev/null", "w")) { log::SetOutput(f_); }
  ~DevNull() {
    log::SetOutput(stdout);
    std::fclose(f_);
  }

 private:
  std::FILE* f_;
};

void BM_Infoln(benchmark::State& state) {
  DevNull sink;
  log::SetFormat({});
  int i = 0;
  for (auto _ : state)
    log::Infoln("[DNS] {} --> {} {} from {}", "example.com.", "udp://8.8.8.8:53", "A", ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Infoln)->ThreadRange(1, 4)->UseRealTime();

void BM_InfolnColour(benchmark::State& state) {
  DevNull sink;
  log::SetFormat({.color = true});
  int i = 0;
  for (auto _ : state)
    log::Infoln("[DNS] {} --> {} {} from {}", "example.com.", "udp://8.8.8.8:53", "A", ++i);
  log::SetFormat({});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfolnColour);

// A debug line at the default level: filtered before it is even formatted.
void BM_DebuglnFiltered(benchmark::State& state) {
  DevNull sink;
  int i = 0;
  for (auto _ : state)
    log::Debugln("[DNS] {} --> {} {} from {}", "example.com.", "udp://8.8.8.8:53", "A", ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebuglnFiltered);

// With one subscriber the line is also handed over on the event stream.
void BM_InfolnWithSubscriber(benchmark::State& state) {
  DevNull sink;
  log::SetFormat({});
  auto sub = log::Events().Subscribe(1024);
  std::thread reader([&] {
    while (sub->Next()) {
    }
  });
  int i = 0;
  for (auto _ : state)
    log::Infoln("[DNS] {} --> {} {} from {}", "example.com.", "udp://8.8.8.8:53", "A", ++i);
  log::Events().UnSubscribe(sub);
  reader.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfolnWithSubscriber);

}  // namespace

BENCHMARK_MAIN();
