/*
 * Tests the log formatter (key=value and coloured lines, quoting, time zones), level names, how
 * the environment turns colour on, and the output path. The output path writes each line to one or
 * two streams from another thread, publishes every event to subscribers whatever the level, keeps
 * concurrent lines whole, and orders lines through Flush and SetOutput. ReadAll calls Flush before
 * reading because lines reach the streams asynchronously.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <latch>
#include <set>
#include <thread>

#include "log/output.h"

namespace ombrix::log {
namespace {

using std::chrono::system_clock;

// tzset makes the C library reread TZ, so local times follow the change at once.
void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// 2026-01-02 03:04:05.000000042 UTC plus `extra` seconds.
system_clock::time_point At(int extra) {
  // The 42 ns shows up as the nine-digit fraction .000000042, proving nanoseconds are kept.
  return system_clock::time_point{std::chrono::seconds(1767323045 + extra) + std::chrono::nanoseconds(42)};
}

// A default Format gives uncoloured key=value lines with the full timestamp.
std::string Line(LogLevel level, std::string_view msg, system_clock::time_point when, Format f = {}) {
  std::string out;
  AppendLine(out, level, msg, when, f);
  return out;
}

// Splits `time="T" level=L msg="M"` into its three values; false when the line has another shape.
bool ParseLine(std::string_view line, std::string* time, std::string* level, std::string* msg) {
  constexpr std::string_view kTime = "time=\"", kLevel = "\" level=", kMsg = " msg=\"";
  // A line must end in a quote, so only lines whose message was quoted (for example, one holding a
  // space) parse. `msg=x` would not.
  if (!line.starts_with(kTime) || !line.ends_with("\"")) return false;
  const size_t lv = line.find(kLevel);
  const size_t ms = line.find(kMsg);
  // For `time="08:34:16" level=info msg="a b"`, lv is 14, so time is the 8 characters from 6, and
  // msg drops the final quote to give `a b`.
  if (lv == std::string_view::npos || ms == std::string_view::npos || ms < lv) return false;
  *time = std::string(line.substr(kTime.size(), lv - kTime.size()));
  *level = std::string(line.substr(lv + kLevel.size(), ms - lv - kLevel.size()));
  *msg = std::string(line.substr(ms + kMsg.size(), line.size() - ms - kMsg.size() - 1));
  return true;
}

// 2006-01-02T15:04:05.000000000 followed by Z or +hh:mm / -hh:mm.
bool IsFullTimestamp(std::string_view t) {
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddddd";
  if (t.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
  }
  const std::string_view zone = t.substr(shape.size());
  // Only the sign and the colon of an offset are checked, not its digits.
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':');
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    // A trailing newline yields no empty last entry; two newlines in a row would yield an empty
    // string.
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string ReadAll(std::FILE* f) {
  // Flush pushes out the logger's pending lines, fflush empties stdio's own buffer, and rewind
  // makes the read start from the top.
  Flush();
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  return s;
}

TEST(LogLevel, NamesRoundTrip) {
  EXPECT_EQ(String(LogLevel::kDebug), "debug");
  EXPECT_EQ(String(LogLevel::kWarning), "warning");
  EXPECT_EQ(MarshalText(LogLevel::kSilent), "silent");
  // Values outside the enum, on either side, map to "unknown" rather than failing.
  EXPECT_EQ(String(static_cast<LogLevel>(9)), "unknown");
  EXPECT_EQ(String(static_cast<LogLevel>(-1)), "unknown");
  // Parsing ignores case, as "WARNING" and "Silent" show.
  auto w = UnmarshalText("WARNING");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, LogLevel::kWarning);
  EXPECT_EQ(*UnmarshalText("Silent"), LogLevel::kSilent);
  auto bad = UnmarshalText("verbose");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "invalid log-level");
}

TEST(Formatter, KeyValueLines) {
  SetZone("UTC0");
  // A message with a space is quoted.
  EXPECT_EQ(Line(LogLevel::kInfo, "[DNS] hello world", At(0)),
            "time=\"2026-01-02T03:04:05.000000042Z\" level=info msg=\"[DNS] hello world\"\n");
  // Letters, digits and _ . / @ ^ + need no quotes.
  EXPECT_EQ(Line(LogLevel::kWarning, "bare-text_1.2/x@y^z+w", At(0)),
            "time=\"2026-01-02T03:04:05.000000042Z\" level=warning msg=bare-text_1.2/x@y^z+w\n");
  // Quote and backslash are escaped with a backslash, and a newline becomes the two characters \n.
  EXPECT_EQ(Line(LogLevel::kError, "quote\" and \\ and\nline", At(0)),
            "time=\"2026-01-02T03:04:05.000000042Z\" level=error msg=\"quote\\\" and \\\\ and\\nline\"\n");
  // An empty message drops the msg field entirely.
  EXPECT_EQ(Line(LogLevel::kDebug, "", At(0)), "time=\"2026-01-02T03:04:05.000000042Z\" level=debug\n");
  // The '=' forces quotes, and the short form keeps only hh:mm:ss.
  EXPECT_EQ(Line(LogLevel::kInfo, "a=b", At(0), {.color = false, .short_timestamp = true}),
            "time=\"03:04:05\" level=info msg=\"a=b\"\n");
}

TEST(Formatter, LocalOffsets) {
  // POSIX TZ signs are inverted: "IST-5:30" is five and a half hours ahead of UTC and prints
  // +05:30.
  SetZone("IST-5:30");
  EXPECT_EQ(Line(LogLevel::kInfo, "x", At(10)),
            "time=\"2026-01-02T08:34:15.000000042+05:30\" level=info msg=x\n");
  EXPECT_EQ(Line(LogLevel::kInfo, "x", At(11), {.color = false, .short_timestamp = true}),
            "time=\"08:34:16\" level=info msg=x\n");
  SetZone("EST5");
  // Five hours behind 03:04:25 UTC falls on the previous day, so the date changes too.
  EXPECT_EQ(Line(LogLevel::kInfo, "x", At(20)),
            "time=\"2026-01-01T22:04:25.000000042-05:00\" level=info msg=x\n");
  // Resets the zone so later tests see UTC.
  SetZone("UTC0");
}

TEST(Formatter, Colour) {
  SetZone("UTC0");
  // The message is padded to 44 columns, so "hello" (5 characters) gets 39 spaces.
  const std::string pad(44 - 5, ' ');
  EXPECT_EQ(Line(LogLevel::kInfo, "hello", At(30), {.color = true}),
            "\x1b[34mINFO\x1b[0m[2026-01-02T03:04:35.000000042Z] hello" + pad + "\n");
  // 14 characters cover the colour code (5), "ERRO" (4), the reset code (4) and the opening
  // bracket.
  EXPECT_EQ(Line(LogLevel::kError, "e", At(30), {.color = true}).substr(0, 14), "\x1b[31mERRO\x1b[0m[");
  EXPECT_EQ(Line(LogLevel::kWarning, "w", At(30), {.color = true}).substr(0, 9), "\x1b[33mWARN");
  EXPECT_EQ(Line(LogLevel::kDebug, "d", At(30), {.color = true}).substr(0, 9), "\x1b[37mDEBU");
  const std::string longer(50, 'm');
  // A message longer than 44 columns gets no padding.
  EXPECT_EQ(Line(LogLevel::kInfo, longer, At(30), {.color = true, .short_timestamp = true}),
            "\x1b[34mINFO\x1b[0m[03:04:35] " + longer + "\n");
}

TEST(Formatter, ColourOnlyWhenForced) {
  const struct {
    const char* value;  // nullptr: unset
    bool color;
  } cases[] = {{nullptr, false}, {"0", false}, {"1", true}, {"", true}, {"yes", true}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("CLICOLOR_FORCE", c.value, 1);
    } else {
      ::unsetenv("CLICOLOR_FORCE");
    }
    ::setenv("CLICOLOR", "1", 1);
    EXPECT_EQ(FormatFromEnvironment().color, c.color) << (c.value ? c.value : "unset");
  }
  ::unsetenv("CLICOLOR_FORCE");
  ::unsetenv("CLICOLOR");
}

class LogOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    console_ = std::tmpfile();
    file_ = std::tmpfile();
    ASSERT_TRUE(console_ && file_);
    // Full timestamps without colour, whatever the environment chose.
    SetFormat({});
  }
  void TearDown() override {
    SetOutput(stdout);
    // Puts back the default level, since one test sets it to silent.
    SetLevel(LogLevel::kInfo);
    std::fclose(console_);
    std::fclose(file_);
  }
  std::FILE* console_ = nullptr;
  std::FILE* file_ = nullptr;
};

TEST_F(LogOutput, LevelsFilterWritingButNotPublishing) {
  // Both streams get the same lines.
  SetOutput(console_, file_);
  auto sub = Events().Subscribe(16);
  Debugln("debug {}", 1);
  Infoln("info {}", 2);
  Warnln("warn {}", "x");
  Errorln("error {}", 4.5);
  Events().UnSubscribe(sub);

  const std::string console = ReadAll(console_);
  EXPECT_EQ(console, ReadAll(file_));
  std::vector<std::string> got;
  for (const auto& l : Lines(console)) {
    std::string time, level, msg;
    ASSERT_TRUE(ParseLine(l, &time, &level, &msg)) << l;
    EXPECT_TRUE(IsFullTimestamp(time)) << time;
    got.push_back(level + ":" + msg);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"info:info 2", "warning:warn x", "error:error 4.5"}));

  std::vector<std::pair<LogLevel, std::string>> events;
  while (true) {
    auto e = sub->Next();
    if (!e) break;
    events.emplace_back(e->log_level, e->payload);
  }
  // Level filtering applies only to writing, so subscribers also receive the debug event.
  ASSERT_EQ(events.size(), 4u);  // the debug line is published although not written
  EXPECT_EQ(events[0], std::make_pair(LogLevel::kDebug, std::string("debug 1")));
  EXPECT_EQ(events[3], std::make_pair(LogLevel::kError, std::string("error 4.5")));

  SetLevel(LogLevel::kSilent);
  Errorln("not written");
  // At the silent level even an error adds nothing: the console holds exactly what it held before.
  EXPECT_EQ(ReadAll(console_), console);
}

TEST_F(LogOutput, ConcurrentLinesNeverInterleave) {
  SetOutput(console_);
  SetFormat({.color = false, .short_timestamp = true});
  constexpr int kThreads = 8, kLines = 500;
  // The latch makes all threads begin together, so their writes contend as much as possible.
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      // Each thread's filler has its own length (30 + 20t, so 170 for thread 7) and letter, so a
      // line torn by another thread's bytes fails the comparison.
      const std::string filler(30 + t * 20, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Infoln("t{} n{} {}", t, i, filler);
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = ReadAll(console_);
  ASSERT_EQ(out.back(), '\n');
  std::set<std::pair<int, int>> seen;
  std::vector<int> last(kThreads, -1);
  for (const auto& l : Lines(out)) {
    std::string time, level, msg;
    ASSERT_TRUE(ParseLine(l, &time, &level, &msg)) << l;
    EXPECT_EQ(time.size(), 8u);
    EXPECT_EQ(level, "info");
    int t = -1, n = -1, used = 0;
    // %n stores how many characters were consumed and is not counted in the return value, hence 2.
    ASSERT_EQ(std::sscanf(msg.c_str(), "t%d n%d %n", &t, &n, &used), 2) << msg;
    ASSERT_TRUE(t >= 0 && t < kThreads) << msg;
    EXPECT_EQ(msg.substr(static_cast<size_t>(used)), std::string(30 + t * 20, static_cast<char>('a' + t)));
    EXPECT_GT(n, last[t]);  // each thread's lines keep their order
    last[t] = n;
    seen.emplace(t, n);
  }
  // 8 × 500 distinct (thread, number) pairs prove no line was lost or duplicated.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// Lines are written by another thread: Flush is what orders them before the program's own output
// on the same stream, and switching streams sends the lines logged so far to the old ones.
TEST_F(LogOutput, FlushAndSwitchKeepTheOrder) {
  SetOutput(console_);
  SetFormat({.color = false, .short_timestamp = true});
  for (int i = 0; i < 200; ++i) Infoln("before {}", i);
  // Without this Flush, "direct" could land before lines that the writer thread has not yet
  // emitted.
  Flush();
  std::fputs("direct\n", console_);
  Infoln("after");
  // Switching streams must first deliver "after" to console_, which is why console_ ends with 202
  // lines: 200, "direct" and "after".
  SetOutput(file_);
  Infoln("moved");

  const auto console = Lines(ReadAll(console_));
  ASSERT_EQ(console.size(), 202u);
  EXPECT_NE(console[199].find("before 199"), std::string::npos) << console[199];
  EXPECT_EQ(console[200], "direct");
  EXPECT_NE(console[201].find("msg=after"), std::string::npos) << console[201];
  const auto file = Lines(ReadAll(file_));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_NE(file[0].find("msg=moved"), std::string::npos) << file[0];
}

}  // namespace
}  // namespace ombrix::log
