#include "support/daemon.h"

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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace ombrix::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Closes its descriptor at scope end, including on the early continue and return paths below; not
// copyable, so nothing is closed twice.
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

// Appends the low 16 bits big-endian: 0x0100 gives the bytes 0x01 then 0x00.
void Put16(std::string& s, size_t v) {
  s += static_cast<char>((v >> 8) & 0xff);
  s += static_cast<char>(v & 0xff);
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
  // The length 8 is given because the name ends in a zero byte a plain C string would cut off:
  // 1+1+1+4+1 bytes.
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

}  // namespace

pid_t Spawn(const std::vector<std::string>& args, int out_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on. A test program that dies (a sanitizer abort, a
    // crash) takes its children with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before prctl, the death signal would never come, so the child quits.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  return pid;
}

bool Daemon::Start(const std::vector<std::string>& argv, const std::string& log_path) {
  Stop();
  // O_CLOEXEC keeps this descriptor out of the program; its dup2 copies on 1 and 2 stay open, so
  // closing it below is harmless.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return false;
  pid_ = Spawn(argv, log_fd);
  ::close(log_fd);
  return pid_ > 0;
}

bool Daemon::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // A reaped child is forgotten, so later Stop and Running calls do nothing.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

bool Daemon::WaitReady(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    // A program that quit was already reaped by Running, so only the time limit leads to Stop.
    if (!Running()) return false;
    if (ready()) return true;
    ::poll(nullptr, 0, 20);
  }
  Stop();
  return false;
}

void Daemon::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  // waitpid returns 0 while the child runs and its PID once reaped, which ends the loop.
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
    // A port counts only when both a UDP and a TCP socket bind it; both close when the Fd objects
    // go, leaving it free for the server.
    if (::bind(udp.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) continue;
    Fd tcp(::socket(AF_INET, SOCK_STREAM, 0));
    auto ta = Loopback(port);
    if (::bind(tcp.Get(), reinterpret_cast<sockaddr*>(&ta), sizeof ta) == 0) return port;
  }
  throw std::runtime_error("no free loopback port");
}

bool AcceptsTcp(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd.Get() < 0) return false;
  auto sa = Loopback(port);
  return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool AnswersUdp(uint16_t port, std::chrono::milliseconds wait, bool any_rcode) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  if (fd.Get() < 0) return false;
  auto sa = Loopback(port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
  const std::string q = ProbeQuery(0x4b4e);
  if (::send(fd.Get(), q.data(), q.size(), MSG_NOSIGNAL) < 0) return false;
  pollfd p{fd.Get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buf[1500];
  // 12 bytes is the DNS header; byte 2's top bit is QR and byte 3's low four bits the rcode.
  const ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
  // Same ID, QR set, and (unless any rcode will do) NOERROR: the zone is loaded.
  return n >= 12 && uint8_t(buf[0]) == 0x4b && uint8_t(buf[1]) == 0x4e && (uint8_t(buf[2]) & 0x80) &&
         (any_rcode || (uint8_t(buf[3]) & 0x0f) == 0);
}

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  char path[] = "/tmp/ombrix-run-XXXXXX";
  // A file rather than a pipe lets the child write any amount while the parent waits without
  // reading.
  const int fd = ::mkstemp(path);
  if (fd < 0) return -1;
  const pid_t pid = Spawn(argv, fd);
  ::close(fd);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  // Read only after the child is reaped, so the file holds all it wrote.
  if (output) *output = ReadFile(path);
  ::unlink(path);
  if (pid <= 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, which the writable data() of a std::string allows.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace ombrix::testing
