// Stands in for a system tool (powershell.exe, nslookup.exe) in a Wine prefix, so that the server's
// use of the tool can be tested without the tool and without the network. Copied under the tool's
// name; reads <own name>.txt beside itself: the first line is the exit status, the rest is written to
// standard output as it stands. The arguments it was given go, one per line, to <own name>.args. A
// file <own name>.wait beside it, when there is one, holds milliseconds to wait before it answers.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string base(path, n);
  base.erase(base.rfind('.'));

  std::ofstream args(base + ".args", std::ios::binary);
  for (int i = 1; i < argc; ++i) args << argv[i] << "\n";

  if (std::ifstream wait(base + ".wait"); wait) {
    DWORD ms = 0;
    if (wait >> ms) Sleep(ms);
  }

  std::ifstream script(base + ".txt", std::ios::binary);
  if (!script) return 9009;  // as if it were not there
  std::string status;
  std::getline(script, status);
  const std::string output((std::istreambuf_iterator<char>(script)), std::istreambuf_iterator<char>());
  // The bytes as they stand in the file, line ends included.
  _setmode(_fileno(stdout), _O_BINARY);
  std::fwrite(output.data(), 1, output.size(), stdout);
  return std::stoi(status);
}
