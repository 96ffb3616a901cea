/*
 * A test server for DNS over QUIC, or DNS over HTTP/3, that can misbehave on request; it runs on
 * its own io_context thread. Datagrams go from Receive to OnDatagram, which routes them by
 * destination CID through by_cid to Read, sends new Initial packets to Accept, and answers unknown
 * short-header packets with a stateless reset. ngtcp2 callbacks gather each stream's bytes; once a
 * query is complete, Answer or AnswerH3 queue reply pieces chosen by the owner's current Answer
 * mode. Write then hands pending pieces to ngtcp2, sends the packets, and calls Arm to schedule
 * the next timer wake-up. Outside construction, the test thread reaches Impl only through atomics,
 * or through work posted to the io thread.
 */
#include "support/quic_test_server.h"

#include <array>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "dnsmsg/message.h"
#include "support/doh_query.h"

namespace ombrix::testing {

namespace {

using Clock = std::chrono::steady_clock;
// Length of every connection ID this server issues. OnDatagram passes it to the header decoder
// because a short header does not carry the DCID length.
constexpr size_t kCidLen = 18;
// TLS 1.3 only, with the AEADs and groups QUIC can use, and with middlebox compatibility mode off,
// which QUIC does not allow.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// Nanoseconds of the steady clock. Every timestamp ngtcp2 gets comes from here, so Arm can turn
// its expiry values back into Clock time points.
uint64_t Now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// ngtcp2's rand callback, filled from the GnuTLS generator; failures are ignored.
void Rand(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, n);
}

// The raw CID bytes, used as a by_cid key.
std::string CidKey(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Every A question gets 192.0.2.1; other types an empty NOERROR reply.
std::string ReplyTo(const dnsmsg::Message& q) {
  dnsmsg::Message r;
  r.id = q.id;
  r.response = true;
  r.recursion_desired = q.recursion_desired;
  r.question = q.question;
  // The reply echoes the ID, the RD bit and the questions; only the first question's type decides
  // whether an answer is added.
  if (!q.question.empty() && q.question[0].qtype == dnsmsg::kTypeA) {
    dnsmsg::RR rr;
    rr.name = q.question[0].name;
    rr.type = dnsmsg::kTypeA;
    rr.ttl = 60;
    rr.data = dnsmsg::rdata::A{{192, 0, 2, 1}};
    r.answer.push_back(rr);
  }
  std::string wire;
  (void)r.Pack(wire);
  return wire;
}

std::string ReplyFor(std::string_view query) {
  dnsmsg::Message q;
  // Any true result from Unpack yields an empty reply, which Answer still frames as a zero length.
  if (dnsmsg::Message::Unpack(query, q)) return {};
  return ReplyTo(q);
}

// HTTP/3 by hand. A QUIC variable-length integer.
std::string Varint(uint64_t v) {
  std::string out;
  // The top two bits of the first byte give the length: 00, 01, 10 and 11 mean 1, 2, 4 and 8
  // bytes. Example: 300 takes two bytes, 0x41 then 0x2c.
  if (v < 64) {
    out += static_cast<char>(v);
  } else if (v < 16384) {
    out += static_cast<char>(0x40 | (v >> 8));
    out += static_cast<char>(v & 0xff);
  } else if (v < (1u << 30)) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>(((i == 3 ? 0x80 : 0) | (v >> (8 * i))) & 0xff);
  } else {
    for (int i = 7; i >= 0; --i) out += static_cast<char>(((i == 7 ? 0xc0 : 0) | (v >> (8 * i))) & 0xff);
  }
  return out;
}

bool ReadVarint(std::string_view in, size_t& pos, uint64_t& v) {
  if (pos >= in.size()) return false;
  // The two high bits give the length: 0→1, 1→2, 2→4, 3→8 bytes; the low six bits start the value.
  // On a truncated integer, pos stays put and false is returned.
  const size_t len = size_t{1} << (static_cast<uint8_t>(in[pos]) >> 6);
  if (in.size() - pos < len) return false;
  v = static_cast<uint8_t>(in[pos]) & 0x3f;
  for (size_t i = 1; i < len; ++i) v = v << 8 | static_cast<uint8_t>(in[pos + i]);
  pos += len;
  return true;
}

std::string Frame(uint64_t type, std::string_view payload) {
  return Varint(type) + Varint(payload.size()) + std::string(payload);
}

// A QPACK integer whose first byte carries `first` above a prefix of `bits` bits.
void PutInt(std::string& out, uint8_t first, int bits, uint64_t v) {
  // A value below the all-ones prefix fits in the first byte. Otherwise the prefix is filled and
  // the rest follows in 7-bit groups, low group first, with 0x80 marking that more follow.
  // Example: bits 3 and v 10 give first|7, then 3.
  const uint64_t max = (uint64_t{1} << bits) - 1;
  if (v < max) {
    out += static_cast<char>(first | v);
    return;
  }
  out += static_cast<char>(first | max);
  for (v -= max; v >= 128; v >>= 7) out += static_cast<char>(0x80 | (v & 0x7f));
  out += static_cast<char>(v);
}

// A field line with a literal name and value, neither Huffman-coded.
void PutField(std::string& out, std::string_view name, std::string_view value) {
  // 0x20 is a literal field line with a literal name, N and H clear, and a 3-bit name-length
  // prefix; the value length has a 7-bit prefix with H clear. A "link" field with a 1000-byte
  // value takes 1+4+3+1000 = 1008 bytes.
  PutInt(out, 0x20, 3, name.size());
  out += name;
  PutInt(out, 0x00, 7, value.size());
  out += value;
}

// A HEADERS frame: no dynamic table, the status from the static table (103 and 200 only), then
// `fields` as they are.
std::string HeadersFrame(int status, std::string_view fields) {
  // The two zero bytes are the QPACK prefix, Required Insert Count 0 and Base 0, since no dynamic
  // table is used.
  std::string block(2, '\0');
  // An indexed field line into the static table. Entry 24 is ":status 103" and entry 25 is
  // ":status 200", so any status other than 103 comes out as 200.
  block += static_cast<char>(0xc0 | (status == 103 ? 24 : 25));
  block += fields;
  return Frame(0x01, block);
}

// Fields of `bytes` encoded bytes or a little more: 1 kB "link" values.
std::string LinkFields(size_t bytes) {
  // Only whole fields are added, so the result overshoots `bytes` by up to one 1008-byte field;
  // LinkFields(1) is a single field.
  std::string out;
  while (out.size() < bytes) PutField(out, "link", std::string(1000, 'l'));
  return out;
}

// The :path of a request stream's HEADERS frame; empty when there is none.
std::string RequestPath(std::string_view in) {
  size_t pos = 0;
  uint64_t type = 0, len = 0;
  // Walks frames while a full type, length and payload are present. Frames other than HEADERS are
  // skipped, and only the first HEADERS frame is decoded.
  while (ReadVarint(in, pos, type) && ReadVarint(in, pos, len) && in.size() - pos >= len) {
    if (type != 0x01) {
      pos += len;
      continue;
    }
    const nghttp3_mem* mem = nghttp3_mem_default();
    nghttp3_qpack_decoder* dec = nullptr;
    nghttp3_qpack_stream_context* sctx = nullptr;
    // Each call gets a fresh decoder with zero dynamic-table capacity, matching the empty SETTINGS
    // this server sends; the results of creation are not checked.
    nghttp3_qpack_decoder_new(&dec, 0, 0, mem);
    nghttp3_qpack_stream_context_new(&sctx, 0, mem);
    std::string path;
    auto* p = reinterpret_cast<const uint8_t*>(in.data() + pos);
    const auto* end = p + len;
    for (;;) {
      nghttp3_qpack_nv nv{};
      uint8_t flags = 0;
      // fin is 1 because the frame holds the whole block; when several :path fields appear, the
      // last one wins.
      const auto n = nghttp3_qpack_decoder_read_request(dec, sctx, &nv, &flags, p, end - p, 1);
      if (n < 0) break;
      p += n;
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
        auto name = nghttp3_rcbuf_get_buf(nv.name), value = nghttp3_rcbuf_get_buf(nv.value);
        if (std::string_view(reinterpret_cast<const char*>(name.base), name.len) == ":path")
          path.assign(reinterpret_cast<const char*>(value.base), value.len);
        nghttp3_rcbuf_decref(nv.name);
        nghttp3_rcbuf_decref(nv.value);
      }
      // Stops on the final flag, or when the decoder consumed and emitted nothing, which would
      // otherwise loop forever.
      if ((flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) || (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)))
        break;
    }
    nghttp3_qpack_stream_context_del(sctx);
    nghttp3_qpack_decoder_del(dec);
    return path;
  }
  return {};
}

// Interim responses are made this far ahead of what went out, and no further than this in all.
constexpr size_t kEndlessAhead = 64 * 1024;
// 64 << 20 is 64 MiB. At 16224 bytes per TopUp batch, that cap is reached after 4137 batches.
constexpr size_t kEndlessCap = 64 << 20;

}  // namespace

// Server state, owned by QuicTestServer and run on its thread; it updates the owner's counters
// directly.
struct QuicTestServer::Impl {
  // Per-stream state for both directions: incoming bytes gather in `in`, outgoing pieces queue in
  // `out`.
  struct Stream {
    std::string in;
    // What to send, in pieces that stay where they are until acknowledged (ngtcp2 may send
    // them again): out[chunk][offset] is the next byte to go; out.front() starts at `base`.
    std::deque<std::string> out;
    size_t chunk = 0;
    size_t offset = 0;
    uint64_t base = 0;
    bool fin = false;  // a FIN follows the last piece
    bool fin_sent = false;
    // Set once the request is answered. Later data is still stored but never answered again.
    bool done = false;
    bool endless = false;  // 103 responses made as they go
    size_t made = 0;       // bytes of them made so far

    // Empty pieces are never queued, so every queued piece has a byte, and Write can tell when a
    // piece is finished.
    void Add(std::string piece) {
      if (!piece.empty()) out.push_back(std::move(piece));
    }
    // Also true when only the FIN remains; Write then sends the FIN with no data.
    bool Pending() const { return chunk < out.size() || (fin && !fin_sent); }
    size_t Unsent() const {
      size_t n = 0;
      for (size_t i = chunk; i < out.size(); ++i) n += out[i].size();
      // Example: pieces of 100 and 50 bytes, with chunk 0 and offset 30, leave 120 bytes unsent.
      return n - offset;
    }
    void Acked(uint64_t end) {
      // Only pieces already handed out (before `chunk`) are released, and only once their last
      // byte is acknowledged. Example: pieces of 100 and 50, both sent, base 0: Acked(100) drops
      // the first, base becomes 100 and chunk becomes 1.
      while (chunk > 0 && base + out.front().size() <= end) {
        base += out.front().size();
        out.pop_front();
        --chunk;
      }
    }
  };
  // One QUIC connection. ngtcp2 callbacks get it as user data, and the TLS session reaches its
  // ngtcp2_conn through `ref`.
  struct Conn {
    Impl* srv = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    ngtcp2_path_storage ps{};
    asio::ip::udp::endpoint remote;
    // Every CID key registered for this connection, so that Drop can remove them all from by_cid.
    std::vector<std::string> cids;
    std::map<int64_t, Stream> streams;
    std::unique_ptr<asio::steady_timer> timer;
    Clock::time_point last_packet = Clock::now();
    bool dead = false;
    // Set in Accept before the first Register; Register and posted work lock it to get an owning
    // pointer.
    std::weak_ptr<Conn> self;
    ~Conn() {
      if (conn) ngtcp2_conn_del(conn);
      if (tls) gnutls_deinit(tls);
    }
  };

  QuicTestServer& owner;
  Options opts;
  asio::io_context io;
  asio::ip::udp::socket sock{io};
  // Stateless-reset tokens come from this secret and the CID, so after ForgetConnections the
  // server can still rebuild the token a client was given.
  std::array<uint8_t, 32> secret{};
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_datum_t ticket_key{};
  gnutls_anti_replay_t anti_replay = nullptr;
  // Owns the connections: one entry per CID, so a connection has several entries once it issues
  // more CIDs.
  std::map<std::string, std::shared_ptr<Conn>> by_cid;
  // Set on the io thread by Answer and cleared from the test thread by SetAnswer, hence atomic.
  std::atomic<bool> blackhole{false};
  // One receive buffer for all datagrams; each datagram is handled before the next receive_from
  // overwrites it.
  std::array<uint8_t, 65536> buf{};

  Impl(QuicTestServer& o, Options op) : owner(o), opts(std::move(op)) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, secret.data(), secret.size());
    gnutls_certificate_allocate_credentials(&cred);
    if (gnutls_certificate_set_x509_key_file(cred, opts.cert_file.c_str(), opts.key_file.c_str(),
                                             GNUTLS_X509_FMT_PEM) != 0) {
      throw std::runtime_error("cannot load " + opts.cert_file);
    }
    // The ticket key lives as long as the server, so tickets stay valid across ForgetConnections
    // and resumption can be counted.
    gnutls_session_ticket_key_generate(&ticket_key);
    gnutls_anti_replay_init(&anti_replay);
    // Every early data is fresh here: tests never replay.
    gnutls_anti_replay_set_add_function(
        anti_replay, [](void*, time_t, const gnutls_datum_t*, const gnutls_datum_t*) { return 0; });
    gnutls_anti_replay_set_ptr(anti_replay, nullptr);
    sock.open(asio::ip::udp::v4());
    // Port 0 lets the OS pick a free port, which the constructor reads back. Non-blocking mode
    // lets Receive drain the socket until receive_from reports an error.
    sock.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    sock.non_blocking(true);
  }
  ~Impl() {
    by_cid.clear();
    gnutls_certificate_free_credentials(cred);
    gnutls_free(ticket_key.data);
    gnutls_anti_replay_deinit(anti_replay);
  }

  void Receive() {
    // Waits for readability, reads every queued datagram, then arms itself again. An error in the
    // wait, such as after sock.close(), ends the loop. While black-holed, datagrams are read and
    // dropped.
    sock.async_wait(asio::ip::udp::socket::wait_read, [this](std::error_code ec) {
      if (ec) return;
      for (;;) {
        asio::ip::udp::endpoint from;
        std::error_code rec;
        size_t n = sock.receive_from(asio::buffer(buf), from, 0, rec);
        if (rec) break;
        if (!blackhole) OnDatagram(from, buf.data(), n);
      }
      Receive();
    });
  }

  void Send(const asio::ip::udp::endpoint& to, const uint8_t* p, size_t n) {
    // Packets are dropped while black-holed; send errors are ignored.
    if (blackhole) return;
    std::error_code ec;
    sock.send_to(asio::buffer(p, n), to, 0, ec);
  }

  void OnDatagram(const asio::ip::udp::endpoint& from, const uint8_t* p, size_t n) {
    ngtcp2_version_cid vc;
    // Packets whose version and CIDs cannot be decoded are dropped.
    if (ngtcp2_pkt_decode_version_cid(&vc, p, n, kCidLen) != 0) return;
    auto it = by_cid.find(CidKey(vc.dcid, vc.dcidlen));
    if (it != by_cid.end()) {
      auto c = it->second;
      Read(*c, p, n);
      return;
    }
    if ((p[0] & 0x80) == 0) {
      // A short-header packet of a connection we do not know (any more): a stateless reset.
      if (vc.dcidlen != kCidLen || n < 43) return;
      ngtcp2_cid cid;
      ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
      uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
      // This token matches the one issued with this CID, since both come from the same secret, so
      // the client accepts the reset.
      if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), &cid) != 0)
        return;
      uint8_t rnd[24];
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, rnd, sizeof rnd);
      std::array<uint8_t, 64> out;
      auto k = ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token, rnd, sizeof rnd);
      if (k > 0) {
        Send(from, out.data(), static_cast<size_t>(k));
        ++owner.resets_sent_;
      }
      return;
    }
    Accept(from, p, n);
  }

  void Accept(const asio::ip::udp::endpoint& from, const uint8_t* p, size_t n) {
    ngtcp2_pkt_hd hd;
    // ngtcp2_accept rejects anything that cannot start a connection, and such packets are dropped.
    if (ngtcp2_accept(&hd, p, n) != 0) return;
    // A token is only counted; it is never validated.
    if (hd.token.len > 0) ++owner.tokens_seen_;
    auto c = std::make_shared<Conn>();
    c->srv = this;
    c->remote = from;
    c->timer = std::make_unique<asio::steady_timer>(io);
    // The path, made of the socket's local address and the sender's address, is stored once, and
    // every later packet is read against it.
    auto local = sock.local_endpoint();
    ngtcp2_path_storage_zero(&c->ps);
    ngtcp2_addr_copy_byte(&c->ps.path.local, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()),
                          static_cast<ngtcp2_socklen>(local.size()));
    ngtcp2_addr_copy_byte(&c->ps.path.remote, reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                          static_cast<ngtcp2_socklen>(from.size()));

    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = Rand;
    // Issues random CIDs of the requested length, with reset tokens from the same secret, and
    // registers each in by_cid so packets addressed to them reach this connection.
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* u) {
      auto* c = static_cast<Conn*>(u);
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
      cid->datalen = len;
      if (ngtcp2_crypto_generate_stateless_reset_token(token, c->srv->secret.data(), c->srv->secret.size(),
                                                       cid) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      c->srv->Register(*c, CidKey(cid->data, cid->datalen));
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* u) {
      auto* c = static_cast<Conn*>(u);
      auto& o = c->srv->owner;
      ++o.handshakes_;
      // Resumption and accepted early data are read from the TLS session once the handshake has
      // finished.
      if (gnutls_session_is_resumed(c->tls)) ++o.resumed_;
      if (gnutls_session_get_flags(c->tls) & GNUTLS_SFLAGS_EARLY_DATA) ++o.early_accepted_;
      if (c->srv->opts.http3) {
        // The control stream, with empty SETTINGS: no dynamic QPACK table, no limits announced.
        int64_t ctrl = -1;
        if (ngtcp2_conn_open_uni_stream(c->conn, &ctrl, nullptr) == 0) {
          // Unidirectional stream type 0x00, then a SETTINGS frame (0x04) with no entries.
          c->streams[ctrl].Add(Varint(0x00) + Frame(0x04, ""));
        }
      }
      if (c->srv->opts.send_tokens) {
        uint8_t token[64];
        (void)gnutls_rnd(GNUTLS_RND_RANDOM, token, sizeof token);
        // Random bytes that are never checked; the client only needs something to present.
        ngtcp2_conn_submit_new_token(c->conn, token, sizeof token);
      }
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* d, size_t len,
                             void* u, void*) {
      auto* c = static_cast<Conn*>(u);
      // Flow-control credit is returned at once for every byte received, so the windows never
      // fill, however much a client sends.
      ngtcp2_conn_extend_max_stream_offset(c->conn, id, len);
      ngtcp2_conn_extend_max_offset(c->conn, len);
      if (c->srv->opts.http3) {
        if (!ngtcp2_is_bidi_stream(id)) {
          // Of the client's control and QPACK streams only the SETTINGS are looked at.
          auto& s = c->streams[id];
          s.in.append(reinterpret_cast<const char*>(d), len);
          // The whole buffer is parsed again on each arrival; ReadSettings returns quietly until
          // the SETTINGS frame is complete.
          c->srv->ReadSettings(s.in);
          return 0;
        }
        auto& s = c->streams[id];
        s.in.append(reinterpret_cast<const char*>(d), len);
        // A request is answered once, at FIN, when all its bytes have arrived.
        if (s.done || !(flags & NGTCP2_STREAM_DATA_FLAG_FIN)) return 0;
        s.done = true;
        c->srv->AnswerH3(*c, id, s);
        return 0;
      }
      auto& s = c->streams[id];
      s.in.append(reinterpret_cast<const char*>(d), len);
      if (s.done || s.in.size() < 2) return 0;
      // DoQ prefixes a query with a 2-byte big-endian length. The answer comes once length + 2
      // bytes have arrived, or at FIN if the query is shorter. Example: 0x00 0x1d means 31 bytes
      // in all.
      size_t want = (uint8_t(s.in[0]) << 8 | uint8_t(s.in[1])) + 2u;
      if (s.in.size() < want && !(flags & NGTCP2_STREAM_DATA_FLAG_FIN)) return 0;
      s.done = true;
      c->srv->Answer(*c, id, s);
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* u,
                                     void*) {
      auto* c = static_cast<Conn*>(u);
      // Releases the pieces acknowledged up to offset + len.
      if (auto it = c->streams.find(id); it != c->streams.end()) it->second.Acked(offset + len);
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* u, void*) {
      auto* c = static_cast<Conn*>(u);
      if (ngtcp2_is_bidi_stream(id)) {
        // Only bidirectional streams are recorded; the code is 0 when the close carries no
        // application code.
        c->srv->owner.last_close_code_ =
            (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? static_cast<int64_t>(code) : 0;
      }
      c->streams.erase(id);
      // A finished stream makes room for the next one (ngtcp2 leaves that to the application).
      if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Stream windows are 256 KiB and the connection window 4 MiB, refilled by recv_stream_data.
    // Three unidirectional streams leave room for the client's HTTP/3 control stream and its two
    // QPACK streams.
    params.initial_max_stream_data_bidi_local = 256 * 1024;
    params.initial_max_stream_data_bidi_remote = 256 * 1024;
    params.initial_max_stream_data_uni = 256 * 1024;
    params.initial_max_data = 4 * 1024 * 1024;
    // With max_streams_bidi 0 no stream can open, so stream_close never raises the limit either.
    params.initial_max_streams_bidi = opts.max_streams_bidi;
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout = 30ull * NGTCP2_SECONDS;
    // A server must echo the client's first DCID in its transport parameters.
    params.original_dcid = hd.dcid;
    ngtcp2_cid scid;
    // The server's own CID is 18 random bytes, with a reset token from the same secret.
    scid.datalen = kCidLen;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                 &scid);
    // On failure the new Conn is freed by this return, before any TLS session exists.
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->ps.path, hd.version, &cb, &settings, &params,
                               nullptr, c.get()) != 0) {
      return;
    }
    // Read for each connection, so SetAllowEarlyData affects only connections accepted afterwards.
    const bool early = owner.allow_early_data_;
    unsigned flags = GNUTLS_SERVER;
    if (early) flags |= GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
    gnutls_init(&c->tls, flags);
    gnutls_priority_set_direct(c->tls, kPriority, nullptr);
    ngtcp2_crypto_gnutls_configure_server_session(c->tls);
    gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_session_ticket_enable_server(c->tls, &ticket_key);
    if (early) {
      gnutls_anti_replay_enable(c->tls, anti_replay);
      // 0xffffffff lets early data of any size through.
      gnutls_record_set_max_early_data_size(c->tls, 0xffffffffu);
    }
    const char* proto = opts.http3 ? "h3" : "doq";
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(proto)),
                        static_cast<unsigned>(std::strlen(proto))};
    // Mandatory ALPN: the handshake fails unless the client offers "h3" or "doq", whichever this
    // mode uses.
    gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    // ngtcp2's GnuTLS glue finds the connection through the session pointer, which points to
    // `ref`, and `ref` points back to this Conn.
    c->ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Conn*>(r->user_data)->conn; };
    c->ref.user_data = c.get();
    gnutls_session_set_ptr(c->tls, &c->ref);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    // self must be set before Register, which stores self.lock(). The first packet is read only
    // after the server CID is registered.
    c->self = c;
    Register(*c, CidKey(scid.data, scid.datalen));
    ++owner.connections_;
    ++owner.live_;
    Read(*c, p, n);
  }

  void Register(Conn& c, std::string key) {
    c.cids.push_back(key);
    by_cid[key] = c.self.lock();
  }

  // Repeat calls do nothing, thanks to `dead`. Erasing the CIDs may release the last owner while a
  // method of this Conn is still on the stack, so a posted no-op keeps it alive until the current
  // handler has returned.
  void Drop(Conn& c) {
    if (c.dead) return;
    c.dead = true;
    --owner.live_;
    c.timer->cancel();
    auto keep = c.self.lock();
    for (const auto& k : c.cids) by_cid.erase(k);
    asio::post(io, [keep] {});  // freed after the current callback returns
  }

  void Read(Conn& c, const uint8_t* p, size_t n) {
    if (c.dead || n == 0) return;
    c.last_packet = Clock::now();
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(c.conn, &c.ps.path, &pi, p, n, Now());
    if (rv != 0) {
      // A discarded packet is ignored. Draining means the peer closed, so the connection is
      // dropped without a reply. Any other error is answered with CONNECTION_CLOSE carrying the
      // library error.
      if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_DISCARD_PKT) {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
        CloseConn(c, cc);
      } else if (rv == NGTCP2_ERR_DRAINING) {
        Drop(c);
      }
      return;
    }
    // After a successful read, Write sends replies and ACKs and rearms the timer.
    Write(c);
  }

  void CloseConn(Conn& c, const ngtcp2_connection_close_error& cc) {
    std::array<uint8_t, 1500> out;
    ngtcp2_pkt_info pi{};
    auto k = ngtcp2_conn_write_connection_close(c.conn, &c.ps.path, &pi, out.data(), out.size(), &cc, Now());
    // The connection is dropped even when no close packet could be written.
    if (k > 0) Send(c.remote, out.data(), static_cast<size_t>(k));
    Drop(c);
  }

  void Answer(Conn& c, int64_t id, Stream& s) {
    ++owner.queries_;
    // Bytes 2 and 3 follow the length prefix and hold the DNS message ID.
    if (s.in.size() >= 4) owner.last_query_id_ = uint8_t(s.in[2]) << 8 | uint8_t(s.in[3]);
    QuicTestServer::Answer mode = owner.answer_.load();
    // The mode is loaded before the count is taken, so the query that brings answer_times_ to 0
    // still gets that mode. Example: with times 2, two queries get the mode, and the second
    // switches back to kNormal. Negative counts never reach 0.
    if (owner.answer_times_ > 0 && --owner.answer_times_ == 0)
      owner.answer_ = QuicTestServer::Answer::kNormal;
    std::string reply;
    switch (mode) {
      case Answer::kEmpty:
        s.Add(std::string(2, '\0'));
        s.fin = true;
        break;
      case Answer::kSilent:
        break;
      case Answer::kReset:
        // Resets the stream in both directions with application code 5.
        ngtcp2_conn_shutdown_stream(c.conn, id, 5);
        break;
      case Answer::kShort:
        // The prefix announces 100 bytes, but only 10 follow.
        s.Add(std::string{char(0), char(100)} + std::string(10, 'x'));
        s.fin = true;
        break;
      case Answer::kGarbage:
        for (int i = 0; i < 5; ++i) {
          std::array<uint8_t, 1200> junk;
          (void)gnutls_rnd(GNUTLS_RND_RANDOM, junk.data(), junk.size());
          // Sizes run from 20 to 1040 bytes, set by the first random byte; every size fits in
          // junk.
          Send(c.remote, junk.data(), 20 + static_cast<size_t>(junk[0]) * 4);
        }
        break;
      case Answer::kBlackhole:
        // From here on Receive drops datagrams and Send drops packets, until SetAnswer or
        // ForgetConnections clears the flag.
        blackhole = true;
        break;
      case Answer::kCloseNoError: {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
        // Deferred to the io_context so that the close is written after the stream-data callback
        // has returned; the captured shared_ptr keeps the Conn alive until then.
        asio::post(io, [this, c = c.self.lock(), cc] { CloseConn(*c, cc); });
        break;
      }
      default:
        // Strips the length prefix. An unparsable query gives an empty reply, sent as a zero
        // length.
        reply = ReplyFor(std::string_view(s.in).substr(2));
        s.Add(std::string{char(reply.size() >> 8), char(reply.size() & 0xff)} + reply);
        s.fin = true;
        break;
    }
  }

  // The client's control stream: its type (0x00), then SETTINGS first.
  void ReadSettings(std::string_view in) {
    size_t pos = 0;
    uint64_t type = 0, frame = 0, len = 0;
    // Only the control stream's first frame is parsed: stream type 0x00, then a complete SETTINGS
    // frame (0x04). QPACK streams and incomplete input return here.
    if (!ReadVarint(in, pos, type) || type != 0x00 || !ReadVarint(in, pos, frame) || frame != 0x04 ||
        !ReadVarint(in, pos, len) || in.size() - pos < len) {
      return;
    }
    const std::string_view settings = in.substr(pos, len);
    for (size_t at = 0; at < settings.size();) {
      uint64_t key = 0, value = 0;
      if (!ReadVarint(settings, at, key) || !ReadVarint(settings, at, value)) return;
      // 0x06 is SETTINGS_MAX_FIELD_SECTION_SIZE, and other keys are skipped; a truncated pair ends
      // parsing.
      if (key == 0x06) owner.peer_max_field_section_ = static_cast<int64_t>(value);
    }
  }

  // A request on HTTP/3: a GET whose target carries the query.
  void AnswerH3(Conn& c, int64_t id, Stream& s) {
    ++owner.queries_;
    // The :path of the first HEADERS frame, or an empty string when there is none, goes to
    // DnsQueryOf.
    const dnsmsg::Message q = DnsQueryOf(RequestPath(s.in));
    owner.last_query_id_ = q.id;
    QuicTestServer::Answer mode = owner.answer_.load();
    if (owner.answer_times_ > 0 && --owner.answer_times_ == 0)
      owner.answer_ = QuicTestServer::Answer::kNormal;
    std::string answer_fields;
    PutField(answer_fields, "content-type", "application/dns-message");
    switch (mode) {
      case Answer::kSilent:
        // The silent, reset and endless modes return without a final response. An endless stream
        // gets no FIN, and TopUp feeds it from Write.
        return;
      case Answer::kReset:
        ngtcp2_conn_shutdown_stream(c.conn, id, 5);
        return;
      case Answer::kEndlessInterim:
        s.endless = true;
        return;
      case Answer::kHugeHeaderBlock:
        // Tiny fields: the most entries for the bytes.
        answer_fields.reserve(opts.header_bytes + 64);
        while (answer_fields.size() < opts.header_bytes) PutField(answer_fields, "a", "");
        break;
      case Answer::kInterim:
        for (int i = 0; i < opts.interim_blocks; ++i) {
          // Each block holds whole 1008-byte link fields totalling at least header_bytes, and its
          // full size counts toward InterimBytes.
          std::string block = HeadersFrame(103, LinkFields(opts.header_bytes));
          owner.interim_bytes_ += static_cast<int64_t>(block.size());
          s.Add(std::move(block));
        }
        break;
      default:
        break;
    }
    // The final 200 HEADERS, then a DATA frame (0x00) carrying the DNS reply, then FIN.
    s.Add(HeadersFrame(200, answer_fields));
    s.Add(Frame(0x00, ReplyTo(q)));
    s.fin = true;
  }

  // Keeps an endless stream of 103 responses ahead of what went out.
  void TopUp(Stream& s) {
    // Each batch is 16 frames of one link field, 1014 bytes per frame and 16224 bytes in all.
    // Batches are added until 64 KiB are unsent or the cap is reached.
    while (s.Unsent() < kEndlessAhead && s.made < kEndlessCap) {
      std::string piece;
      for (int i = 0; i < 16; ++i) piece += HeadersFrame(103, LinkFields(1));
      s.made += piece.size();
      owner.interim_bytes_ += static_cast<int64_t>(piece.size());
      s.Add(std::move(piece));
    }
  }

  void Write(Conn& c) {
    if (c.dead) return;
    std::array<uint8_t, 1500> out;
    // Ids are collected first and looked up again on each turn, so a stream that a callback erases
    // meanwhile ends its loop.
    std::vector<int64_t> ids;
    for (auto& [id, s] : c.streams) {
      if (s.endless) TopUp(s);
      if (s.Pending()) ids.push_back(id);
    }
    for (int64_t id : ids) {
      for (auto it = c.streams.find(id); it != c.streams.end() && it->second.Pending();) {
        auto& s = it->second;
        ngtcp2_vec v{};
        size_t nv = 0;
        // When every piece has been sent but the FIN is still owed, no vector is passed and only
        // the FIN goes out.
        if (s.chunk < s.out.size()) {
          std::string& piece = s.out[s.chunk];
          v = {reinterpret_cast<uint8_t*>(piece.data() + s.offset), piece.size() - s.offset};
          nv = 1;
        }
        const bool last = s.chunk + 1 >= s.out.size();
        // FIN is requested only with the last piece, or with no piece at all.
        const uint32_t flags = s.fin && last ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE;
        ngtcp2_ssize used = -1;
        ngtcp2_pkt_info pi{};
        auto k = ngtcp2_conn_writev_stream(c.conn, &c.ps.path, &pi, out.data(), out.size(), &used, flags, id,
                                           nv ? &v : nullptr, nv, Now());
        if (k < 0) break;  // blocked by flow control, or the client stopped the stream
        // A used value of -1 means the packet carried no stream data. A whole piece moves on to
        // the next chunk; a partial one advances offset.
        if (used >= 0 && static_cast<size_t>(used) == v.len) {
          // The FIN, when asked for, went with the last byte.
          if (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) s.fin_sent = true;
          if (nv) {
            ++s.chunk;
            s.offset = 0;
          }
        } else if (used > 0) {
          s.offset += static_cast<size_t>(used);
        }
        // Nothing was written, so no more stream data fits for now.
        if (k == 0) break;
        Send(c.remote, out.data(), static_cast<size_t>(k));
        // Keeps an endless stream's unsent backlog topped up as bytes go out.
        if (s.endless) TopUp(s);
      }
    }
    for (;;) {
      ngtcp2_pkt_info pi{};
      // Flushes ACKs and other frames not tied to stream data, until ngtcp2 has nothing more.
      auto k = ngtcp2_conn_write_pkt(c.conn, &c.ps.path, &pi, out.data(), out.size(), Now());
      if (k <= 0) break;
      Send(c.remote, out.data(), static_cast<size_t>(k));
    }
    Arm(c);
  }

  void Arm(Conn& c) {
    if (c.dead) return;
    // This works because Now() and ngtcp2 share the steady clock. An idle_close deadline can bring
    // the wake-up earlier.
    auto expiry = Clock::time_point(std::chrono::nanoseconds(ngtcp2_conn_get_expiry(c.conn)));
    if (opts.idle_close.count() > 0) expiry = std::min(expiry, c.last_packet + opts.idle_close);
    c.timer->expires_at(expiry);
    std::weak_ptr<Conn> weak = c.self;
    // Holds only a weak pointer, so a connection dropped before the timer fires is not kept alive;
    // a cancelled wait arrives with an error code.
    c.timer->async_wait([this, weak](std::error_code ec) {
      auto c = weak.lock();
      if (ec || !c || c->dead) return;
      // The idle deadline counts from the last packet received, so traffic from the client
      // postpones it.
      if (opts.idle_close.count() > 0 && Clock::now() >= c->last_packet + opts.idle_close) {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
        CloseConn(*c, cc);
        return;
      }
      // When expiry handling fails, the connection is dropped without a close packet.
      if (ngtcp2_conn_handle_expiry(c->conn, Now()) != 0) {
        Drop(*c);
        return;
      }
      Write(*c);
    });
  }

  // Like Drop for every connection, but without deferring or sending anything. The dead check
  // stops a connection with several CIDs from being counted down twice. Later short-header packets
  // of these connections find no entry and draw stateless resets.
  void Forget() {
    for (auto& [k, c] : by_cid) {
      if (!c->dead) {
        c->dead = true;
        --owner.live_;
        c->timer->cancel();
      }
    }
    by_cid.clear();
  }
};

// The early-data flag is copied before Impl exists, and the port is known once the constructor
// returns. Receive is armed before the thread starts running the io_context.
QuicTestServer::QuicTestServer(Options opts) {
  allow_early_data_ = opts.allow_early_data;
  impl_ = std::make_unique<Impl>(*this, std::move(opts));
  port_ = impl_->sock.local_endpoint().port();
  impl_->Receive();
  thread_ = std::thread([this] { impl_->io.run(); });
}

QuicTestServer::~QuicTestServer() {
  // Teardown runs on the io thread, so no handler runs at the same time: the connections are
  // forgotten, the socket closed and the loop stopped. join waits for the thread, and impl_ is
  // destroyed afterwards.
  asio::post(impl_->io, [this] {
    impl_->Forget();
    impl_->sock.close();
    impl_->io.stop();
  });
  thread_.join();
}

void QuicTestServer::SetAnswer(Answer a, int times) {
  answer_times_ = times;
  answer_ = a;
  impl_->blackhole = false;
}

void QuicTestServer::ForgetConnections() {
  std::promise<void> done;
  // Runs on the io thread and blocks the caller until it finishes, so no old connection remains
  // once this returns.
  asio::post(impl_->io, [&] {
    impl_->blackhole = false;
    impl_->Forget();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace ombrix::testing
