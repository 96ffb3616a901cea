// The packed form of a cached reply counts its TTLs down exactly as UpdateMsgTtl does, including
// where `remaining` exceeds a section's shortest TTL (the unsigned wrap that keeps TTLs as stored).
#include "dns/resolver/packed_reply.h"

#include <gtest/gtest.h>

#include "dns/resolver/resolver.h"
#include "dns/resolver_fakes.h"

namespace ombrix::dns {
namespace {

using namespace testing;  // NOLINT

TEST(PackedReplyTtl, CountsDownLikeUpdateMsgTtl) {
  struct Case {
    std::vector<uint32_t> answer, ns, extra;
    uint32_t remaining;
  };
  const std::vector<Case> cases = {
      {{300, 60}, {}, {}, 40},       {{300, 60}, {900}, {30}, 0}, {{5}, {2}, {}, 4},
      {{1, 1, 7}, {}, {}, 1},        {{100}, {100}, {100}, 250},  {{0, 10}, {}, {}, 3},
      {{UINT32_MAX, 1}, {}, {8}, 9}, {{}, {900}, {}, 899},
  };
  for (const auto& c : cases) {
    auto q = Query("Ttl.example.", dnsmsg::kTypeA);
    auto msg = Reply(*q, dnsmsg::kRcodeSuccess);
    for (uint32_t t : c.answer) msg->answer.push_back(A("ttl.example.", t, {1, 2, 3, 4}));
    for (uint32_t t : c.ns) msg->ns.push_back(SOA("example.", t));
    for (uint32_t t : c.extra) msg->extra.push_back(TXT("x.example.", t, "x"));
    const PackedReply packed = PackCachedReply(*msg, q->question[0]);
    std::string out;
    ASSERT_TRUE(WritePackedHit(packed, c.remaining, out));
    dnsmsg::Message got;
    ASSERT_FALSE(dnsmsg::Message::Unpack(out, got));
    dnsmsg::Message want = *msg;
    UpdateMsgTtl(want, c.remaining);
    for (const auto& [g, w] :
         {std::pair{&got.answer, &want.answer}, {&got.ns, &want.ns}, {&got.extra, &want.extra}}) {
      ASSERT_EQ(g->size(), w->size());
      for (size_t i = 0; i < g->size(); ++i)
        EXPECT_EQ((*g)[i].ttl, (*w)[i].ttl) << "remaining " << c.remaining;
    }
  }
}

}  // namespace
}  // namespace ombrix::dns
