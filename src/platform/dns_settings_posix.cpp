/*
 * Outside Windows, every DNS settings call that returns an error refuses with the same one. The
 * calls that return nothing do nothing, and restoring reports every adapter as failed.
 */
#ifndef _WIN32
#include "platform/dns_settings.h"

namespace ombrix::platform {

namespace {

Error NeedsWindows() {
  return Error::New("changing the system's DNS servers needs Windows");
}

}  // namespace

Result<std::vector<DnsAdapter>> FindDnsAdapters(const std::vector<std::string>&) {
  return NeedsWindows();
}
Error CheckCanChangeDns(const std::vector<DnsAdapter>&) {
  return NeedsWindows();
}
Result<AdapterDns> ReadAdapterDns(const DnsAdapter&) {
  return NeedsWindows();
}
Error WriteAdapterDns(const DnsAdapter&, const AdapterDns&) {
  return NeedsWindows();
}
void AnnounceDnsChange() {}
Error WriteSavedSystemDns(const std::string&, const SavedSystemDns&) {
  return NeedsWindows();
}
Result<std::optional<SavedSystemDns>> ReadSavedSystemDns(const std::string&) {
  return NeedsWindows();
}
void RemoveSavedSystemDns(const std::string&, int) {}
// Nothing can be written back here, so each saved adapter's name is returned, in saved order. No
// saved adapters gives an empty list.
std::vector<std::string> RestoreSystemDns(const SavedSystemDns& saved) {
  std::vector<std::string> failed;
  for (const auto& a : saved.adapters) failed.push_back(a.adapter.name);
  return failed;
}

}  // namespace ombrix::platform
#endif
