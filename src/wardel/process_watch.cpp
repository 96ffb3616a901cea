#include "process_watch.h"

namespace ombrix::wardel {

namespace {

class ProcessHandle {
 public:
  ProcessHandle(DWORD access, DWORD pid) : h_(OpenProcess(access, FALSE, pid)) {}
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

bool exitCodeSaysGone(HANDLE process) {
  DWORD code = 0;
  return !GetExitCodeProcess(process, &code) || code != STILL_ACTIVE;
}

}  // namespace

bool processGone(DWORD pid) {
  // A process that ended with exit code 259 reads exactly like a running one; only its handle being
  // signalled tells them apart, and waiting needs the SYNCHRONIZE right.
  const ProcessHandle process(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, pid);
  if (process.get() != nullptr) {
    return exitCodeSaysGone(process.get()) || WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
  }
  if (GetLastError() != ERROR_ACCESS_DENIED) return true;

  // Where the wait right is refused, the exit code alone has to do.
  const ProcessHandle queryOnly(PROCESS_QUERY_LIMITED_INFORMATION, pid);
  return queryOnly.get() == nullptr || exitCodeSaysGone(queryOnly.get());
}

}  // namespace ombrix::wardel
