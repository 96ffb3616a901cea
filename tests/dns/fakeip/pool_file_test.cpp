// Fake addresses kept between runs: the pools' tables as a file, read back into pools of the same
// range, written in batches by a thread of its own and once more at the end.
#include "dns/fakeip/pool_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace ombrix::dns::fakeip {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Pool> NewPool(const char* range) {
  auto pool = Pool::New({*netip::IpPrefix::Parse(range)});
  EXPECT_TRUE(pool) << range;
  return *pool;
}

class PoolFileTest : public testing::TempDirTest {
 protected:
  std::unique_ptr<PoolFile> Open(std::vector<std::shared_ptr<Pool>> pools, std::vector<std::string>& warnings,
                                 std::chrono::milliseconds interval = 1s) {
    return PoolFile::Open(
        Path("fakeip.json"), std::move(pools), warnings,
        [this](const Error& e) { errors_.push_back(e.Text()); }, interval);
  }
  std::vector<std::string> errors_;
};

TEST(PoolState, RestoredPoolKeepsNamesAndHandsOutAfterThem) {
  auto first = NewPool("198.18.0.1/29");  // .4 to .6
  const auto a = first->Lookup("a.example");
  const auto b = first->Lookup("B.example");
  auto [state, changes] = first->Snapshot();
  EXPECT_EQ(changes, 2u);
  auto decoded = DecodePoolFile(EncodePoolFile({state}));
  ASSERT_TRUE(decoded) << decoded.error().Text();
  ASSERT_EQ(decoded->size(), 1u);

  auto second = NewPool("198.18.0.1/29");
  ASSERT_FALSE(second->Restore(decoded->front()));
  EXPECT_EQ(second->Lookup("b.example"), b);
  EXPECT_EQ(second->Lookup("a.example"), a);
  EXPECT_EQ(second->Lookup("c.example").String(), "198.18.0.6");
  // Used up: the oldest name gives its address up, as in the first run.
  EXPECT_EQ(second->Lookup("d.example"), second->First());
  EXPECT_TRUE(second->Cycled());

  auto other = NewPool("198.19.0.1/29");
  EXPECT_TRUE(other->Restore(decoded->front()));
  EXPECT_EQ(other->Lookup("a.example").String(), "198.19.0.4");  // untouched by the failed restore
  // A file that says the range matches but holds addresses outside it is refused.
  PoolState outside = decoded->front();
  outside.entries.emplace_back(*netip::IpAddr::Parse("198.18.0.7"), "x.example");
  EXPECT_TRUE(NewPool("198.18.0.1/29")->Restore(outside));

  // Names as the DNS path writes them may hold quotes, backslashes (\DDD escapes) and, in other
  // hands, control bytes: all read back as they were.
  PoolState odd = decoded->front();
  odd.entries.emplace_back(*netip::IpAddr::Parse("198.18.0.6"), "q\"uote\\032.\x01x.example");
  auto again = DecodePoolFile(EncodePoolFile({odd}));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->front().entries, odd.entries);
  EXPECT_EQ(again->front().offset, odd.offset);

  for (const char* bad :
       {"", "[]", "{\"version\":1}", "{\"version\":2,\"pools\":[]}",
        "{\"version\":1,\"pools\":[{\"range\":\"x\",\"offset\":\"1.2.3.4\",\"entries\":[]}]}",
        "{\"version\":1,\"pools\":[{\"range\":\"10.0.0.0/24\",\"offset\":\"1.2.3.4\","
        "\"entries\":[[\"10.0.0.5\"]]}]}"}) {
    EXPECT_FALSE(DecodePoolFile(bad)) << bad;
  }
}

TEST_F(PoolFileTest, StartAskStopStartAsk) {
  std::vector<std::string> warnings;
  auto v4 = NewPool("198.18.0.1/16");
  auto v6 = NewPool("fd00::/120");
  netip::IpAddr a, a6;
  {
    auto file = Open({v4, v6}, warnings);
    EXPECT_TRUE(warnings.empty());  // no file yet: a first start
    a = v4->Lookup("a.example");
    a6 = v6->Lookup("a.example");
  }  // the last write happens here
  struct stat st {};
  ASSERT_EQ(::stat(Path("fakeip.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto v4again = NewPool("198.18.0.1/16");
  auto v6again = NewPool("fd00::/120");
  auto file = Open({v4again, v6again}, warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(v4again->Lookup("b.example").String(), "198.18.0.5");  // after a.example's
  EXPECT_EQ(v4again->Lookup("a.example"), a);
  EXPECT_EQ(v6again->Lookup("a.example"), a6);
  file.reset();

  // A changed range starts afresh, with one warning; the pool of the other family still matches.
  auto moved = NewPool("10.20.0.1/16");
  auto v6third = NewPool("fd00::/120");
  file = Open({moved, v6third}, warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("range 198.18.0.1/16 is not the configured 10.20.0.1/16"), std::string::npos)
      << warnings[0];
  EXPECT_EQ(moved->Lookup("a.example").String(), "10.20.0.4");
  EXPECT_EQ(v6third->Lookup("a.example"), a6);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(PoolFileTest, WritesInBatchesWhileRunning) {
  std::vector<std::string> warnings;
  auto pool = NewPool("198.18.0.1/16");
  auto file = Open({pool}, warnings, 20ms);
  const auto a = pool->Lookup("a.example");
  ASSERT_TRUE(testing::Eventually([&] { return std::filesystem::exists(Path("fakeip.json")); }, 30s));
  // What a crash now would leave: the address already handed out.
  auto copy = NewPool("198.18.0.1/16");
  std::vector<std::string> w2;
  auto data = DecodePoolFile([&] {
    std::ifstream in(Path("fakeip.json"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ASSERT_TRUE(data) << data.error().Text();
  ASSERT_FALSE(copy->Restore(data->front()));
  EXPECT_EQ(copy->Lookup("a.example"), a);
}

TEST_F(PoolFileTest, UnreadableFilesWarnAndWriteErrorsAreReported) {
  std::ofstream(Path("fakeip.json")) << "{not json";
  std::vector<std::string> warnings;
  auto pool = NewPool("198.18.0.1/16");
  {
    auto file = Open({pool}, warnings);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("fake addresses start afresh"), std::string::npos) << warnings[0];
    EXPECT_EQ(pool->Lookup("a.example").String(), "198.18.0.4");
  }
  EXPECT_TRUE(errors_.empty());
  // A folder that does not exist cannot take the file: said once, not a crash.
  auto lost = PoolFile::Open(Path("missing/fakeip.json"), {pool}, warnings,
                             [this](const Error& e) { errors_.push_back(e.Text()); });
  pool->Lookup("b.example");
  lost.reset();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(errors_[0].starts_with("save fake addresses: ")) << errors_[0];
}

}  // namespace
}  // namespace ombrix::dns::fakeip
