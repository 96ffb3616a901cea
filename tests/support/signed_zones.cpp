/*
 * Builds the fixture's working folder and writes a zone file for each name in kZones. It then
 * starts knotd and unbound, in that order, because unbound's configuration needs both knotd's port
 * and the DNSKEY data that knotd serves once signing is done. Each start picks a free loopback
 * port, rewrites its config and a cleared log, and tries up to five times; after the fifth failure
 * the log's text goes into the thrown error. A failure in either start stops both daemons and
 * removes the folder before rethrowing, because a destructor does not run for a constructor that
 * throws. Last, the key is split into fields and written as delv's trust anchor.
 */
#include "support/signed_zones.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace ombrix::testing {

namespace {

// Each origin ends in a dot, so appending "zone" gives file names like sec.test.zone; KnotConfig
// and the constructor must build that same name.
const char* const kZones[] = {"sec.test.", "bogus.test."};

// Both zones get the same text apart from the origin; short carries its own TTL of 2, while the
// other records take the $TTL of 300.
std::string ZoneText(const std::string& origin) {
  std::ostringstream z;
  z << "$ORIGIN " << origin << "\n$TTL 300\n"
    << "@ SOA ns." << origin << " hostmaster." << origin << " 1 3600 600 86400 60\n"
    << "@ NS ns." << origin << "\n"
    << "ns A 127.0.0.1\n"
    << "www A 192.0.2.80\n"
    << "short 2 A 192.0.2.81\n"
    << "txt TXT \"signed\"\n";
  return z.str();
}

std::string KnotConfig(const std::string& dir, uint16_t port) {
  std::ostringstream c;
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
    // One combined key per zone keeps the trust anchor a single DNSKEY.
    << "policy:\n"
    << "  - id: csk\n"
    << "    algorithm: ecdsap256sha256\n"
    << "    single-type-signing: on\n"
    << "template:\n"
    << "  - id: default\n"
    << "    storage: \"" << dir << "\"\n"
    << "    zonefile-sync: -1\n"
    << "    journal-content: none\n"
    << "    dnssec-signing: on\n"
    << "    dnssec-policy: csk\n"
    << "zone:\n";
  // The file path repeats the one the constructor writes to, dir_ + "/" + origin + "zone", so
  // knotd loads exactly those files.
  for (const char* z : kZones) c << "  - domain: " << z << "\n    file: \"" << dir << "/" << z << "zone\"\n";
  return c.str();
}

// key is the DNSKEY data returned by AskKey, and it becomes the anchor of both zones.
std::string UnboundConfig(const std::string& dir, uint16_t port, uint16_t knot_port, const std::string& key) {
  std::ostringstream c;
  c << "server:\n"
    << "  verbosity: 0\n"
    << "  username: \"\"\n"
    << "  chroot: \"\"\n"
    << "  directory: \"" << dir << "\"\n"
    << "  pidfile: \"\"\n"
    << "  use-syslog: no\n"
    << "  do-daemonize: no\n"
    << "  num-threads: 1\n"
    << "  do-ip6: no\n"
    << "  interface: 127.0.0.1@" << port << "\n"
    << "  access-control: 127.0.0.0/8 allow\n"
    // The signed zones are on loopback; everything else is answered from an empty root, so
    // nothing is ever looked up elsewhere.
    << "  do-not-query-localhost: no\n"
    << "  root-hints: \"\"\n"
    << "  qname-minimisation: no\n"
    << "  local-zone: \".\" static\n"
    << "  module-config: \"validator iterator\"\n"
    // sec.test. is trusted with its own key; bogus.test. with sec.test.'s, which never signed it.
    << "  trust-anchor: \"sec.test. DNSKEY " << key << "\"\n"
    << "  trust-anchor: \"bogus.test. DNSKEY " << key << "\"\n";
  // Marking these two names transparent lets queries under them pass the static empty root
  // declared above instead of being answered from it.
  for (const char* z : kZones) c << "  local-zone: \"" << z << "\" transparent\n";
  // Each zone is fetched from knotd at knot_port, so StartKnot must have set that port before this
  // configuration is written.
  for (const char* z : kZones)
    c << "stub-zone:\n  name: \"" << z << "\"\n  stub-addr: 127.0.0.1@" << knot_port << "\n";
  c << "remote-control:\n  control-enable: no\n";
  return c.str();
}

// The data of sec.test.'s DNSKEY as kdig prints it, empty until knotd has signed the zone.
std::string AskKey(uint16_t port) {
  std::string out;
  // A nonzero exit from kdig, for example while knotd is still starting, reads as "not ready yet"
  // rather than as an error.
  if (RunProgram({"/usr/bin/kdig", "@127.0.0.1", "-p", std::to_string(port), "+retry=0", "+timeout=1",
                  "+short", "sec.test.", "DNSKEY"},
                 &out) != 0) {
    return {};
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // Trailing newlines and spaces are trimmed. The answer counts only when it is a single line
  // starting with the prefix SecKey documents, so an unsigned zone or a reply with several keys
  // still gives an empty string.
  return out.rfind("257 3 13 ", 0) == 0 && out.find('\n') == std::string::npos ? out : std::string{};
}

}  // namespace

SignedZones::SignedZones() {
  dir_ = MakeTempDir("ombrix-signed");
  std::filesystem::create_directories(dir_ + "/db");
  for (const char* z : kZones) WriteFile(dir_ + "/" + z + "zone", ZoneText(z));
  try {
    StartKnot();
    StartUnbound();
  } catch (...) {
    unbound_.Stop();
    knot_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
  // sec_key_ is read as its first four whitespace-separated fields, which the static-key line
  // below takes in the same order, with the key quoted.
  std::istringstream key(sec_key_);
  std::string flags, proto, alg, pub;
  key >> flags >> proto >> alg >> pub;
  WriteFile(DelvAnchorFile(), "trust-anchors { \"sec.test.\" static-key " + flags + " " + proto + " " + alg +
                                  " \"" + pub + "\"; };\n");
}

void SignedZones::StartKnot() {
  const std::string log = dir_ + "/knotd.log";
  // Each attempt takes a fresh port, so a port grabbed by another process between FreeLoopbackPort
  // and knotd's bind only costs one attempt.
  for (int attempt = 0; attempt < 5; ++attempt) {
    knot_port_ = FreeLoopbackPort();
    const std::string conf = dir_ + "/knot.conf";
    WriteFile(conf, KnotConfig(dir_, knot_port_));
    WriteFile(log, "");
    // A failed start goes straight to the next attempt with a new port.
    if (!knot_.Start({"/usr/sbin/knotd", "-c", conf}, log)) continue;
    // Ready once the zone is signed: its key is served.
    if (knot_.WaitReady([this] { return !(sec_key_ = AskKey(knot_port_)).empty(); })) return;
  }
  // Reached only after five failed attempts; the log holds the output of the last one.
  throw std::runtime_error("knotd did not start: " + ReadFile(log));
}

void SignedZones::StartUnbound() {
  const std::string log = dir_ + "/unbound.log";
  for (int attempt = 0; attempt < 5; ++attempt) {
    unbound_port_ = FreeLoopbackPort();
    const std::string conf = dir_ + "/unbound.conf";
    // sec_key_ was filled by StartKnot's readiness check, so this must run after StartKnot has
    // returned.
    WriteFile(conf, UnboundConfig(dir_, unbound_port_, knot_port_, sec_key_));
    WriteFile(log, "");
    // -d keeps unbound in the foreground, which the configuration's do-daemonize: no also asks
    // for.
    if (!unbound_.Start({"/usr/sbin/unbound", "-d", "-c", conf}, log)) continue;
    if (unbound_.WaitReady(
            [this] { return AnswersUdp(unbound_port_, std::chrono::milliseconds(100), true); }))
      return;
  }
  throw std::runtime_error("unbound did not start: " + ReadFile(log));
}

// Stops the daemons in the reverse order of starting; remove_all with an error code reports
// failure through ec instead of throwing from a destructor.
SignedZones::~SignedZones() {
  unbound_.Stop();
  knot_.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace ombrix::testing
