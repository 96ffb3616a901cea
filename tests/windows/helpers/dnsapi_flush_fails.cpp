// A dnsapi.dll whose DnsFlushResolverCache always reports failure, so the tests can see that line.
#include <windows.h>

extern "C" __declspec(dllexport) BOOL WINAPI DnsFlushResolverCache() {
  return FALSE;
}
