// The program's commands. Each takes the arguments after its command word, writes results to
// `out` and errors to `err`, and returns the exit status instead of ending the process, so that
// tests can call them directly.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace ombrix::cmd {

// The whole command line after the program name: takes out --policy-file, then dispatches.
int runMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The usage text, with the version filled in.
void printUsage(std::ostream& err);

int cmdStart(const std::vector<std::string>& args, const std::string& defaultPolicy, std::ostream& out,
             std::ostream& err);
int cmdStop(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int cmdFirewall(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

int cmdPolicy(const std::vector<std::string>& args, const std::string& policyFile, std::ostream& out,
              std::ostream& err);
int cmdPolicyAdd(const std::vector<std::string>& args, const std::string& policyFile, std::ostream& out,
                 std::ostream& err);
int cmdPolicyRemove(const std::vector<std::string>& args, const std::string& policyFile, std::ostream& out,
                    std::ostream& err);
int cmdPolicyList(const std::vector<std::string>& args, const std::string& policyFile, std::ostream& out,
                  std::ostream& err);

}  // namespace ombrix::cmd
