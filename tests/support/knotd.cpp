/*
 * Builds the zone file and knotd configuration as text, writes them into a fresh temporary
 * directory and runs knotd from there through daemon_. The constructor writes the zone once, then
 * calls StartOnce up to five times, each with a new port and config; StartOnce reports success
 * only when knotd answers over UDP. The destructor stops knotd before removing the directory.
 */
#include "support/knotd.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/base64.h"

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;

// Appends v as two big-endian bytes, dropping higher bits: 0x0020 gives 0x00 then 0x20.
void Put16(std::string& s, size_t v) {
  s += char((v >> 8) & 0xff);
  s += char(v & 0xff);
}

// One EchConfig of version 0xfe0d with public_name "public.test", wrapped in an ECHConfigList.
std::string EchConfigList() {
  std::string contents;
  contents += char(7);      // config_id
  Put16(contents, 0x0020);  // KEM: X25519
  Put16(contents, 32);      // public key
  contents += std::string(32, '\x42');
  Put16(contents, 4);       // one cipher suite
  Put16(contents, 0x0001);  // HKDF-SHA256
  Put16(contents, 0x0001);  // AES-128-GCM
  contents += char(0);      // maximum_name_length
  const std::string pn = "public.test";
  contents += char(pn.size());
  contents += pn;
  Put16(contents, 0);  // no extensions
  std::string config;
  Put16(config, 0xfe0d);
  // Each level is prefixed with its length, so contents is finished before config and config
  // before list.
  Put16(config, contents.size());
  config += contents;
  std::string list;
  Put16(list, config.size());
  list += config;
  return list;
}

std::string ZoneText() {
  std::ostringstream z;
  z << "$ORIGIN test.\n$TTL 3600\n"
    << "@ SOA ns.test. hostmaster.test. 1 3600 600 86400 60\n"
    << "@ NS ns.test.\n"
    << "ns A 127.0.0.1\n"
    << "a 3600 A 192.0.2.1\n"
    << "a 3600 AAAA 2001:db8::1\n"
    << "short 1 A 192.0.2.2\n"
    << "short 1 AAAA 2001:db8::2\n"
    << "zero 0 A 192.0.2.3\n"
    << "cname CNAME cname2.test.\n"
    << "cname2 CNAME a.test.\n"
    << "mx MX 10 mail.test.\n"
    << "mail A 192.0.2.25\n"
    << "txt TXT \"hello world\"\n"
    << "_sip._udp SRV 10 5 5060 sip.test.\n"
    << "sip A 192.0.2.50\n"
    << "https HTTPS 1 . alpn=h2,h3 ipv4hint=192.0.2.1 ipv6hint=2001:db8::1\n"
    << "ech HTTPS 1 . alpn=h2 ech=" << Base64Encode(EchConfigList()) << "\n";
  for (int i = 1; i <= Knotd::kBigCount; ++i) z << "big A 10.0.0." << i << "\n";
  // Each value is 38 copies of one letter plus a digit, e.g. i = 27 gives 38 'b's and 7; letter i
  // % 26 with digit i % 10 differs for every i below 30, so no two records are equal.
  for (int i = 0; i < 30; ++i)
    z << "bigtxt TXT \"" << std::string(38, char('a' + i % 26)) << i % 10 << "\"\n";
  return z.str();
}

std::string ConfigText(const std::string& dir, uint16_t port) {
  std::ostringstream c;
  // Every path is inside dir, so removing the directory takes all knotd wrote.
  c << "server:\n"
    << "    rundir: \"" << dir << "\"\n"
    << "    listen: 127.0.0.1@" << port << "\n"
    << "    udp-workers: 1\n"
    << "    tcp-workers: 1\n"
    << "    background-workers: 1\n"
    << "control:\n"
    << "    listen: \"" << dir << "/knot.sock\"\n"
    << "database:\n"
    << "    storage: \"" << dir << "/db\"\n"
    << "log:\n"
    << "  - target: stderr\n"
    << "    any: warning\n"
    << "template:\n"
    << "  - id: default\n"
    << "    storage: \"" << dir << "\"\n"
    << "    zonefile-sync: -1\n"
    << "    journal-content: none\n"
    << "zone:\n"
    << "  - domain: test.\n"
    << "    file: \"" << dir << "/test.zone\"\n";
  return c.str();
}

}  // namespace

Knotd::Knotd(const std::string& extra_records) {
  char tmpl[] = "/tmp/ombrix-knotd-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  fs::create_directories(dir_ + "/db");
  // The final newline ends the last appended line.
  std::ofstream(dir_ + "/test.zone") << ZoneText() << extra_records << "\n";
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (StartOnce()) return;
  }
  std::error_code ec;
  // The directory is removed before throwing since no destructor runs for a throwing constructor.
  fs::remove_all(dir_, ec);
  throw std::runtime_error("knotd did not start: " + last_output_);
}

bool Knotd::StartOnce() {
  port_ = FreeLoopbackPort();
  const std::string conf = dir_ + "/knot.conf";
  WriteFile(conf, ConfigText(dir_, port_));
  const std::string log = dir_ + "/knotd.log";
  // Emptied on each try, so last_output_ holds only the last attempt's output.
  WriteFile(log, "");
  if (!daemon_.Start({"/usr/sbin/knotd", "-c", conf}, log)) {
    last_output_ = "cannot start /usr/sbin/knotd";
    return false;
  }
  // A quit is most likely over a taken port: the caller tries another.
  if (daemon_.WaitReady([this] { return AnswersUdp(port_, std::chrono::milliseconds(100)); })) return true;
  last_output_ = ReadFile(log);
  return false;
}

void Knotd::Stop() {
  daemon_.Stop();
}

Knotd::~Knotd() {
  // Stopped first so knotd no longer uses the directory being removed.
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace ombrix::testing
