// Runs the Windows half of the platform layer where the server's commands do not reach it yet, and
// prints what it found, one checked line each.
//
//   platform_probe run <program> [args...]   RunCaptured: "exit <code>", then the output; or "error <text>"
//   platform_probe image <other> <renamed>   what ProcessImagePath and SameProgram make of itself, of a
//                                            copy of itself, of <other> (a copy under another name),
//                                            of <renamed> (a copy whose name differs only in case), of
//                                            an ended process and of an id that names no process
//   platform_probe detach <log file>         what a child inherits of an inheritable event of ours: one
//                                            started plainly (the control) and one StartDetached
//                                            starts; each appends "<kind> child: ..." to the log
//   platform_probe sleep [seconds]           waits (a minute by default; what `image` starts)
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"

namespace {

// What a stale PID file's check would see.
std::string Show(int pid) {
  auto self = ombrix::platform::ProcessImagePath(static_cast<int>(GetCurrentProcessId()));
  auto image = ombrix::platform::ProcessImagePath(pid);
  if (!self) return "error " + self.error().Text();
  if (!image) {
    if (image.error().HasCode(std::make_error_code(std::errc::no_such_process))) return "no such process";
    return "error " + image.error().Text();
  }
  return ombrix::platform::SameProgram(*image, *self) ? "same program" : "another program";
}

// Starts `exe sleep`; its process handle and id.
PROCESS_INFORMATION StartSleeper(const std::string& exe) {
  std::string line = "\"" + exe + "\" sleep";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::printf("cannot start %s (error %lu)\n", exe.c_str(), GetLastError());
    std::exit(1);
  }
  CloseHandle(pi.hThread);
  return pi;
}

void Stop(const PROCESS_INFORMATION& pi) {
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, INFINITE);
}

int Image(const std::string& other, const std::string& renamed) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::printf("self: %s\n", Show(static_cast<int>(GetCurrentProcessId())).c_str());
  const PROCESS_INFORMATION copy = StartSleeper(self);
  const PROCESS_INFORMATION stranger = StartSleeper(other);
  const PROCESS_INFORMATION upper = StartSleeper(renamed);
  std::printf("copy of this program: %s\n", Show(static_cast<int>(copy.dwProcessId)).c_str());
  std::printf("other program: %s\n", Show(static_cast<int>(stranger.dwProcessId)).c_str());
  std::printf("name in other case: %s\n", Show(static_cast<int>(upper.dwProcessId)).c_str());
  for (const auto& pi : {copy, stranger, upper}) Stop(pi);
  // The handle keeps the ended process's id from being reused meanwhile.
  std::printf("ended: %s\n", Show(static_cast<int>(copy.dwProcessId)).c_str());
  for (const auto& pi : {copy, stranger, upper}) CloseHandle(pi.hProcess);
  // Wine hands out small multiples of four from the lowest free one: this one names no process.
  std::printf("unused id: %s\n", Show(99996).c_str());
  return 0;
}

int Run(const std::string& program, const std::vector<std::string>& args) {
  auto r = ombrix::platform::RunCaptured(program, args);
  if (!r) {
    std::printf("error %s\n", r.error().Text().c_str());
    return 0;
  }
  std::printf("exit %d\n", r->exit_code);
  std::fwrite(r->output.data(), 1, r->output.size(), stdout);
  return 0;
}

// In the child: whether the handle value names an event here. SetEvent fails on any other kind of
// handle (the child's own files), so a value that happens to be one of them does not count.
int Inherited(const std::string& kind, const std::string& value) {
  const auto handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(value)));
  std::printf("%s child: %s\n", kind.c_str(),
              SetEvent(handle) ? "the event is inherited" : "no event inherited");
  std::fflush(stdout);
  return 0;
}

int Detach(const std::string& log_file) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE event = CreateEventA(&inherit, TRUE, FALSE, nullptr);
  const std::string value = std::to_string(reinterpret_cast<uintptr_t>(event));
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);

  // The control: a plain child that inherits every inheritable handle finds the event.
  HANDLE log = CreateFileA(log_file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  std::string line = "\"" + std::string(self) + "\" inherited plain " + value;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = log;
  si.hStdError = log;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::printf("cannot start the plain child (error %lu)\n", GetLastError());
    return 1;
  }
  WaitForSingleObject(pi.hProcess, 60000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(log);

  auto pid = ombrix::platform::StartDetached(self, {"inherited", "detached", value}, log_file);
  if (!pid) {
    std::printf("error %s\n", pid.error().Text().c_str());
    return 1;
  }
  std::printf("started %d\n", *pid);
  // Waits for it by its id: StartDetached keeps no handle to it.
  HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(*pid));
  if (child != nullptr) {
    WaitForSingleObject(child, 60000);
    CloseHandle(child);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = ombrix::platform::CommandLineArgs(argc, argv);
  if (!args.empty() && args[0] == "sleep") {
    Sleep(1000 * (args.size() > 1 ? static_cast<DWORD>(std::stoul(args[1])) : 60));
    return 0;
  }
  if (args.size() == 3 && args[0] == "image") return Image(args[1], args[2]);
  if (args.size() == 2 && args[0] == "detach") return Detach(args[1]);
  if (args.size() == 3 && args[0] == "inherited") return Inherited(args[1], args[2]);
  if (args.size() >= 2 && args[0] == "run")
    return Run(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  std::fprintf(
      stderr,
      "usage: platform_probe run <program> [args...] | image <other> <renamed> | detach <log file> | "
      "sleep [seconds]\n");
  return 2;
}
