#include "dns_client_service.h"

#include <windows.h>

#include <string>

#include "console.h"

namespace ombrix::dnsrestore {

namespace {

constexpr int kStartPolls = 15;
constexpr DWORD kPollIntervalMs = 1000;

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// The service's current state, or 0 when it cannot be queried.
DWORD currentState(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    return 0;
  }
  return status.dwCurrentState;
}

void waitUntilStarted(SC_HANDLE service) {
  for (int poll = 0; poll < kStartPolls; ++poll) {
    Sleep(kPollIntervalMs);
    const DWORD state = currentState(service);
    if (state == SERVICE_RUNNING) {
      printLine("  DNS Client service started successfully.");
      return;
    }
    if (state == SERVICE_STOPPED) {
      printLine("  DNS Client service failed to start.");
      return;
    }
  }
  // Still pending after the last poll: the service may yet come up, so nothing is claimed.
}

}  // namespace

void startDnsClientService() {
  const ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) {
    printLine("  Failed to open Service Control Manager (error " + std::to_string(GetLastError()) + ").");
    printLine("  This operation requires Administrator privileges.");
    return;
  }

  const ServiceHandle service(OpenServiceA(manager.get(), "Dnscache", SERVICE_START | SERVICE_QUERY_STATUS));
  if (service.get() == nullptr) {
    const DWORD err = GetLastError();
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
      printLine("  DNS Client service does not exist on this system.");
    } else {
      printLine("  Failed to open DNS Client service (error " + std::to_string(err) + ").");
    }
    return;
  }

  if (currentState(service.get()) == SERVICE_RUNNING) {
    printLine("  DNS Client service is already running.");
    return;
  }

  printLine("  Starting DNS Client service...");
  if (StartServiceA(service.get(), 0, nullptr)) {
    waitUntilStarted(service.get());
    return;
  }
  const DWORD err = GetLastError();
  if (err == ERROR_SERVICE_ALREADY_RUNNING) {
    printLine("  DNS Client service is already running.");
  } else if (err == ERROR_ACCESS_DENIED) {
    printLine("  Access denied. Run as Administrator to start services.");
  } else {
    printLine("  Failed to start DNS Client service (error " + std::to_string(err) + ").");
  }
}

}  // namespace ombrix::dnsrestore
