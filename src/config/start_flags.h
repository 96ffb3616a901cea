// The flag set of the `start` command and the values it yields.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "config/flags.h"

namespace ombrix::config {

struct StartOptions {
  std::string config;
  std::string listen;
  MultiFlag upstream;
  bool ipv6 = false;
  std::string mode;
  std::string fakeip_range;
  std::string fakeip_range6;
  bool fakeip_persist = true;
  int64_t fakeip_ttl = 0;
  int64_t cache_size = 0;
  std::string cache_algorithm;
  std::string proxy;
  int64_t control_port = 0;
  std::string policy_file;
  bool daemon = false;
  std::string log_file;
  bool clear_policies = false;
  bool set_system_dns = false;
  std::string dns_adapters;  // comma-separated
};

// Registers every start flag on `fs` over `opts`; `defaultPolicy` is the --policy-file default.
void RegisterStartFlags(FlagSet& fs, StartOptions& opts, const std::string& default_policy);

struct StartFlagsResult {
  FlagSet::Status status = FlagSet::Status::kOk;
  StartOptions options;
};

// Parses the arguments after the word start; help and flag errors are written to `err`.
StartFlagsResult ParseStartFlags(const std::vector<std::string>& args, const std::string& default_policy,
                                 std::ostream& err);

}  // namespace ombrix::config
