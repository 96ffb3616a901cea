/*
 * Outside Windows every service call fails with ServiceErrc::kNeedsWindows in its own "service"
 * category. IsElevated answers false, RemoveEventSource does nothing, and WindowsErrorText gives
 * only the number.
 */
#ifndef _WIN32
#include "platform/service.h"

namespace ombrix::platform {

namespace {

class ServiceCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "service"; }
  // Only kNeedsWindows has its own text here; any other code reads as "service error" and the
  // number, for example "service error 3".
  std::string message(int code) const override {
    return code == static_cast<int>(ServiceErrc::kNeedsWindows) ? "needs the Windows service manager"
                                                                : "service error " + std::to_string(code);
  }
};

Error NeedsWindows() {
  return Error::FromCode(MakeErrorCode(ServiceErrc::kNeedsWindows));
}

}  // namespace

std::error_code MakeErrorCode(ServiceErrc e) {
  // One category object for the whole process: std::error_category compares by address, so every
  // code has to use this same instance.
  static const ServiceCategoryImpl kCategory;
  return {static_cast<int>(e), kCategory};
}

// No check of administrator rights is made outside Windows.
bool IsElevated() {
  return false;
}

Error InstallService(const ServiceDefinition&) {
  return NeedsWindows();
}
Error UninstallService(const std::string&, int) {
  return NeedsWindows();
}
Error AddEventSource(const std::string&, const std::string&) {
  return NeedsWindows();
}
void RemoveEventSource(const std::string&) {}
Result<ServiceStatus> GetServiceStatus(const std::string&) {
  return NeedsWindows();
}
Result<ServiceSettings> GetServiceSettings(const std::string&) {
  return NeedsWindows();
}
Error RequestServiceStart(const std::string&) {
  return NeedsWindows();
}
Result<bool> RequestServiceStop(const std::string&) {
  return NeedsWindows();
}
Result<ServiceStatus> WaitServiceSettled(const std::string&, int) {
  return NeedsWindows();
}
// There is no system message table here, so 1066 gives "error 1066".
std::string WindowsErrorText(uint32_t code) {
  return "error " + std::to_string(code);
}
Result<int> ServiceRun::Run(const std::string&, const std::function<int(ServiceRun&)>&) {
  return NeedsWindows();
}

}  // namespace ombrix::platform
#endif
