/*
 * Makes sure the Windows DNS Client service ("Dnscache") runs. It connects to the Service Control
 * Manager, opens the service with start and query rights, and returns early if the service already
 * runs. Otherwise it starts the service and polls its state once per second, up to 15 times. Each
 * outcome, failures included, is reported as one console line, and the caller gets no result. Both
 * handles are held in ScopedHandle wrappers parameterised with CloseServiceHandle.
 */
#include "dnsrestore/dns_client_service.h"

#include <windows.h>

#include <string>

#include "winsupport/console.h"
#include "winsupport/scoped_handle.h"

namespace ombrix::dnsrestore {

namespace {

// 15 polls of 1000 ms bound the wait to about 15 seconds plus query time.
constexpr int kStartPolls = 15;
constexpr DWORD kPollIntervalMs = 1000;

using ServiceHandle = winsupport::ScopedHandle<SC_HANDLE, CloseServiceHandle>;
using winsupport::PrintLine;

// The service's current state, or 0 when it cannot be queried.
DWORD CurrentState(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    // 0 is none of the SERVICE_* states, so a failed query matches neither RUNNING nor STOPPED and
    // polling goes on.
    return 0;
  }
  return status.dwCurrentState;
}

void WaitUntilStarted(SC_HANDLE service) {
  for (int poll = 0; poll < kStartPolls; ++poll) {
    // Sleeping before the first query gives the service time to leave its start-pending state.
    Sleep(kPollIntervalMs);
    const DWORD state = CurrentState(service);
    if (state == SERVICE_RUNNING) {
      PrintLine("  DNS Client service started successfully.");
      return;
    }
    if (state == SERVICE_STOPPED) {
      PrintLine("  DNS Client service failed to start.");
      return;
    }
  }
  // Still pending after the last poll: the service may yet come up, so nothing is claimed.
}

}  // namespace

void StartDnsClientService() {
  const ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.Get() == nullptr) {
    PrintLine("  Failed to open Service Control Manager (error " + std::to_string(GetLastError()) + ").");
    PrintLine("  This operation requires Administrator privileges.");
    return;
  }

  // Asks only for the rights the later calls use: starting, and the status queries of
  // CurrentState.
  const ServiceHandle service(OpenServiceA(manager.Get(), "Dnscache", SERVICE_START | SERVICE_QUERY_STATUS));
  if (service.Get() == nullptr) {
    const DWORD err = GetLastError();
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
      PrintLine("  DNS Client service does not exist on this system.");
    } else {
      PrintLine("  Failed to open DNS Client service (error " + std::to_string(err) + ").");
    }
    return;
  }

  // A failed query yields 0 here, so the start is attempted anyway.
  if (CurrentState(service.Get()) == SERVICE_RUNNING) {
    PrintLine("  DNS Client service is already running.");
    return;
  }

  PrintLine("  Starting DNS Client service...");
  if (StartServiceA(service.Get(), 0, nullptr)) {
    WaitUntilStarted(service.Get());
    return;
  }
  const DWORD err = GetLastError();
  // The service may come up between the state check and the start call; that case is reported as
  // already running.
  if (err == ERROR_SERVICE_ALREADY_RUNNING) {
    PrintLine("  DNS Client service is already running.");
  } else if (err == ERROR_ACCESS_DENIED) {
    PrintLine("  Access denied. Run as Administrator to start services.");
  } else {
    PrintLine("  Failed to start DNS Client service (error " + std::to_string(err) + ").");
  }
}

}  // namespace ombrix::dnsrestore
