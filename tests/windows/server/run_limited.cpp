// Runs a command line as a user without administrator rights would: with the limited token linked to
// this process's elevated one (what an administrator's programs get when not run "as
// administrator"). The child keeps this console and its standard handles; its exit code is ours.
//
//   run_limited <program> [args...]
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char**) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: run_limited <program> [args...]\n");
    return 2;
  }
  // The command line after our own program's name, as it was given.
  const wchar_t* line = GetCommandLineW();
  bool quoted = false;
  for (; *line != L'\0' && (quoted || (*line != L' ' && *line != L'\t')); ++line) {
    if (*line == L'"') quoted = !quoted;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  std::wstring command_line = line;

  HANDLE token = nullptr;
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
      !GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size)) {
    std::fprintf(stderr, "run_limited: no linked token (error %lu)\n", GetLastError());
    return 125;
  }
  TOKEN_ELEVATION elevation{};
  if (!GetTokenInformation(linked.LinkedToken, TokenElevation, &elevation, sizeof elevation, &size) ||
      elevation.TokenIsElevated != 0) {
    std::fprintf(stderr, "run_limited: the linked token is elevated as well\n");
    return 125;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessAsUserW(linked.LinkedToken, nullptr, command_line.data(), nullptr, nullptr, TRUE, 0,
                            nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "run_limited: cannot start it (error %lu)\n", GetLastError());
    return 125;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}
