#include <iostream>
#include <string>
#include <vector>

#include "cmd/ombrix-dns/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = ombrix::cmd::RunMain(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
