#include "support/knotd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

std::string Base64(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

void Put16(std::string& s, size_t v) {
  s += char((v >> 8) & 0xff);
  s += char(v & 0xff);
}

// One ECHConfig of version 0xfe0d with public_name "public.test", wrapped in an ECHConfigList.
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
    << "ech HTTPS 1 . alpn=h2 ech=" << Base64(EchConfigList()) << "\n";
  for (int i = 1; i <= Knotd::kBigCount; ++i) z << "big A 10.0.0." << i << "\n";
  for (int i = 0; i < 30; ++i)
    z << "bigtxt TXT \"" << std::string(38, char('a' + i % 26)) << i % 10 << "\"\n";
  return z.str();
}

std::string ConfigText(const std::string& dir, uint16_t port) {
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

// A query for "a.test. A" in wire form.
std::string ProbeQuery(uint16_t id) {
  std::string q;
  Put16(q, id);
  Put16(q, 0x0100);  // RD
  Put16(q, 1);
  Put16(q, 0);
  Put16(q, 0);
  Put16(q, 0);
  q += std::string(
      "\x01"
      "a"
      "\x04"
      "test"
      "\x00",
      8);
  Put16(q, 1);
  Put16(q, 1);
  return q;
}

// Whether a server on the port answers a real query over UDP within `wait`.
bool Answers(uint16_t port, std::chrono::milliseconds wait) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  if (fd.Get() < 0) return false;
  auto sa = Loopback(port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
  const std::string q = ProbeQuery(0x4b4e);
  if (::send(fd.Get(), q.data(), q.size(), 0) < 0) return false;
  pollfd p{fd.Get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buf[1500];
  ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
  // Same ID, QR set, rcode NOERROR (the zone is loaded).
  return n >= 12 && uint8_t(buf[0]) == 0x4b && uint8_t(buf[1]) == 0x4e && (uint8_t(buf[2]) & 0x80) &&
         (uint8_t(buf[3]) & 0x0f) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// Ports are drawn below the kernel's ephemeral range: tests running in parallel open many client
// connections, and an ephemeral port handed out to one of them between our probe and the server's
// bind would make the server fail to listen.
uint16_t FreeLoopbackPort() {
  static thread_local std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<uint16_t>(pick(rng));
    Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
    auto sa = Loopback(port);
    if (::bind(udp.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) continue;
    Fd tcp(::socket(AF_INET, SOCK_STREAM, 0));
    auto ta = Loopback(port);
    if (::bind(tcp.Get(), reinterpret_cast<sockaddr*>(&ta), sizeof ta) == 0) return port;
  }
  throw std::runtime_error("no free loopback port");
}

Knotd::Knotd(const std::string& extra_records) {
  char tmpl[] = "/tmp/ombrix-knotd-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  fs::create_directories(dir_ + "/db");
  std::ofstream(dir_ + "/test.zone") << ZoneText() << extra_records << "\n";
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (StartOnce()) return;
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
  throw std::runtime_error("knotd did not start: " + last_output_);
}

bool Knotd::StartOnce() {
  port_ = FreeLoopbackPort();
  const std::string conf = dir_ + "/knot.conf";
  std::ofstream(conf, std::ios::trunc) << ConfigText(dir_, port_);
  const std::string log = dir_ + "/knotd.log";

  std::string prog = "/usr/sbin/knotd";
  std::string c_flag = "-c";
  std::vector<char*> argv{prog.data(), c_flag.data(), const_cast<char*>(conf.c_str()), nullptr};
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    last_output_ = "open " + log + ": " + std::strerror(errno);
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on. A test program that dies (a sanitizer abort, a
    // crash) takes its knotd with it instead of leaving it running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execve(prog.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::close(log_fd);
  if (pid < 0) {
    last_output_ = std::string("fork: ") + std::strerror(fork_errno);
    return false;
  }
  pid_ = pid;

  const auto give_up = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < give_up) {
    if (Answers(port_, std::chrono::milliseconds(100))) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it quit, most likely over a taken port
      pid_ = -1;
      last_output_ = ReadFile(log);
      return false;
    }
  }
  last_output_ = ReadFile(log);
  Stop();
  return false;
}

void Knotd::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > give_up) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::poll(nullptr, 0, 10);  // a child's exit cannot be awaited with a timeout otherwise
  }
  pid_ = -1;
}

Knotd::~Knotd() {
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace ombrix::testing
