// The level functions' back end: publish on the event stream, filter by level, hand one line to
// the writer.
//
// Lines are appended whole to one pending buffer under a short lock and a dedicated thread writes
// that buffer out, many lines per write. A busy server logs a line per query; writing and flushing
// each of them under the lock made every query wait for a system call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "log/output.h"

namespace ombrix::log {

namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};

// A writer that falls this far behind makes loggers wait rather than let memory grow unbounded.
constexpr size_t kMaxPending = size_t{4} << 20;
// Once woken, the writer lets lines gather for this long (or until this much is pending) before
// it writes: waking it for every line would cost a system call per line, as much as the write
// it replaces. Flush cuts the wait short.
constexpr auto kGather = std::chrono::milliseconds(1);
constexpr size_t kBatchTarget = size_t{64} << 10;

struct Output {
  std::mutex mu;
  std::condition_variable wake;     // the writer: there is something to write
  std::condition_variable drained;  // loggers and Flush: a batch has been written
  std::string pending;              // whole lines, in the order they were logged
  uint64_t queued = 0;              // batches handed over (a batch ends when the writer takes it)
  uint64_t written = 0;             // batches written
  bool writer_started = false;
  bool writer_idle = false;   // waiting for a first line: the next line wakes it
  bool flush_wanted = false;  // somebody waits for the pending lines: write them now
  std::FILE* console = stdout;
  std::FILE* file = nullptr;
};

Output& TheOutput() {
  static Output* out = new Output;  // never destroyed: threads may log during exit
  return *out;
}

void WriteAll(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

[[noreturn]] void WriterLoop(Output* out) {
  std::string batch;
  std::unique_lock lk(out->mu);
  for (;;) {
    out->writer_idle = true;
    out->wake.wait(lk, [&] { return !out->pending.empty(); });
    out->writer_idle = false;
    out->wake.wait_for(lk, kGather, [&] { return out->flush_wanted || out->pending.size() >= kBatchTarget; });
    out->flush_wanted = false;
    batch.clear();
    batch.swap(out->pending);
    const uint64_t taken = ++out->queued;
    std::FILE* const console = out->console;
    std::FILE* const file = out->file;
    lk.unlock();
    WriteAll(console, batch);
    if (file) WriteAll(file, batch);  // failures here are not reported
    lk.lock();
    out->written = taken;
    out->drained.notify_all();
  }
}

void FlushAtExit() {
  Flush();
}

// Called with out.mu held.
void StartWriterLocked(Output& out) {
  if (out.writer_started) return;
  out.writer_started = true;
  std::thread(WriterLoop, &out).detach();
  std::atexit(FlushAtExit);
}

// Waits, with out.mu held by lk, until everything pending when called has been written.
void DrainLocked(Output& out, std::unique_lock<std::mutex>& lk) {
  if (!out.writer_started) return;
  // What is pending now ends up in the batch after the ones already taken.
  const uint64_t target = out.pending.empty() ? out.queued : out.queued + 1;
  if (!out.pending.empty()) {
    out.flush_wanted = true;
    out.wake.notify_one();
  }
  out.drained.wait(lk, [&] { return out.written >= target; });
}

constexpr int kFormatUnset = -1;
std::atomic<int> g_format{kFormatUnset};

int Encode(Format f) {
  return (f.color ? 1 : 0) | (f.short_timestamp ? 2 : 0);
}
Format Decode(int v) {
  return Format{.color = (v & 1) != 0, .short_timestamp = (v & 2) != 0};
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
  std::unique_lock lk(out.mu);
  DrainLocked(out, lk);  // lines already logged go where they were meant to
  out.console = console;
  out.file = file;
}

void Flush() {
  Output& out = TheOutput();
  std::unique_lock lk(out.mu);
  DrainLocked(out, lk);
}

void Print(LogLevel level, std::string_view message) {
  auto& events = Events();
  if (events.HasSubscribers()) events.Publish(Event{level, std::string(message)});
  if (!Enabled(level)) return;

  thread_local std::string line;
  line.clear();
  AppendLine(line, level, message, std::chrono::system_clock::now(), CurrentFormat());
  Output& out = TheOutput();
  std::unique_lock lk(out.mu);
  StartWriterLocked(out);
  if (out.pending.size() >= kMaxPending) {
    DrainLocked(out, lk);
  }
  out.pending += line;
  if (out.writer_idle ||
      (out.pending.size() >= kBatchTarget && out.pending.size() - line.size() < kBatchTarget))
    out.wake.notify_one();
}

}  // namespace ombrix::log
