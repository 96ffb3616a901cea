// A dnsapi.dll without DnsFlushResolverCache, as on a system that lacks the function.
#include <windows.h>

extern "C" __declspec(dllexport) BOOL WINAPI DnsQueryConfig() {
  return FALSE;
}
