// Placeholder writer until the key=value formatter lands: one line per message on stdout.
#include "log/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace ombrix::log {

namespace {
std::atomic<int> g_level{static_cast<int>(LogLevel::INFO)};
std::mutex g_mu;
}  // namespace

LogLevel Level() { return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed)); }
void SetLevel(LogLevel level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

void Print(LogLevel level, std::string_view message) {
  if (!Enabled(level)) return;
  std::lock_guard lk(g_mu);
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace ombrix::log
