// The level functions' back end: publish on the event stream, filter by level, write one line.
#include <atomic>
#include <mutex>

#include "log/log.h"
#include "log/output.h"

namespace ombrix::log {

namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::INFO)};

struct Output {
  std::mutex mu;  // one line at a time, console and file in the same order
  std::FILE* console = stdout;
  std::FILE* file = nullptr;
};

Output& TheOutput() {
  static Output* out = new Output;  // never destroyed: threads may log during exit
  return *out;
}

constexpr int kFormatUnset = -1;
std::atomic<int> g_format{kFormatUnset};

int Encode(Format f) {
  return (f.color ? 1 : 0) | (f.short_timestamp ? 2 : 0);
}
Format Decode(int v) {
  return Format{.color = (v & 1) != 0, .short_timestamp = (v & 2) != 0};
}

void WriteAll(std::FILE* f, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace

LogLevel Level() {
  return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed));
}
void SetLevel(LogLevel level) {
  g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

common::Observable<Event>& Events() {
  static auto* events = new common::Observable<Event>;  // lives for the whole process
  return *events;
}

Format CurrentFormat() {
  int v = g_format.load(std::memory_order_acquire);
  if (v == kFormatUnset) {
    int expected = kFormatUnset;
    g_format.compare_exchange_strong(expected, Encode(FormatFromEnvironment()), std::memory_order_acq_rel);
    v = g_format.load(std::memory_order_acquire);
  }
  return Decode(v);
}

void SetFormat(Format format) {
  g_format.store(Encode(format), std::memory_order_release);
}

void SetOutput(std::FILE* console, std::FILE* file) {
  Output& out = TheOutput();
  std::lock_guard lk(out.mu);
  out.console = console;
  out.file = file;
}

void Print(LogLevel level, std::string_view message) {
  auto& events = Events();
  if (events.HasSubscribers()) events.Publish(Event{level, std::string(message)});
  if (!Enabled(level)) return;

  thread_local std::string line;
  line.clear();
  AppendLine(line, level, message, std::chrono::system_clock::now(), CurrentFormat());
  Output& out = TheOutput();
  std::lock_guard lk(out.mu);
  WriteAll(out.console, line);
  if (out.file) WriteAll(out.file, line);  // failures here are not reported
}

}  // namespace ombrix::log
