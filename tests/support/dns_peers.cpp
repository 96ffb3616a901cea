/*
 * Runs unbound, dnsdist and kresd as test upstreams: each constructor hands DnsPeer::Start a
 * function that writes a configuration into the peer's temporary folder for the ports just chosen
 * and returns the command line. Start picks three distinct free ports, launches the server through
 * daemon_ with its output in a log, and retries on fresh ports until the server answers on all
 * three. The destructor stops the server, then removes its folder.
 */
#include "support/dns_peers.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace ombrix::testing {

namespace {

std::string HostPort(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// knotd-style "ip@port" as unbound and kresd write it.
std::string AtPort(const std::string& hostport) {
  const size_t colon = hostport.rfind(':');
  return hostport.substr(0, colon) + "@" + hostport.substr(colon + 1);
}

}  // namespace

DnsPeer::DnsPeer(std::string name, CertFiles cert) : name_(std::move(name)), cert_(std::move(cert)) {
  // An empty certificate path means the test CA's localhost certificate.
  if (cert_.cert.empty()) cert_ = TestCa::Get().Localhost();
  dir_ = MakeTempDir("ombrix-" + name_);
}

DnsPeer::~DnsPeer() {
  // Stopped before its folder goes, since configuration, log and cache live there; the error_code
  // overload keeps a failed removal from throwing in a destructor.
  daemon_.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void DnsPeer::Start(const std::function<std::vector<std::string>()>& configure) {
  const std::string log = dir_ + "/" + name_ + ".log";
  for (int attempt = 0; attempt < 5; ++attempt) {
    dns_port_ = FreeLoopbackPort();
    do {
      tls_port_ = FreeLoopbackPort();
    } while (tls_port_ == dns_port_);
    do {
      https_port_ = FreeLoopbackPort();
    } while (https_port_ == dns_port_ || https_port_ == tls_port_);
    // Emptied each attempt, so a final failure reports only the last attempt's output.
    WriteFile(log, "");
    // configure runs again each attempt because the configuration embeds the ports just chosen.
    if (!daemon_.Start(configure(), log)) continue;
    // A quit is most likely over a port taken meanwhile: the next attempt takes others.
    if (daemon_.WaitReady([this] {
          // Any rcode will do: the probe only shows the server listens, whatever it answers for
          // a.test.
          return AnswersUdp(dns_port_, std::chrono::milliseconds(100), true) && AcceptsTcp(tls_port_) &&
                 AcceptsTcp(https_port_);
        })) {
      return;
    }
  }
  // Five failed attempts end in an exception carrying the last log.
  throw std::runtime_error(name_ + " did not start: " + ReadFile(log));
}

// The base is built first, so it takes opts.cert before opts is moved into opts_.
Unbound::Unbound(Options opts) : DnsPeer("unbound", opts.cert), opts_(std::move(opts)) {
  Start([this] {
    std::ostringstream c;
    // All three ports are listed as interfaces; tls-port and https-port then pick which of them
    // speak DoT and DoH.
    c << "server:\n"
      << "  verbosity: 0\n"
      << "  username: \"\"\n"
      << "  chroot: \"\"\n"
      << "  directory: \"" << dir_ << "\"\n"
      << "  pidfile: \"\"\n"
      << "  use-syslog: no\n"
      << "  do-daemonize: no\n"
      << "  num-threads: " << opts_.threads << "\n"
      << "  do-ip6: no\n"
      << "  interface: 127.0.0.1@" << dns_port_ << "\n"
      << "  interface: 127.0.0.1@" << tls_port_ << "\n"
      << "  interface: 127.0.0.1@" << https_port_ << "\n"
      << "  tls-port: " << tls_port_ << "\n"
      << "  https-port: " << https_port_ << "\n"
      << "  http-endpoint: \"/dns-query\"\n"
      << "  tls-service-key: \"" << cert_.key << "\"\n"
      << "  tls-service-pem: \"" << cert_.cert << "\"\n"
      << "  tcp-idle-timeout: " << opts_.tcp_idle_timeout_ms << "\n"
      << "  incoming-num-tcp: 256\n"
      << "  access-control: 127.0.0.0/8 allow\n"
      // Answers come from local data only: nothing is ever looked up elsewhere.
      << "  module-config: \"iterator\"\n"
      << "  root-hints: \"\"\n"
      << "  local-zone: \".\" static\n"
      << "  local-data: \"a.test. 3600 IN A 192.0.2.1\"\n";
    for (const auto& d : opts_.local_data) c << "  local-data: \"" << d << "\"\n";
    c << "remote-control:\n  control-enable: no\n";
    const std::string conf = dir_ + "/unbound.conf";
    WriteFile(conf, c.str());
    return std::vector<std::string>{"/usr/sbin/unbound", "-d", "-c", conf};
  });
}

Dnsdist::Dnsdist(const std::string& backend, Options opts) : DnsPeer("dnsdist", opts.cert) {
  // backend and opts are captured by reference; Start calls the lambda only within this
  // constructor, while both still exist.
  Start([&] {
    std::ostringstream c;
    c << "setSecurityPollSuffix(\"\")\n"
      << "newServer({address=\"" << backend << "\"})\n"
      << "setLocal(\"" << HostPort(dns_port_) << "\")\n"
      << "setTCPRecvTimeout(" << opts.tcp_recv_timeout_s << ")\n"
      << "addTLSLocal(\"" << HostPort(tls_port_) << "\", \"" << cert_.cert << "\", \"" << cert_.key << "\")\n"
      << "addDOHLocal(\"" << HostPort(https_port_) << "\", \"" << cert_.cert << "\", \"" << cert_.key
      << "\", \"/dns-query\")\n";
    const std::string conf = dir_ + "/dnsdist.conf";
    WriteFile(conf, c.str());
    return std::vector<std::string>{"/usr/bin/dnsdist", "--supervised", "--disable-syslog", "-C", conf};
  });
}

Kresd::Kresd(const std::string& backend, CertFiles cert) : DnsPeer("kresd", std::move(cert)) {
  Start([&] {
    std::ostringstream c;
    // Nothing may leave the machine: no root priming, no trust-anchor upkeep or signalling, no
    // time checks against the root; every query goes to the backend.
    c << "modules.unload('priming')\n"
      << "modules.unload('detect_time_skew')\n"
      << "modules.unload('detect_time_jump')\n"
      << "modules.unload('ta_signal_query')\n"
      << "modules.unload('ta_sentinel')\n"
      << "trust_anchors.remove('.')\n"
      << "net.ipv6 = false\n"
      << "net.listen('127.0.0.1', " << dns_port_ << ", { kind = 'dns' })\n"
      << "net.listen('127.0.0.1', " << tls_port_ << ", { kind = 'tls' })\n"
      << "net.listen('127.0.0.1', " << https_port_ << ", { kind = 'doh2' })\n"
      << "net.tls('" << cert_.cert << "', '" << cert_.key << "')\n"
      << "cache.open(10*MB, 'lmdb://" << dir_ << "/cache')\n"
      << "policy.add(policy.all(policy.STUB('" << AtPort(backend) << "')))\n";
    const std::string conf = dir_ + "/kresd.conf";
    WriteFile(conf, c.str());
    return std::vector<std::string>{"/usr/sbin/kresd", "-n", "-c", conf, dir_};
  });
}

}  // namespace ombrix::testing
