// A stand-in for the DNS Client service, registered as "Dnscache" in the Wine tests (Wine has none).
// The first argument of its command line picks how a start goes:
//   running  reports running at once and stays until stopped
//   fails    reports "start pending", then stops with an error, as a service that cannot start
//   pending  stays in "start pending" until stopped
//   quits    ends before it reaches the service dispatcher
// Each gives up by itself after two minutes.
#include <windows.h>

#include <cstring>

namespace {

const char* gMode = "running";
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
HANDLE gStop = nullptr;

void report(DWORD state, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_STOPPED ? 0 : SERVICE_ACCEPT_STOP;
  status.dwWin32ExitCode = exitCode;
  status.dwWaitHint = state == SERVICE_START_PENDING ? 60000 : 0;
  SetServiceStatus(gStatusHandle, &status);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  if (code == SERVICE_CONTROL_STOP) {
    SetEvent(gStop);
    return NO_ERROR;
  }
  return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD, char**) {
  gStatusHandle = RegisterServiceCtrlHandlerExA("Dnscache", control, nullptr);
  if (gStatusHandle == nullptr) return;
  if (std::strcmp(gMode, "fails") == 0) {
    // Pending first, so the start request succeeds and the failure shows in the status afterwards.
    report(SERVICE_START_PENDING);
    Sleep(200);
    report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  report(std::strcmp(gMode, "pending") == 0 ? SERVICE_START_PENDING : SERVICE_RUNNING);
  WaitForSingleObject(gStop, 120000);
  report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gMode = argv[1];
  if (std::strcmp(gMode, "quits") == 0) return 1;
  gStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char name[] = "Dnscache";
  SERVICE_TABLE_ENTRYA table[] = {{name, serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
