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

const char* service_mode = "running";
SERVICE_STATUS_HANDLE status_handle = nullptr;
HANDLE stop_event = nullptr;

void Report(DWORD state, DWORD exit_code = NO_ERROR) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_STOPPED ? 0 : SERVICE_ACCEPT_STOP;
  status.dwWin32ExitCode = exit_code;
  status.dwWaitHint = state == SERVICE_START_PENDING ? 60000 : 0;
  SetServiceStatus(status_handle, &status);
}

DWORD WINAPI Control(DWORD code, DWORD, void*, void*) {
  if (code == SERVICE_CONTROL_STOP) {
    SetEvent(stop_event);
    return NO_ERROR;
  }
  return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, char**) {
  status_handle = RegisterServiceCtrlHandlerExA("Dnscache", Control, nullptr);
  if (status_handle == nullptr) return;
  if (std::strcmp(service_mode, "fails") == 0) {
    // Pending first, so the start request succeeds and the failure shows in the status afterwards.
    Report(SERVICE_START_PENDING);
    Sleep(200);
    Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  Report(std::strcmp(service_mode, "pending") == 0 ? SERVICE_START_PENDING : SERVICE_RUNNING);
  WaitForSingleObject(stop_event, 120000);
  Report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) service_mode = argv[1];
  if (std::strcmp(service_mode, "quits") == 0) return 1;
  stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char name[] = "Dnscache";
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
