// A process for the daemon to watch, and the means to end one, for the Wine tests.
//   sleeper.exe spawn <pid-file> <seconds>  starts a detached sleeper, returns once it has written its
//                                            Windows process id to <pid-file>
//   sleeper.exe end <pid> <exit-code> <hold-seconds>
//                                            ends the process with that exit code, then keeps a handle
//                                            to it open for <hold-seconds> (so its exit code stays
//                                            readable), printing "ended" once it has gone
//   sleeper.exe keep <seconds>               just sleeps: keeps the Wine prefix's services alive
// Every sleep is bounded, so nothing outlives the test by much if it is interrupted.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "sleeper: %s failed (error %lu)\n", what, GetLastError());
  return 2;
}

std::string readyEventName(DWORD spawnerPid) {
  return "ombrix-sleeper-ready-" + std::to_string(spawnerPid);
}

int run(const char* pidFile, DWORD seconds, const char* eventName) {
  // Written beside and renamed into place, so a reader never sees half an id.
  const std::string tmp = std::string(pidFile) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return fail("open pid file");
  std::fprintf(f, "%lu", GetCurrentProcessId());
  std::fclose(f);
  if (!MoveFileExA(tmp.c_str(), pidFile, MOVEFILE_REPLACE_EXISTING)) return fail("rename pid file");
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName);
  if (ready == nullptr) return fail("open ready event");
  SetEvent(ready);
  CloseHandle(ready);
  Sleep(seconds * 1000);
  return 0;
}

int spawn(const char* pidFile, const char* seconds) {
  const std::string eventName = readyEventName(GetCurrentProcessId());
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
  if (ready == nullptr) return fail("create ready event");
  char self[MAX_PATH];
  if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return fail("GetModuleFileName");
  std::string cmd = std::string("\"") + self + "\" run \"" + pidFile + "\" " + seconds + " " + eventName;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si,
                      &pi)) {
    return fail("CreateProcess");
  }
  // No handle of ours may outlive this call: the tests need the child's exit to be final.
  CloseHandle(pi.hThread);
  HANDLE waits[2] = {ready, pi.hProcess};
  const DWORD which = WaitForMultipleObjects(2, waits, FALSE, 30000);
  CloseHandle(pi.hProcess);
  CloseHandle(ready);
  if (which != WAIT_OBJECT_0) {
    std::fprintf(stderr, "sleeper: child did not report ready (%lu)\n", which);
    return 2;
  }
  return 0;
}

int end(DWORD pid, UINT code, DWORD holdSeconds) {
  HANDLE process =
      OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return fail("OpenProcess");
  if (!TerminateProcess(process, code)) return fail("TerminateProcess");
  if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) return fail("wait for end");
  DWORD actual = 0;
  GetExitCodeProcess(process, &actual);
  std::printf("ended %lu\n", actual);
  std::fflush(stdout);
  Sleep(holdSeconds * 1000);
  CloseHandle(process);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "spawn" && argc == 4) return spawn(argv[2], argv[3]);
  if (mode == "run" && argc == 5) return run(argv[2], std::strtoul(argv[3], nullptr, 10), argv[4]);
  if (mode == "end" && argc == 5) {
    return end(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10),
               std::strtoul(argv[4], nullptr, 10));
  }
  if (mode == "keep" && argc == 3) {
    Sleep(std::strtoul(argv[2], nullptr, 10) * 1000);
    return 0;
  }
  std::fprintf(stderr, "usage: sleeper.exe spawn|run|end|keep ...\n");
  return 2;
}
