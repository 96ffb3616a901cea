/*
 * Runs the command line against the standard streams and flushes standard output before returning
 * the status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cmd/ombrix-dns/commands.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = ombrix::platform::CommandLineArgs(argc, argv);
  const int status = ombrix::cmd::RunMain(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
