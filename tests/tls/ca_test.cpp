// The trust store and the TLS settings, checked by real GnuTLS handshakes between a client session
// made by NewClientSession and a server session, both in memory, with certificates from the test CA.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "support/daemon.h"
#include "support/test_ca.h"
#include "tls/cert_pool.h"
#include "tls/tls_config.h"

namespace ombrix::tls {
namespace {

using testing::CertFiles;
using testing::TestCa;

// One direction of the in-memory wire.
struct Pipe {
  // Bytes written by one side and not yet read by the other.
  std::string bytes;
};

// The two ends swap in and out, so one end's out is the other's in.
struct Endpoint {
  Pipe* in;
  Pipe* out;
  gnutls_session_t session;
};

// Never blocks or fails: every byte is taken at once.
ssize_t Push(gnutls_transport_ptr_t p, const void* data, size_t n) {
  auto* e = static_cast<Endpoint*>(p);
  e->out->bytes.append(static_cast<const char*>(data), n);
  return static_cast<ssize_t>(n);
}

ssize_t Pull(gnutls_transport_ptr_t p, void* data, size_t n) {
  auto* e = static_cast<Endpoint*>(p);
  // An empty pipe gives EAGAIN, so the nonblocking handshake returns GNUTLS_E_AGAIN and the loop
  // in Handshake lets the other side run.
  if (e->in->bytes.empty()) {
    gnutls_transport_set_errno(e->session, EAGAIN);
    return -1;
  }
  n = std::min(n, e->in->bytes.size());
  std::memcpy(data, e->in->bytes.data(), n);
  e->in->bytes.erase(0, n);
  return static_cast<ssize_t>(n);
}

// A GnuTLS server with one certificate; it records the SNI name it was sent.
class Server {
 public:
  explicit Server(const CertFiles& files, std::vector<std::string> alpn = {}) : alpn_(std::move(alpn)) {
    gnutls_certificate_allocate_credentials(&cred_);
    EXPECT_GE(gnutls_certificate_set_x509_key_file(cred_, files.cert.c_str(), files.key.c_str(),
                                                   GNUTLS_X509_FMT_PEM),
              0);
    gnutls_session_ticket_key_generate(&ticket_key_);
  }
  ~Server() {
    gnutls_free(ticket_key_.data);
    gnutls_certificate_free_credentials(cred_);
  }
  // GNUTLS_NONBLOCK matches Pull's EAGAIN; each call makes a fresh session that the returned
  // Session holds.
  Session NewSession() {
    gnutls_session_t s = nullptr;
    gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NONBLOCK);
    gnutls_set_default_priority(s);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_session_ticket_enable_server(s, &ticket_key_);
    std::vector<gnutls_datum_t> protos;
    for (auto& p : alpn_) protos.push_back({reinterpret_cast<unsigned char*>(p.data()), unsigned(p.size())});
    if (!protos.empty())
      gnutls_alpn_set_protocols(s, protos.data(), unsigned(protos.size()), GNUTLS_ALPN_SERVER_PRECEDENCE);
    return Session(s);
  }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_datum_t ticket_key_{};
  std::vector<std::string> alpn_;
};

struct Outcome {
  Error client_err;  // the handshake error on the client's side
  std::string sni;   // what the server received
  std::string alpn;  // what the client negotiated
  bool resumed = false;
};

// An empty key is passed through unchanged, as in the tests that never resume.
SessionOptions ResumeUnder(const std::string& key) {
  SessionOptions o;
  o.resume_key = key;
  return o;
}

// Runs the handshake of `client` against a new session of `server`, then one application record
// from the server so that a TLS 1.3 ticket reaches the client, and saves the session under `key`.
Outcome Handshake(Server& server, const TlsConfig& cfg, const std::string& key = {}) {
  Outcome out;
  auto client = NewClientSession(cfg, ResumeUnder(key));
  EXPECT_TRUE(client.ok()) << client.error().Text();
  if (!client.ok()) return out;
  Session srv = server.NewSession();
  Pipe c2s, s2c;
  Endpoint ce{&s2c, &c2s, client->Get()}, se{&c2s, &s2c, srv.Get()};
  // Each session gets its own Endpoint as the transport pointer, which Push and Pull cast back.
  for (auto* e : {&ce, &se}) {
    gnutls_transport_set_ptr(e->session, e);
    gnutls_transport_set_push_function(e->session, Push);
    gnutls_transport_set_pull_function(e->session, Pull);
  }
  int crc = GNUTLS_E_AGAIN, src = GNUTLS_E_AGAIN;
  // Each round runs the client, then the server, each only while it still waits. Fifty rounds
  // bound a handshake that never ends, and a fatal client error stops the loop at once.
  for (int round = 0; round < 50 && (crc == GNUTLS_E_AGAIN || src == GNUTLS_E_AGAIN); ++round) {
    if (crc == GNUTLS_E_AGAIN) crc = gnutls_handshake(client->Get());
    if (src == GNUTLS_E_AGAIN) src = gnutls_handshake(srv.Get());
    if (crc < 0 && crc != GNUTLS_E_AGAIN) break;
  }
  char name[256];
  size_t len = sizeof name;
  unsigned type = 0;
  // SNI is read before the error check, so failed handshakes still report what the client sent.
  if (gnutls_server_name_get(srv.Get(), name, &len, &type, 0) == 0) out.sni.assign(name, len);
  if (crc < 0) {
    // HandshakeError turns the GnuTLS code into the Error the table checks by its text prefix.
    out.client_err = HandshakeError(client->Get(), crc);
    return out;
  }
  EXPECT_EQ(src, 0) << gnutls_strerror(src);
  out.alpn = NegotiatedProtocol(client->Get());
  out.resumed = gnutls_session_is_resumed(client->Get()) != 0;
  // TLS 1.3 tickets arrive after the handshake, so the client must read a record before saving, or
  // nothing would be there to resume.
  EXPECT_GT(gnutls_record_send(srv.Get(), "x", 1), 0);
  char buf[16];
  int n = GNUTLS_E_AGAIN;
  // Up to four reads, since the first ones may consume only ticket messages and return AGAIN.
  for (int i = 0; i < 4 && n == GNUTLS_E_AGAIN; ++i)
    n = static_cast<int>(gnutls_record_recv(client->Get(), buf, sizeof buf));
  EXPECT_EQ(n, 1);
  SaveSession(client->Get(), cfg, key);
  return out;
}

// An empty dir means no folder list is given.
CertPoolSource Src(std::string file, std::string dir = {}, bool disable = false) {
  CertPoolSource s;
  s.cert_file = std::move(file);
  s.cert_dir = std::move(dir);
  s.disable_system_ca = disable;
  return s;
}

std::shared_ptr<const CertPool> TestPool() {
  return NewCertPool(Src(TestCa::Get().CaFile()));
}

TlsConfig Config(std::string server_name, std::string verify_name = {}, bool skip = false) {
  TlsConfig cfg;
  cfg.server_name = std::move(server_name);
  cfg.verify_name = std::move(verify_name);
  cfg.insecure_skip_verify = skip;
  cfg.root_cas = TestPool();
  return cfg;
}

TEST(ParseBoolEnv, SpellingsOfTrue) {
  // Only these six spellings are true; other capitalisations like tRUE, padding, and words such as
  // yes or on are false.
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBoolEnv(yes)) << yes;
  for (const char* no : {"", "0", "f", "F", "FALSE", "false", "False", "yes", "on", "tRUE", " 1", "2"})
    EXPECT_FALSE(ParseBoolEnv(no)) << no;
}

TEST(CertPool, Sources) {
  const std::string ca = TestCa::Get().CaFile();
  EXPECT_EQ(NewCertPool(Src(ca))->Size(), 1u);
  // The system's own store holds the distribution's roots; disabling it leaves the store empty
  // even when the variables name a store.
  EXPECT_GT(NewCertPool(Src(""))->Size(), 10u);
  EXPECT_EQ(NewCertPool(Src("", "", true))->Size(), 0u);
  EXPECT_EQ(NewCertPool(Src(ca, "", true))->Size(), 0u);
  // A folder of PEM files, and a list of folders; the system store is not read then.
  const std::string dir = testing::MakeTempDir("ombrix-cadir");
  testing::WriteFile(dir + "/one.pem", testing::ReadFile(ca));
  // The missing folder in the colon-separated list does not stop the readable one from being
  // loaded.
  EXPECT_EQ(NewCertPool(Src("", "/nonexistent:" + dir))->Size(), 1u);
  // A file and a folder add up: the same CA certificate read from both counts twice.
  EXPECT_EQ(NewCertPool(Src(ca, dir))->Size(), 2u);
  // What cannot be read gives an empty store, not the system's.
  EXPECT_EQ(NewCertPool(Src(dir + "/missing.pem"))->Size(), 0u);
  std::filesystem::remove_all(dir);
}

TEST(CertPool, EnvironmentIsReadAsNamed) {
  // Called first so that SSL_CERT_FILE already names the CA file, which cert_file is expected to
  // equal.
  TestCa::Get();
  ::setenv("DISABLE_SYSTEM_CA", "True", 1);
  ::setenv("SSL_CERT_DIR", "/etc/ssl/certs", 1);
  auto src = CertPoolSourceFromEnvironment();
  EXPECT_TRUE(src.disable_system_ca);
  EXPECT_EQ(src.cert_file, TestCa::Get().CaFile());
  EXPECT_EQ(src.cert_dir, "/etc/ssl/certs");
  ::setenv("DISABLE_SYSTEM_CA", "yes", 1);
  EXPECT_FALSE(CertPoolSourceFromEnvironment().disable_system_ca);
  ::unsetenv("DISABLE_SYSTEM_CA");
  ::unsetenv("SSL_CERT_DIR");
}

TEST(GetTlsConfig, CompletesTheCallersConfigWithTheProcessStore) {
  TestCa::Get();
  auto base = std::make_shared<TlsConfig>();
  base->server_name = "dns.test";
  base->next_protos = {"h2"};
  auto cfg = GetTlsConfig({base, "other.test"});
  ASSERT_TRUE(cfg.ok());
  // The base comes back as the same object, filled in rather than copied.
  EXPECT_EQ(cfg->get(), base.get());
  EXPECT_EQ((*cfg)->root_cas, GetCertPool());
  // GetCertPool returns the same pool on each call.
  EXPECT_EQ(GetCertPool(), GetCertPool());
  EXPECT_EQ((*cfg)->verify_name, "other.test");
  EXPECT_EQ((*cfg)->server_name, "dns.test");
  EXPECT_EQ((*cfg)->next_protos, std::vector<std::string>{"h2"});
  // No base: a new configuration.
  auto fresh = GetTlsConfig({});
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->get(), nullptr);
  EXPECT_TRUE((*fresh)->verify_name.empty());
}

// What the certificate check decides, for a server certificate that names dns.test, localhost and
// 127.0.0.1 (issued by the CA) and one that names only other.test.
TEST(Verification, Table) {
  auto& ca = TestCa::Get();
  Server good(ca.Localhost());
  Server other(ca.Issue({"other.test"}));
  Server self(ca.SelfSigned({"dns.test"}));
  // ok is whether the client's handshake succeeds. The rows with a name-cert-verify and skip show
  // that skip does not turn off that name check.
  struct Case {
    const char* what;
    Server* server;
    TlsConfig cfg;
    bool ok;
  } cases[] = {
      {"name in certificate", &good, Config("dns.test"), true},
      {"IP address in certificate", &good, Config("127.0.0.1"), true},
      {"name not in certificate", &other, Config("dns.test"), false},
      {"IP not in certificate", &other, Config("127.0.0.1"), false},
      {"self-signed", &self, Config("dns.test"), false},
      {"self-signed, skip", &self, Config("dns.test", "", true), true},
      {"wrong name, skip", &other, Config("dns.test", "", true), true},
      {"name-cert-verify matches while the IP does not", &other, Config("127.0.0.1", "other.test"), true},
      {"name-cert-verify matches while the name does not", &other, Config("dns.test", "other.test"), true},
      {"name-cert-verify does not match", &good, Config("dns.test", "other.test"), false},
      {"name-cert-verify does not match, skip", &good, Config("dns.test", "other.test", true), false},
      {"name-cert-verify on a self-signed certificate, skip", &self, Config("x.test", "dns.test", true),
       false},
  };
  // Each case gets a new client session and a new server session, with no resume key.
  for (auto& c : cases) {
    auto out = Handshake(*c.server, c.cfg);
    EXPECT_EQ(out.client_err.ok(), c.ok) << c.what << ": " << out.client_err.Text();
    if (!c.ok) {
      EXPECT_TRUE(out.client_err.Text().starts_with("tls: failed to verify certificate: "))
          << c.what << ": " << out.client_err.Text();
    }
  }
}

TEST(Verification, SniStaysTheServerNameAndIsNeverAnAddress) {
  auto& ca = TestCa::Get();
  Server other(ca.Issue({"other.test"}));
  // The verify name changes only what is checked; the SNI sent stays the server name.
  EXPECT_EQ(Handshake(other, Config("upstream.test", "other.test")).sni, "upstream.test");
  // An IP address as server name sends no SNI at all.
  EXPECT_EQ(Handshake(other, Config("127.0.0.1", "other.test")).sni, "");
}

TEST(Verification, EmptyStoreFailsEveryVerifiedHandshake) {
  Server good(TestCa::Get().Localhost());
  TlsConfig cfg = Config("dns.test");
  cfg.root_cas = NewCertPool(Src("", "", true));
  EXPECT_FALSE(Handshake(good, cfg).client_err.ok());
  // Skipping verification lets the empty store pass, but setting verify_name brings the check
  // back, so the next handshake fails again.
  cfg.insecure_skip_verify = true;
  EXPECT_TRUE(Handshake(good, cfg).client_err.ok());
  cfg.verify_name = "dns.test";
  EXPECT_FALSE(Handshake(good, cfg).client_err.ok());
}

TEST(Session, AlpnAndResumption) {
  Server srv(TestCa::Get().Localhost(), {"h2", "http/1.1"});
  TlsConfig cfg = Config("dns.test");
  cfg.next_protos = {"http/1.1", "h2"};
  // A shared cache is what lets the second handshake find the first one's session.
  cfg.session_cache = std::make_shared<SessionCache>();
  auto first = Handshake(srv, cfg, "dns.test:443");
  ASSERT_TRUE(first.client_err.ok()) << first.client_err.Text();
  EXPECT_EQ(first.alpn, "h2");  // the server's preference decides
  EXPECT_FALSE(first.resumed);
  EXPECT_FALSE(cfg.session_cache->Get("dns.test:443").empty());
  // Same key and same cache: the ticket saved by the first handshake makes this one resume.
  auto second = Handshake(srv, cfg, "dns.test:443");
  ASSERT_TRUE(second.client_err.ok()) << second.client_err.Text();
  EXPECT_TRUE(second.resumed);
  // Another key has nothing saved; no ALPN offered means none negotiated.
  cfg.next_protos.clear();
  auto third = Handshake(srv, cfg, "other:443");
  EXPECT_FALSE(third.resumed);
  EXPECT_EQ(third.alpn, "");
}

TEST(SessionCache, KeepsTheMostRecentEntries) {
  // Capacity two: putting a again makes it the most recent, so adding c evicts b.
  SessionCache cache(2);
  cache.Put("a", "1");
  cache.Put("b", "2");
  cache.Put("a", "3");
  cache.Put("c", "4");
  EXPECT_EQ(cache.Get("a"), "3");
  EXPECT_EQ(cache.Get("b"), "");
  EXPECT_EQ(cache.Get("c"), "4");
}

}  // namespace
}  // namespace ombrix::tls
