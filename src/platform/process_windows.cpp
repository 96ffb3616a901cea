/*
 * Runs external programs on Windows with CreateProcessW, finding them through PATH alone, and
 * gives the Windows forms of the process helpers. Start is the common path: RunCaptured gives the
 * child an anonymous pipe for output and NUL for errors, RunAttached gives it this console's
 * handles, and both then wait with WaitExit; RunPowerShell runs a script through RunAttached.
 * StartDetached starts a program that outlives this one, appending its output to a log file and
 * letting it inherit only two handles. ProcessImagePath, SameProgram and CommandLineArgs work on
 * UTF-16 paths and give UTF-8, while KillProcess only checks that the process can be opened before
 * reporting that it is not supported.
 */
#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>

#include <cctype>
#include <cstdio>

#include "platform/process.h"
#include "platform/windows_support.h"

namespace ombrix::platform {

namespace {

// The program's full path from PATH alone. CreateProcess would also look in the program's own and
// the working folder, where anyone who can drop a file would choose what runs.
Result<std::wstring> LookPath(const std::string& program) {
  // Called without a buffer, the function returns the size needed, null included, or 0 when PATH
  // is unset, which leaves the string empty.
  std::wstring path_var(::GetEnvironmentVariableW(L"PATH", nullptr, 0), L'\0');
  if (!path_var.empty()) {
    // The second call returns the length without the null, so the resize drops it.
    path_var.resize(::GetEnvironmentVariableW(L"PATH", path_var.data(), static_cast<DWORD>(path_var.size())));
  }
  // Starts at MAX_PATH characters; SearchPathW reports a larger size when that is short, and the
  // loop retries with it.
  std::wstring found(MAX_PATH, L'\0');
  const std::wstring name = Wide(program);
  if (!path_var.empty()) {
    for (;;) {
      // ".exe" is added only to a name without an extension, so "powershell" finds powershell.exe.
      const DWORD n = ::SearchPathW(path_var.c_str(), name.c_str(), L".exe", static_cast<DWORD>(found.size()),
                                    found.data(), nullptr);
      // 0 means the file was in no PATH folder, or the search failed; either way the error below
      // follows.
      if (n == 0) break;
      // On success n counts characters without the null and is below the buffer size. Otherwise n
      // is the size needed, null included, and the search repeats: a 300-character path against
      // 260 gives 301, then 300.
      if (n < found.size()) {
        found.resize(n);
        return found;
      }
      found.resize(n);
    }
  }
  return Error::FromCode(std::make_error_code(std::errc::no_such_file_or_directory),
                         fmt::format("exec: \"{}\": executable file not found in %PATH%", program));
}

Handle OpenNul(DWORD access) {
  // Inheritable so that Start can give it to the child as a standard handle.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // A failed open is returned as it stands; StartDetached tests it with Valid().
  return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The standard handle is duplicated with inheritance turned on, so that CreateProcessW passes it
// to the child. A null or invalid handle gives an empty Handle.
Handle InheritableCopy(HANDLE h) {
  Handle copy;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return copy;
  ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), copy.Out(), 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
  return copy;
}

// Starts the program with the given standard handles (inheritable ones; null for none). Only
// start-up and one-shot commands run programs, while no other thread creates inheritable handles,
// so the child inherits nothing else of interest.
Result<Handle> Start(const std::string& program, const std::vector<std::string>& args, HANDLE in, HANDLE out,
                     HANDLE err) {
  // The full path goes to CreateProcessW as the application name, so CreateProcessW does not
  // search on its own.
  auto exe = LookPath(program);
  if (!exe) return exe.error();
  // The command line begins with the program name as given, in the place of argv[0], then each
  // quoted argument after a space.
  std::string line = QuoteWindowsArg(program);
  for (const std::string& arg : args) line += " " + QuoteWindowsArg(arg);
  // CreateProcessW may write into the command line, so it gets a modifiable copy through data().
  std::wstring command_line = Wide(line);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  // With STARTF_USESTDHANDLES the three handles become the child's standard handles; they only
  // reach it because bInheritHandles is TRUE below.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // bInheritHandles TRUE passes every inheritable handle of this process, not only the three
  // standard ones.
  if (!::CreateProcessW(exe->c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi))
    return Error::Wrap(fmt::format("exec: \"{}\"", program), Error::FromCode(LastError()));
  ::CloseHandle(pi.hThread);
  // Only the process handle is kept, for WaitExit; the thread handle has just been closed.
  return Handle(pi.hProcess);
}

// Waits without limit, so the exit code read next is the final one.
Result<int> WaitExit(const Handle& process) {
  ::WaitForSingleObject(process.Get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.Get(), &code)) return Error::FromCode(LastError());
  return static_cast<int>(code);
}

}  // namespace

Result<ProgramOutput> RunCaptured(const std::string& program, const std::vector<std::string>& args) {
  // Both pipe ends start out inheritable; the read end is made private below.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end, write_end;
  if (!::CreatePipe(read_end.Out(), write_end.Out(), &inherit, 0))
    return Error::Wrap("pipe", Error::FromCode(LastError()));
  // Our end stays here: a child holding it would keep the pipe open after the program ends.
  ::SetHandleInformation(read_end.Get(), HANDLE_FLAG_INHERIT, 0);
  Handle in = OpenNul(GENERIC_READ);
  Handle nul_err = OpenNul(GENERIC_WRITE);
  auto process = Start(program, args, in.Get(), write_end.Get(), nul_err.Get());
  // Closing our copy of the write end right after the start lets ReadFile end once the child, and
  // whatever it started, has closed its own copy. Otherwise the read loop would never finish.
  write_end.Reset();
  if (!process) return process.error();

  ProgramOutput result;
  char buf[4096];
  // The loop ends when ReadFile fails, as it does with a broken pipe once every write end is
  // closed, or when it reads 0 bytes. The output is kept as raw bytes, in whatever encoding the
  // program writes.
  DWORD n = 0;
  while (::ReadFile(read_end.Get(), buf, sizeof buf, &n, nullptr) && n > 0) result.output.append(buf, n);
  // The wait comes after the read, because a child that filled the pipe would otherwise block
  // forever.
  auto code = WaitExit(*process);
  if (!code) return code.error();
  result.exit_code = *code;
  return result;
}

Result<int> RunAttached(const std::string& program, const std::vector<std::string>& args) {
  Handle in = OpenNul(GENERIC_READ);
  // The child writes where this process's output and errors go, whether a console or a
  // redirection.
  Handle out = InheritableCopy(::GetStdHandle(STD_OUTPUT_HANDLE));
  Handle err = InheritableCopy(::GetStdHandle(STD_ERROR_HANDLE));
  // What this process has written so far comes before the program's own lines.
  std::fflush(stdout);
  std::fflush(stderr);
  auto process = Start(program, args, in.Get(), out.Get(), err.Get());
  if (!process) return process.error();
  return WaitExit(*process);
}

Error RunPowerShell(const std::string& script) {
  // -NoProfile keeps the user's profile script out of the run; the whole script is the single
  // argument after -Command.
  auto status = RunAttached("powershell", {"-NoProfile", "-Command", script});
  if (!status) return status.error();
  // A non-zero exit becomes an error carrying only the number.
  if (*status != 0) return Error::Format("exit status {}", *status);
  return {};
}

Result<int> StartDetached(const std::string& path, const std::vector<std::string>& args,
                          const std::string& log_file) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // FILE_APPEND_DATA with OPEN_ALWAYS creates a missing log and adds to the end of an existing
  // one. The sharing flags let others read, write or delete the log while the child holds it.
  Handle log(::CreateFileW(Wide(log_file).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log.Valid()) return Error::Wrap(fmt::format("open {}", log_file), Error::FromCode(LastError()));
  Handle in = OpenNul(GENERIC_READ);
  if (!in.Valid()) return Error::Wrap("open NUL", Error::FromCode(LastError()));

  // Only these two handles go to the child: the process holds inheritable sockets (the
  // listeners'), which a child that lives on would keep open.
  HANDLE inherited[] = {in.Get(), log.Get()};
  // The first call, made without a list, only reports in `size` the bytes that a list of one
  // attribute needs.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> list_buf(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buf.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
    return Error::Wrap("process attributes", Error::FromCode(LastError()));
  // Frees the list on every return from here on. It is declared after list_buf, so it runs before
  // that storage goes.
  struct DeleteList {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~DeleteList() { ::DeleteProcThreadAttributeList(list); }
  } const delete_list{list};
  // PROC_THREAD_ATTRIBUTE_HANDLE_LIST restricts inheritance to the listed handles, although
  // bInheritHandles is TRUE. Each listed handle must itself be inheritable, which both are.
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr))
    return Error::Wrap("process attributes", Error::FromCode(LastError()));

  std::string line = QuoteWindowsArg(path);
  for (const std::string& arg : args) line += " " + QuoteWindowsArg(arg);
  std::wstring command_line = Wide(line);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.Get();
  si.StartupInfo.hStdOutput = log.Get();
  si.StartupInfo.hStdError = log.Get();
  si.lpAttributeList = list;
  // DETACHED_PROCESS gives the child no console, CREATE_NEW_PROCESS_GROUP keeps console events
  // such as Ctrl+C aimed at this group away from it, and EXTENDED_STARTUPINFO_PRESENT makes
  // CreateProcessW read the attribute list.
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  const std::wstring program = Wide(path);
  // A job that ends its processes with the last handle to it (a terminal's, a scheduler's) would
  // take the child along; leaving it is refused where the job does not allow it.
  bool started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                  flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si.StartupInfo, &pi);
  // A job that does not allow breakaway answers ERROR_ACCESS_DENIED; the second try starts the
  // child inside the job.
  if (!started && ::GetLastError() == ERROR_ACCESS_DENIED) {
    started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                               nullptr, &si.StartupInfo, &pi);
  }
  if (!started) return Error::Wrap(fmt::format("start {}", path), Error::FromCode(LastError()));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // Both handles are closed, so nothing here keeps track of the child beyond the id it returns.
  return static_cast<int>(pi.dwProcessId);
}

int CurrentPid() {
  return static_cast<int>(::GetCurrentProcessId());
}

namespace {

Error NoSuchProcess() {
  return Error::FromCode(std::make_error_code(std::errc::no_such_process), "no such process");
}

// Both kinds of slash count as separators; a path without either is its own file name.
std::wstring_view FileName(std::wstring_view path) {
  const size_t i = path.find_last_of(L"\\/");
  return i == std::wstring_view::npos ? path : path.substr(i + 1);
}

}  // namespace

Result<std::string> ProcessImagePath(int pid) {
  if (pid <= 0) return NoSuchProcess();
  // PROCESS_QUERY_LIMITED_INFORMATION is all that the exit-code and image-name queries below need.
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.Valid()) {
    // OpenProcess answers ERROR_INVALID_PARAMETER for an id that no process has. Other failures,
    // such as access denied, keep their own code.
    if (::GetLastError() == ERROR_INVALID_PARAMETER) return NoSuchProcess();
    return Error::Wrap(fmt::format("open process {}", pid), Error::FromCode(LastError()));
  }
  // An ended process stays known while anyone holds a handle to it.
  DWORD exit_code = 0;
  // STILL_ACTIVE is the code that GetExitCodeProcess reports for a process that has not ended.
  if (::GetExitCodeProcess(process.Get(), &exit_code) && exit_code != STILL_ACTIVE) return NoSuchProcess();
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // n goes in as the buffer size and comes back as the number of characters written, without the
    // null.
    DWORD n = static_cast<DWORD>(buf.size());
    if (::QueryFullProcessImageNameW(process.Get(), 0, buf.data(), &n)) {
      buf.resize(n);
      return Utf8(buf);
    }
    // The buffer doubles from MAX_PATH: 260, 520, and so on up to 33280. Once the size passes
    // 32768, about the longest path Windows allows, the error is returned.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() > 32768)
      return Error::Wrap("query process image", Error::FromCode(LastError()));
    buf.resize(buf.size() * 2);
  }
}

bool SameProgram(std::string_view image, std::string_view self) {
  // Converted to UTF-16 for CompareStringOrdinal, whose last argument TRUE makes the comparison
  // ignore case.
  const std::wstring a = Wide(image), b = Wide(self);
  const std::wstring_view x = FileName(a), y = FileName(b);
  // File names compare without regard to case, as the file system does.
  return !x.empty() && ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                              static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

Error KillProcess(int pid) {
  // Opened with SYNCHRONIZE only, to report a missing or unreachable id; nothing is sent to the
  // process.
  Handle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.Valid()) return Error::Wrap(fmt::format("find process {}", pid), Error::FromCode(LastError()));
  // Even an existing process gets ERROR_NOT_SUPPORTED, and closing the handle leaves the process
  // untouched.
  return Error::FromCode({ERROR_NOT_SUPPORTED, WindowsCategory()}, "not supported by windows");
}

std::vector<std::string> CommandLineArgs(int, char**) {
  int argc = 0;
  // argc and argv are ignored: the UTF-16 command line is split again by the system's rules, so
  // that arguments outside the ANSI code page come through intact as UTF-8.
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  // Starts at 1 to skip the program name, as the POSIX form does; a failed split gives an empty
  // list.
  for (int i = 1; argv != nullptr && i < argc; ++i) args.push_back(Utf8(argv[i]));
  // CommandLineToArgvW returns one block that is freed with LocalFree.
  if (argv != nullptr) ::LocalFree(argv);
  return args;
}

}  // namespace ombrix::platform
#endif
