// The fixture of the end-to-end tests: a real knotd as the upstream, the built server started on
// free loopback ports (DNS and control API) with its policy file and its configuration folder
// (where the PID file goes) inside the test's own folder, and the real clients: dig, kdig, curl.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "support/knotd.h"

namespace ombrix::e2e {

class ServerE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { knot = new testing::Knotd(); }
  static void TearDownTestSuite() {
    delete knot;
    knot = nullptr;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/ombrix-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Every process the test starts sees the test's folder as the user's configuration folder.
  std::vector<std::string> Env(std::vector<std::string> more = {}) const {
    more.push_back("XDG_CONFIG_HOME=" + dir_);
    return more;
  }

  // Starts `ombrix-dns start` with the policy file, a free control port and then the arguments
  // that `args` makes for a free DNS port. A port taken by someone else between the probe and the
  // bind shows as a listener error: try other ports.
  testing::ServerProcess& StartWith(const std::function<std::vector<std::string>(uint16_t port)>& args,
                                    const std::vector<std::string>& env = {}) {
    for (int attempt = 0;; ++attempt) {
      port_ = testing::FreeLoopbackPort();
      do {
        control_port_ = testing::FreeLoopbackPort();
      } while (control_port_ == port_);
      // The test's own flags come last, so that they win over these.
      std::vector<std::string> all = {"start", "--policy-file", dir_ + "/policies.json", "--control-port",
                                      std::to_string(control_port_)};
      for (auto& a : args(port_)) all.push_back(std::move(a));
      server_ = std::make_unique<testing::ServerProcess>(all, Env(env));
      const std::string at = "127.0.0.1:" + std::to_string(port_);
      const bool udp = server_->WaitForLine("DNS server(UDP) listening at: " + at);
      const bool tcp = server_->WaitForLine("DNS server(TCP) listening at: " + at);
      if ((udp && tcp) || attempt == 2) {
        EXPECT_TRUE(udp);
        EXPECT_TRUE(tcp);
        // The listeners come up on their own threads and may log before the start report is out;
        // its last line says that the whole report is there.
        if (udp && tcp) {
          EXPECT_TRUE(server_->WaitForLine("  policies: "));
        }
        return *server_;
      }
      server_.reset();
    }
  }
  // The same with "-l 127.0.0.1:<port> -u udp://<knotd>" in front of `extra`.
  testing::ServerProcess& Start(std::vector<std::string> extra = {},
                                const std::vector<std::string>& env = {}) {
    return StartUpstream("udp://" + knot->Addr(), std::move(extra), env);
  }
  // The same with "-l 127.0.0.1:<port> -u <upstream>" in front of `extra`.
  testing::ServerProcess& StartUpstream(const std::string& upstream, std::vector<std::string> extra = {},
                                        const std::vector<std::string>& env = {}) {
    return StartWith(
        [&](uint16_t port) {
          std::vector<std::string> a = {"-l", "127.0.0.1:" + std::to_string(port), "-u", upstream};
          a.insert(a.end(), extra.begin(), extra.end());
          return a;
        },
        env);
  }

  std::string Dig(std::vector<std::string> args) {
    std::vector<std::string> cmd = {"dig", "@127.0.0.1", "-p", std::to_string(port_), "+tries=1", "+time=5"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return testing::RunTool(cmd);
  }
  std::string Kdig(std::vector<std::string> args) {
    std::vector<std::string> cmd = {"kdig",     "@127.0.0.1", "-p", std::to_string(port_),
                                    "+retry=0", "+timeout=5"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return testing::RunTool(cmd);
  }
  // curl against the control API: the path, then curl's own options. With -i the reply's status
  // line and headers come first.
  std::string Curl(const std::string& path, std::vector<std::string> options = {}) {
    std::vector<std::string> cmd = {"curl", "-sS", "--max-time", "10"};
    cmd.insert(cmd.end(), options.begin(), options.end());
    cmd.push_back("http://127.0.0.1:" + std::to_string(control_port_) + path);
    return testing::RunTool(cmd);
  }
  // The built program run to completion with the test's environment.
  std::string Run(std::vector<std::string> args, int* status) {
    args.insert(args.begin(), std::string(OMBRIX_BIN_DIR) + "/ombrix-dns");
    return testing::RunTool(args, status, Env());
  }
  int StopWithSignal(int sig = SIGTERM) {
    server_->Signal(sig);
    int rc = server_->Wait();
    EXPECT_TRUE(server_->WaitForLine("Shutting down..."));
    return rc;
  }
  // The server's own lines: everything but the log lines.
  std::vector<std::string> Report() {
    std::vector<std::string> report;
    for (const auto& l : server_->Lines()) {
      if (l.rfind("time=", 0) != 0) report.push_back(l);
    }
    return report;
  }

  static size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }

  static inline testing::Knotd* knot = nullptr;
  std::string dir_;
  uint16_t port_ = 0;
  uint16_t control_port_ = 0;
  std::unique_ptr<testing::ServerProcess> server_;
};

}  // namespace ombrix::e2e
