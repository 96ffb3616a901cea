// The level functions' back end: publish on the event stream, filter by level, hand one line to
// the writer.
//
// Messages are appended to one pending buffer under a short lock and a dedicated thread writes
// that buffer out, many lines per write. A busy server logs a line per query; writing and flushing
// each of them under the lock made every query wait for a system call. The logger only copies the
// message with its level, time and format; the writer thread turns the records into text (the
// timestamp, quoting), so that work stays off the threads that serve queries.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
  std::string pending;              // whole records (see AppendRecord), in the order they were logged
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

// One logged message as the writer receives it: this header, then the message bytes.
struct RecordHeader {
  int64_t when_ns;  // system clock, since the epoch
  uint32_t size;
  uint8_t level;
  uint8_t format;
};

int Encode(Format f) {
  return (f.color ? 1 : 0) | (f.short_timestamp ? 2 : 0);
}
Format Decode(int v) {
  return Format{.color = (v & 1) != 0, .short_timestamp = (v & 2) != 0};
}

void AppendRecord(std::string& out, LogLevel level, std::string_view message,
                  std::chrono::system_clock::time_point when, Format format) {
  RecordHeader h{};
  h.when_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  h.size = static_cast<uint32_t>(message.size());
  h.level = static_cast<uint8_t>(level);
  h.format = static_cast<uint8_t>(Encode(format));
  out.append(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(message);
}

// Turns the records in `records` into text lines appended to `lines`.
void FormatRecords(const std::string& records, std::string& lines) {
  size_t at = 0;
  while (at + sizeof(RecordHeader) <= records.size()) {
    RecordHeader h;
    std::memcpy(&h, records.data() + at, sizeof h);
    at += sizeof h;
    const std::string_view message(records.data() + at, h.size);
    at += h.size;
    const auto when = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(h.when_ns)));
    AppendLine(lines, static_cast<LogLevel>(h.level), message, when, Decode(h.format));
  }
}

void WriteAll(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

[[noreturn]] void WriterLoop(Output* out) {
  std::string records;
  std::string batch;
  std::unique_lock lk(out->mu);
  for (;;) {
    out->writer_idle = true;
    out->wake.wait(lk, [&] { return !out->pending.empty(); });
    out->writer_idle = false;
    out->wake.wait_for(lk, kGather, [&] { return out->flush_wanted || out->pending.size() >= kBatchTarget; });
    out->flush_wanted = false;
    records.clear();
    records.swap(out->pending);
    const uint64_t taken = ++out->queued;
    std::FILE* const console = out->console;
    std::FILE* const file = out->file;
    lk.unlock();
    batch.clear();
    FormatRecords(records, batch);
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

  const auto now = std::chrono::system_clock::now();
  const Format format = CurrentFormat();
  Output& out = TheOutput();
  std::unique_lock lk(out.mu);
  StartWriterLocked(out);
  if (out.pending.size() >= kMaxPending) {
    DrainLocked(out, lk);
  }
  const size_t before = out.pending.size();
  AppendRecord(out.pending, level, message, now, format);
  if (out.writer_idle || (out.pending.size() >= kBatchTarget && before < kBatchTarget)) out.wake.notify_one();
}

}  // namespace ombrix::log
