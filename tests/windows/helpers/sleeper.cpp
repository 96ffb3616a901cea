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

int Fail(const char* what) {
  std::fprintf(stderr, "sleeper: %s failed (error %lu)\n", what, GetLastError());
  return 2;
}

std::string ReadyEventName(DWORD spawner_pid) {
  return "ombrix-sleeper-ready-" + std::to_string(spawner_pid);
}

int Run(const char* pid_file, DWORD seconds, const char* event_name) {
  // Written beside and renamed into place, so a reader never sees half an id.
  const std::string tmp = std::string(pid_file) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return Fail("open pid file");
  std::fprintf(f, "%lu", GetCurrentProcessId());
  std::fclose(f);
  if (!MoveFileExA(tmp.c_str(), pid_file, MOVEFILE_REPLACE_EXISTING)) return Fail("rename pid file");
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, event_name);
  if (ready == nullptr) return Fail("open ready event");
  SetEvent(ready);
  CloseHandle(ready);
  Sleep(seconds * 1000);
  return 0;
}

int Spawn(const char* pid_file, const char* seconds) {
  const std::string event_name = ReadyEventName(GetCurrentProcessId());
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, event_name.c_str());
  if (ready == nullptr) return Fail("create ready event");
  char self[MAX_PATH];
  if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return Fail("GetModuleFileName");
  std::string cmd = std::string("\"") + self + "\" run \"" + pid_file + "\" " + seconds + " " + event_name;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si,
                      &pi)) {
    return Fail("CreateProcess");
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

int End(DWORD pid, UINT code, DWORD hold_seconds) {
  HANDLE process =
      OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return Fail("OpenProcess");
  if (!TerminateProcess(process, code)) return Fail("TerminateProcess");
  if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) return Fail("wait for end");
  DWORD actual = 0;
  GetExitCodeProcess(process, &actual);
  std::printf("ended %lu\n", actual);
  std::fflush(stdout);
  Sleep(hold_seconds * 1000);
  CloseHandle(process);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "spawn" && argc == 4) return Spawn(argv[2], argv[3]);
  if (mode == "run" && argc == 5) return Run(argv[2], std::strtoul(argv[3], nullptr, 10), argv[4]);
  if (mode == "end" && argc == 5) {
    return End(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10),
               std::strtoul(argv[4], nullptr, 10));
  }
  if (mode == "keep" && argc == 3) {
    Sleep(std::strtoul(argv[2], nullptr, 10) * 1000);
    return 0;
  }
  std::fprintf(stderr, "usage: sleeper.exe spawn|run|end|keep ...\n");
  return 2;
}
