#include "dnsrestore/resolver_cache.h"

#include <windows.h>

#include "winsupport/console.h"

namespace ombrix::dnsrestore {

void FlushResolverCache() {
  // The function is undocumented and missing from import libraries, so it is looked up at run time.
  HMODULE dnsapi = LoadLibraryA("dnsapi.dll");
  if (dnsapi == nullptr) return;
  // WINAPI is __stdcall in the 32-bit build: without it the caller would also pop the stack the callee
  // already popped. A 64-bit build has one calling convention and would never show the fault.
  using FlushFn = BOOL(WINAPI*)();
  const auto flush =
      reinterpret_cast<FlushFn>(reinterpret_cast<void*>(GetProcAddress(dnsapi, "DnsFlushResolverCache")));
  if (flush != nullptr) {
    winsupport::PrintLine(flush() ? "  DNS cache flushed." : "  Failed to flush DNS cache.");
  }
  FreeLibrary(dnsapi);
}

}  // namespace ombrix::dnsrestore
