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
  multiFlag upstream;
  bool ipv6 = false;
  std::string mode;
  std::string fakeipRange;
  int64_t fakeipTTL = 0;
  int64_t cacheSize = 0;
  std::string cacheAlgorithm;
  std::string proxy;
  int64_t controlPort = 0;
  std::string policyFile;
  bool daemon = false;
  std::string logFile;
  bool clearPolicies = false;
};

// Registers every start flag on `fs` over `opts`; `defaultPolicy` is the --policy-file default.
void registerStartFlags(FlagSet& fs, StartOptions& opts, const std::string& defaultPolicy);

struct StartFlagsResult {
  FlagSet::Status status = FlagSet::Status::kOk;
  StartOptions options;
};

// Parses the arguments after the word start; help and flag errors are written to `err`.
StartFlagsResult parseStartFlags(const std::vector<std::string>& args, const std::string& defaultPolicy,
                                 std::ostream& err);

}  // namespace ombrix::config
