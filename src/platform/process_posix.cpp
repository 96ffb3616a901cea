/*
 * Runs external programs on POSIX systems through posix_spawnp and answers questions about
 * processes. Spawn builds the argument vector and the standard-handle redirections. RunCaptured
 * collects the child's standard output through a pipe, and RunAttached lets the child write to
 * this process's own output; both then reap the child with Wait, which turns the wait status into
 * a shell-style exit code. The rest gives the current id, a process's program file read from
 * /proc, a comparison of program file names, and SIGTERM delivery; the Windows-only entry points
 * return errors here.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/process.h"

// Passed to posix_spawnp so that the child gets this process's environment.
extern char** environ;

namespace ombrix::platform {

namespace {

std::error_code LastError() {
  return {errno, std::generic_category()};
}

// posix_spawnp returns its error number instead of setting errno, so the code comes in as an
// argument.
Error StartError(const std::string& program, int code) {
  const std::error_code ec(code, std::generic_category());
  return Error::FromCode(ec, fmt::format("exec: \"{}\": {}", program, ErrorText(ec)));
}

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal gets 128 plus the signal number, as shells report it: SIGTERM (15)
  // gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int Wait(pid_t pid) {
  int status = 0;
  // Retried while a signal interrupts the wait, so that the child is reaped and not left a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ExitCode(status);
}

// Starts the program with standard input and error on /dev/null (standard error too when
// `output_fd` is not -1, standard output then going to `output_fd`).
Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args, int output_fd) {
  // argv[0] is the program name as given, followed by args; argv points into argv_text, which
  // outlives the posix_spawnp call.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  // exec expects the argument vector to end with a null pointer.
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child never reads this process's standard input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output_fd >= 0) {
    // dup2 leaves the copy without close-on-exec, so the child keeps fd 1 while both pipe
    // descriptors, opened with O_CLOEXEC, close in it.
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  // posix_spawnp searches PATH when the program name has no slash.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return StartError(program, rc);
  return pid;
}

}  // namespace

Result<ProgramOutput> RunCaptured(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of every spawned child; only the dup2 copy reaches one.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::Wrap("pipe", Error::FromCode(LastError()));
  // The parent's write end is closed right after spawning, success or not. The read loop below
  // sees end of file only once no writer holds the pipe.
  auto pid = Spawn(program, args, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return pid.error();
  }
  ProgramOutput result;
  char buf[4096];
  // Reads until end of file, which comes when the child and anything it started have closed
  // standard output; a read error also ends the loop.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // The child is reaped only after its output is drained; waiting first could block for good once
  // the child fills the pipe buffer.
  result.exit_code = Wait(*pid);
  return result;
}

Result<int> RunAttached(const std::string& program, const std::vector<std::string>& args) {
  auto pid = Spawn(program, args, -1);
  if (!pid) return pid.error();
  return Wait(*pid);
}

// Fails whatever the script; the argument is unused.
Error RunPowerShell(const std::string&) {
  return Error::New("the firewall command needs Windows Firewall, which this system does not have");
}

Result<int> StartDetached(const std::string& path, const std::vector<std::string>&, const std::string&) {
  // Only the Windows build watches itself with another program (wardel); nothing here needs it.
  return Error::Format("start {}: a detached program is started on Windows only", path);
}

int CurrentPid() {
  return static_cast<int>(::getpid());
}

Result<std::string> ProcessImagePath(int pid) {
  // An id of 0 or less names no single process.
  if (pid <= 0) return Error::FromCode(std::make_error_code(std::errc::no_such_process), "no such process");
  const std::string link = fmt::format("/proc/{}/exe", pid);
  char buf[PATH_MAX];
  // readlink adds no terminating null; the string is built from the length n.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) {
    // A process that has ended (or is a zombie) has no program file any more.
    if (errno == ENOENT || errno == ESRCH)
      return Error::FromCode(std::make_error_code(std::errc::no_such_process), "no such process");
    return PathError("readlink", link, LastError());
  }
  return std::string(buf, static_cast<size_t>(n));
}

bool SameProgram(std::string_view image, std::string_view self) {
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends " (deleted)" to the link target once the program file has been removed or
  // replaced; it is cut off so that the name still matches.
  if (image.ends_with(kDeleted)) image.remove_suffix(kDeleted.size());
  // rfind gives npos when there is no slash, and npos + 1 wraps to 0, so a bare name is kept
  // whole; "/usr/bin/x" becomes "x".
  image = image.substr(image.rfind('/') + 1);
  self = self.substr(self.rfind('/') + 1);
  // Only the final names are compared, case-sensitively; an empty image name matches nothing, not
  // even an empty self.
  return !image.empty() && image == self;
}

Error KillProcess(int pid) {
  // 0 and negative ids would signal whole process groups, or every process the user may signal.
  if (pid <= 0) return Error::Format("kill {}: not a process id", pid);
  // SIGTERM asks the process to end, and it may catch or ignore the signal; nothing here waits for
  // it.
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0)
    return PathError("kill", std::to_string(pid), LastError());
  return {};
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  // Skips argv[0], the program name; with argc 0 the range is empty.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace ombrix::platform
#endif
