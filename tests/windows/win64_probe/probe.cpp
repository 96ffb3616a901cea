// A probe of the server's libraries as built for 64-bit Windows: one static program that uses each
// of them the way the server will, so that a broken cross-build shows up before the server is
// ported. run_probe.sh runs it under Wine against a loopback knotd and checks every line it prints.
//
//   win64_probe <IPv4 address> <port>      the DNS server to ask for "a.test. A"
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp2/nghttp2.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint16_t kQueryId = 0x5157;

// Builds a 24-byte query: the 12-byte header (our ID, flags 0x01 0x00 setting recursion desired,
// one question, no other records), then the labels as length-prefixed bytes (1 'a', 4 't' 'e' 's'
// 't'), then the root's zero byte, QTYPE 1 (A) and QCLASS 1 (IN).
Bytes QueryForATest() {
  Bytes q = {kQueryId >> 8, kQueryId & 0xff, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"a", "test"}) {
    const std::string text = label;
    q.push_back(static_cast<std::uint8_t>(text.size()));
    q.insert(q.end(), text.begin(), text.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// Big-endian, as DNS fields are: bytes 0x12 0x34 give 0x1234. Throws instead of reading past the
// end, so every caller's bounds check comes from here.
std::uint16_t Read16(const Bytes& m, std::size_t at) {
  if (at + 2 > m.size()) throw std::runtime_error("truncated answer");
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

// Returns the offset just after a name. A byte whose top two bits are set starts a two-byte
// compression pointer, which always ends the name; a zero byte is the root. Other bytes are label
// lengths. For the question at 12: length 1 moves to 14, length 4 to 19, and the zero returns 20.
std::size_t SkipName(const Bytes& m, std::size_t at) {
  while (true) {
    if (at >= m.size()) throw std::runtime_error("truncated name");
    const std::uint8_t len = m[at];
    if ((len & 0xc0) == 0xc0) return at + 2;
    if (len == 0) return at + 1;
    at += 1 + len;
  }
}

// The first A record of the answer section, in dotted form.
std::string FirstAddress(const Bytes& m) {
  // Rejects anything that is not a reply to this query: the ID must match, the QR bit (0x80 of
  // byte 2) must mark a response and the RCODE (low four bits of byte 3) must be zero.
  if (m.size() < 12) throw std::runtime_error("answer shorter than a header");
  if (Read16(m, 0) != kQueryId) throw std::runtime_error("answer with a foreign ID");
  if ((m[2] & 0x80) == 0 || (m[3] & 0x0f) != 0) throw std::runtime_error("not a NOERROR answer");
  // Skips the one question this query asked, plus its four bytes of QTYPE and QCLASS. For our own
  // question that lands at 24.
  std::size_t at = SkipName(m, 12) + 4;
  // Walks ANCOUNT records. After its name, each has type (2), class (2), TTL (4) and RDLENGTH (2),
  // so RDLENGTH sits at +8 and the data at +10.
  for (std::uint16_t left = Read16(m, 6); left > 0; --left) {
    at = SkipName(m, at);
    const std::uint16_t type = Read16(m, at);
    const std::uint16_t rdlength = Read16(m, at + 8);
    at += 10;
    if (at + rdlength > m.size()) throw std::runtime_error("truncated record");
    // Only a type 1 record with four bytes of data counts; others such as a CNAME are skipped by
    // their RDLENGTH.
    if (type == 1 && rdlength == 4) return fmt::format("{}.{}.{}.{}", m[at], m[at + 1], m[at + 2], m[at + 3]);
    at += rdlength;
  }
  throw std::runtime_error("no A record in the answer");
}

asio::awaitable<Bytes> ExchangeUdp(asio::ip::udp::endpoint server, Bytes query) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(executor, asio::ip::udp::v4());
  co_await socket.async_send_to(asio::buffer(query), server, asio::use_awaitable);
  // The receive fills at most 1232 bytes, and the buffer is then cut to the size actually
  // received.
  Bytes reply(1232);
  asio::ip::udp::endpoint from;
  asio::steady_timer timer(executor, 5s);
  // Races the receive against a 5 s timer. The operator returns a variant whose index says which
  // finished first, and it cancels the other.
  auto done = co_await (socket.async_receive_from(asio::buffer(reply), from, asio::use_awaitable) ||
                        timer.async_wait(asio::use_awaitable));
  if (done.index() == 1) throw std::runtime_error("no answer within 5 s");
  reply.resize(std::get<0>(done));
  co_return reply;
}

void ProbeDns(const std::string& address, unsigned short port) {
  asio::io_context io;
  const asio::ip::udp::endpoint server(asio::ip::make_address_v4(address), port);
  std::exception_ptr failure;
  Bytes reply;
  // The completion handler keeps the exception or the reply. io.run() returns once the coroutine
  // has finished, so both are set when it is read below.
  asio::co_spawn(io, ExchangeUdp(server, QueryForATest()), [&](std::exception_ptr e, Bytes r) {
    failure = e;
    reply = std::move(r);
  });
  io.run();
  // A timeout or socket error leaves as an exception, so main reports it like any other failed
  // probe.
  if (failure) std::rethrow_exception(failure);
  fmt::print("dns: a.test. A {} from {}:{} over UDP\n", FirstAddress(reply), address, port);
}

// GnuTLS reports errors as negative codes. Zero and positive values pass, so a count such as the
// number of trusted certificates is not taken for an error.
void Check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

void ProbeSystemTrust(gnutls_certificate_credentials_t credentials) {
  // Loads the system roots into the shared credentials. ProbeNgtcp2 later uses these same
  // credentials, so this must run first.
  const int count = gnutls_certificate_set_x509_system_trust(credentials);
  Check(count, "gnutls_certificate_set_x509_system_trust");
  fmt::print("gnutls {}: {} certificates in the system trust store\n", gnutls_check_version(nullptr), count);
}

void ProbeNghttp2() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session* session = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0 ||
      nghttp2_session_client_new(&session, callbacks, nullptr) != 0)
    throw std::runtime_error("nghttp2 client session");
  // The callbacks are released once the session is created; the session uses none of them here.
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
  std::size_t total = 0;
  const std::uint8_t* data = nullptr;
  // Each call hands out the next pending bytes. The loop stops on 0 (nothing left) or a negative
  // error, so the total covers the client connection preface and the SETTINGS frame.
  for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;) total += static_cast<std::size_t>(n);
  nghttp2_session_del(session);
  fmt::print("nghttp2 {}: client session wrote {} bytes of preface and SETTINGS\n",
             nghttp2_version(0)->version_str, total);
}

void ProbeNghttp3() {
  nghttp3_callbacks callbacks{};
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  nghttp3_conn* conn = nullptr;
  if (nghttp3_conn_client_new(&conn, &callbacks, &settings, nullptr, nullptr) != 0)
    throw std::runtime_error("nghttp3 client connection");
  // Streams 2, 6 and 10 are the first three client-initiated unidirectional QUIC stream IDs: the
  // control stream, then the QPACK encoder and decoder streams.
  const bool bound =
      nghttp3_conn_bind_control_stream(conn, 2) == 0 && nghttp3_conn_bind_qpack_streams(conn, 6, 10) == 0;
  // The connection is deleted before the result is checked, so a failed bind does not leak it.
  nghttp3_conn_del(conn);
  if (!bound) throw std::runtime_error("nghttp3 stream binding");
  fmt::print("nghttp3 {}: client connection with its control and QPACK streams\n",
             nghttp3_version(0)->version_str);
}

// What ngtcp2's GnuTLS helper needs to reach the connection from the TLS session.
struct QuicClient {
  // conn_ref points back at this object. The GnuTLS helper reaches it through the session pointer
  // and then calls get_conn.
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;

  // conn is deleted before the session it uses. Members still null, because setup stopped early by
  // an exception, are skipped.
  ~QuicClient() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (session != nullptr) gnutls_deinit(session);
  }
};

void Random(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// Supplies fresh connection IDs and their stateless-reset tokens. A failed random draw is reported
// as a callback failure, which ends the connection.
int NewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  return 0;
}

// ngtcp2 timestamps are in nanoseconds, and the monotonic clock keeps them from going backwards.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void ProbeNgtcp2(gnutls_certificate_credentials_t credentials) {
  QuicClient client;
  client.conn_ref.user_data = &client;
  client.conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicClient*>(ref->user_data)->conn;
  };

  // The early-data flags are part of the GnuTLS setup QUIC needs. The priority string below allows
  // only TLS 1.3 and drops middlebox compatibility mode, as QUIC requires.
  Check(gnutls_init(&client.session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA),
        "gnutls_init");
  if (ngtcp2_crypto_gnutls_configure_client_session(client.session) != 0)
    throw std::runtime_error("ngtcp2_crypto_gnutls_configure_client_session");
  Check(gnutls_priority_set_direct(client.session, "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3",
                                   nullptr),
        "gnutls_priority_set_direct");
  Check(gnutls_credentials_set(client.session, GNUTLS_CRD_CERTIFICATE, credentials),
        "gnutls_credentials_set");
  const std::string host = "dns.test";
  Check(gnutls_server_name_set(client.session, GNUTLS_NAME_DNS, host.data(), host.size()),
        "gnutls_server_name_set");
  std::array<unsigned char, 3> doq = {'d', 'o', 'q'};
  const gnutls_datum_t alpn{doq.data(), static_cast<unsigned>(doq.size())};
  // ALPN "doq" is mandatory, so a handshake that agreed on no protocol would fail.
  Check(gnutls_alpn_set_protocols(client.session, &alpn, 1, GNUTLS_ALPN_MANDATORY),
        "gnutls_alpn_set_protocols");
  gnutls_session_set_ptr(client.session, &client.conn_ref);

  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.rand = Random;
  callbacks.get_new_connection_id = NewConnectionId;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  // Initial connection IDs may be up to 20 bytes long. The destination one must be at least 8.
  dcid.datalen = 18;
  scid.datalen = 17;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

  // Addresses only: the packet is written to memory and never sent.
  sockaddr_in local{};
  sockaddr_in remote{};
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(40000);
  remote.sin_port = htons(853);
  ngtcp2_path path{};
  path.local = {reinterpret_cast<sockaddr*>(&local), sizeof local};
  path.remote = {reinterpret_cast<sockaddr*>(&remote), sizeof remote};

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 16;
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  params.initial_max_data = 1024 * 1024;

  // user_data is the client, and settings.initial_ts comes from the same clock as the write below.
  if (const int rv = ngtcp2_conn_client_new(&client.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                            &callbacks, &settings, &params, nullptr, &client);
      rv != 0)
    throw std::runtime_error(fmt::format("ngtcp2_conn_client_new: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(client.conn, client.session);

  std::array<std::uint8_t, 1452> packet{};
  // With no stream data, the first write is the client's Initial packet carrying the ClientHello.
  // QUIC pads it to at least 1200 bytes, which fits this buffer.
  const ngtcp2_ssize written =
      ngtcp2_conn_write_pkt(client.conn, nullptr, nullptr, packet.data(), packet.size(), Now());
  if (written < 0)
    throw std::runtime_error(
        fmt::format("ngtcp2_conn_write_pkt: {}", ngtcp2_strerror(static_cast<int>(written))));
  // 0xc0 in the high nibble means the long-header and fixed bits are set with packet type 0, which
  // is Initial in QUIC version 1.
  const bool long_initial = written > 0 && (packet[0] & 0xf0) == 0xc0;
  fmt::print("ngtcp2 {}: client connection wrote a {}-byte {} packet\n", ngtcp2_version(0)->version_str,
             written, long_initial ? "Initial" : "other");
}

void ProbeYamlAndJson() {
  const std::string text = "listen: 127.0.0.1:53\nupstreams:\n  - udp://127.0.0.1\n  - tls://dns.test\n";
  const YAML::Node config = YAML::Load(text);
  // Converts the YAML sequence to strings. A missing or non-sequence node throws, and main reports
  // the exception.
  const auto upstreams = config["upstreams"].as<std::vector<std::string>>();
  fmt::print("yaml-cpp: listen {} with {} upstreams: {}\n", config["listen"].as<std::string>(),
             upstreams.size(), fmt::join(upstreams, ", "));
  const nlohmann::json json = {{"listen", config["listen"].as<std::string>()}, {"upstreams", upstreams}};
  // nlohmann::json keeps object keys sorted, so the printed line is stable: "listen" comes before
  // "upstreams".
  fmt::print("nlohmann-json: {}\n", json.dump());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: win64_probe <IPv4 address> <port>\n");
    return 2;
  }
  // Statically linked GnuTLS has no library constructor to initialise it.
  if (gnutls_global_init() < 0) {
    std::fprintf(stderr, "gnutls_global_init failed\n");
    return 1;
  }
  // One set of credentials is shared by the trust probe and the QUIC probe, and freed after the
  // try block whatever happened.
  gnutls_certificate_credentials_t credentials = nullptr;
  int status = 0;
  try {
    Check(gnutls_certificate_allocate_credentials(&credentials), "gnutls_certificate_allocate_credentials");
    // std::stoi throws on a port that is not a number, and that is reported like a failed probe.
    ProbeDns(argv[1], static_cast<unsigned short>(std::stoi(argv[2])));
    ProbeSystemTrust(credentials);
    ProbeNghttp2();
    ProbeNghttp3();
    ProbeNgtcp2(credentials);
    ProbeYamlAndJson();
    // Printed only when every probe above has succeeded, since the first exception skips the rest.
    fmt::print("probe: ok\n");
  } catch (const std::exception& e) {
    fmt::print(stderr, "probe: {}\n", e.what());
    status = 1;
  }
  if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  gnutls_global_deinit();
  return status;
}
