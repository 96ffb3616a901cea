#include "resolver_cache.h"

#include <windows.h>

#include "console.h"

namespace ombrix::dnsrestore {

void flushResolverCache() {
  // The function is undocumented and missing from import libraries, so it is looked up at run time.
  HMODULE dnsapi = LoadLibraryA("dnsapi.dll");
  if (dnsapi == nullptr) return;
  using FlushFn = BOOL(WINAPI*)();
  const auto flush =
      reinterpret_cast<FlushFn>(reinterpret_cast<void*>(GetProcAddress(dnsapi, "DnsFlushResolverCache")));
  if (flush != nullptr) {
    printLine(flush() ? "  DNS cache flushed." : "  Failed to flush DNS cache.");
  }
  FreeLibrary(dnsapi);
}

}  // namespace ombrix::dnsrestore
