// The codec on the paths every packet takes, beside ldns doing the same work on the same bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "dnsmsg/message.h"

#ifdef OMBRIX_HAVE_LDNS
#include <ldns/ldns.h>
#endif

namespace {

using namespace ombrix::dnsmsg;

// Calls value() without a check, so it is only given fixed, valid literal names.
Name N(const char* text) {
  return Name::FromText(text).value();
}

// TTL defaults to 300 unless a caller passes one, as the CDN addresses (60) and authority records
// (86400) do.
RR Rec(const char* owner, uint16_t type, RData data, uint32_t ttl = 300) {
  RR rr;
  rr.name = N(owner);
  rr.type = type;
  rr.ttl = ttl;
  rr.data = std::move(data);
  return rr;
}

// A question-only message with a fixed ID and RD set; every helper below starts from it.
Message Query(const char* name, uint16_t qtype) {
  Message m;
  m.id = 0x1234;
  m.recursion_desired = true;
  m.question.push_back({N(name), qtype, kClassINET});
  return m;
}

// What an upstream typically sends: a CNAME to a CDN name and two addresses, with an OPT record.
Message ThreeAnswers() {
  Message m = Query("www.example.com.", kTypeA);
  m.response = m.recursion_available = true;
  // With compression on, the repeated owner names shrink to pointers in the packed bytes.
  m.compress = true;
  m.answer.push_back(
      Rec("www.example.com.", kTypeCNAME, rdata::NameRD{N("www.example.com.cdn.example.net.")}));
  m.answer.push_back(Rec("www.example.com.cdn.example.net.", kTypeA, rdata::A{{192, 0, 2, 10}}, 60));
  m.answer.push_back(Rec("www.example.com.cdn.example.net.", kTypeA, rdata::A{{192, 0, 2, 11}}, 60));
  m.extra.push_back(NewOpt(1232, false));
  return m;
}

// A larger reply: 16 answers, 2 authority records and 2 glue addresses.
Message TwentyRecords() {
  Message m = Query("pool.example.com.", kTypeA);
  m.response = m.recursion_available = true;
  m.compress = true;
  // Sixteen A records differing only in the last octet, 0 to 15.
  for (uint8_t i = 0; i < 16; ++i)
    m.answer.push_back(Rec("pool.example.com.", kTypeA, rdata::A{{198, 51, 100, i}}));
  m.ns.push_back(Rec("example.com.", kTypeNS, rdata::NameRD{N("ns1.example.com.")}, 86400));
  m.ns.push_back(Rec("example.com.", kTypeNS, rdata::NameRD{N("ns2.example.com.")}, 86400));
  m.extra.push_back(Rec("ns1.example.com.", kTypeA, rdata::A{{203, 0, 113, 1}}, 86400));
  m.extra.push_back(Rec("ns2.example.com.", kTypeAAAA,
                        rdata::AAAA{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}, 86400));
  m.extra.push_back(NewOpt(1232, false));
  return m;
}

// Packs into a thread_local string that is reused, so the reference is valid only until the next
// call on the same thread. Every caller copies it into its own const string at once.
const std::string& Wire(const Message& m) {
  static thread_local std::string w;
  w = m.Pack().value();
  return w;
}

// Unpack and Pack return a value that is true on failure, hence the SkipWithError on a true
// result. Throughput counts the input wire bytes once per iteration.
void UnpackPack(benchmark::State& state, const Message& src) {
  const std::string wire = Wire(src);
  for (auto _ : state) {
    Message m;
    if (Message::Unpack(wire, m)) state.SkipWithError("unpack");
    // Set explicitly so the repacked message compresses like the source.
    m.compress = true;
    std::string out;
    if (m.Pack(out)) state.SkipWithError("pack");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void BM_Codec_UnpackPack_3Answers(benchmark::State& state) {
  UnpackPack(state, ThreeAnswers());
}
void BM_Codec_UnpackPack_20Records(benchmark::State& state) {
  UnpackPack(state, TwentyRecords());
}
BENCHMARK(BM_Codec_UnpackPack_3Answers);
BENCHMARK(BM_Codec_UnpackPack_20Records);

#ifdef OMBRIX_HAVE_LDNS
// ldns allocates both the packet and the output buffer. They are released with free and
// ldns_pkt_free inside the loop, so their cost is timed too.
void LdnsUnpackPack(benchmark::State& state, const Message& src) {
  const std::string wire = Wire(src);
  const auto* data = reinterpret_cast<const uint8_t*>(wire.data());
  for (auto _ : state) {
    ldns_pkt* pkt = nullptr;
    if (ldns_wire2pkt(&pkt, data, wire.size()) != LDNS_STATUS_OK) state.SkipWithError("ldns_wire2pkt");
    uint8_t* out = nullptr;
    size_t size = 0;
    if (ldns_pkt2wire(&out, pkt, &size) != LDNS_STATUS_OK) state.SkipWithError("ldns_pkt2wire");
    benchmark::DoNotOptimize(out);
    free(out);
    ldns_pkt_free(pkt);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void BM_Ldns_UnpackPack_3Answers(benchmark::State& state) {
  LdnsUnpackPack(state, ThreeAnswers());
}
void BM_Ldns_UnpackPack_20Records(benchmark::State& state) {
  LdnsUnpackPack(state, TwentyRecords());
}
BENCHMARK(BM_Ldns_UnpackPack_3Answers);
BENCHMARK(BM_Ldns_UnpackPack_20Records);
#endif

// The pieces of the server's cache-hit path.
void BM_Codec_UnpackQuery(benchmark::State& state) {
  // 12-byte header, 13 bytes of name (1+7+1+3 plus the root byte) and 4 bytes of type and class
  // give the 29.
  const std::string wire = Wire(Query("example.com.", kTypeA));  // 29 bytes
  for (auto _ : state) {
    Message m;
    if (Message::Unpack(wire, m)) state.SkipWithError("unpack");
    benchmark::DoNotOptimize(m.id);
  }
}
BENCHMARK(BM_Codec_UnpackQuery);

void BM_Codec_QuestionText(benchmark::State& state) {
  const Question q{N("www.example.com."), kTypeA, kClassINET};
  for (auto _ : state) {
    // Builds a new string on every iteration, so the allocation is part of the figure.
    std::string key = q.ToText();
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_Codec_QuestionText);

void BM_Codec_Copy_3Answers(benchmark::State& state) {
  const Message src = ThreeAnswers();
  for (auto _ : state) {
    // A full copy of every section's vectors and records; this is the cost the benchmark measures.
    Message copy = src;
    benchmark::DoNotOptimize(copy.answer.data());
  }
}
BENCHMARK(BM_Codec_Copy_3Answers);

void BM_Codec_Pack_3Answers(benchmark::State& state) {
  const Message src = ThreeAnswers();
  for (auto _ : state) {
    std::string out;
    if (src.Pack(out)) state.SkipWithError("pack");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Codec_Pack_3Answers);

}  // namespace

BENCHMARK_MAIN();
