#include "wardel/process_watch.h"

#include "winsupport/scoped_handle.h"

namespace ombrix::wardel {

namespace {

using ProcessHandle = winsupport::ScopedHandle<HANDLE, CloseHandle>;

bool ExitCodeSaysGone(HANDLE process) {
  DWORD code = 0;
  return !GetExitCodeProcess(process, &code) || code != STILL_ACTIVE;
}

}  // namespace

bool ProcessGone(DWORD pid) {
  // A process that ended with exit code 259 reads exactly like a running one; only its handle being
  // signalled tells them apart, and waiting needs the SYNCHRONIZE right.
  const ProcessHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (process.Get() != nullptr) {
    return ExitCodeSaysGone(process.Get()) || WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0;
  }
  if (GetLastError() != ERROR_ACCESS_DENIED) return true;

  // Where the wait right is refused, the exit code alone has to do.
  const ProcessHandle query_only(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  return query_only.Get() == nullptr || ExitCodeSaysGone(query_only.Get());
}

}  // namespace ombrix::wardel
