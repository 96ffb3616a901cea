// The policy file may be edited by hand: decoding any bytes must not crash, and whatever decodes
// must survive a write and a read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/ombrix-dns/policy_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto entries = ombrix::cmd::decodePolicies(text);
  if (!entries.ok()) return 0;
  const std::string encoded = ombrix::cmd::encodePolicies(*entries);
  auto again = ombrix::cmd::decodePolicies(encoded);
  if (!again.ok() || *again != *entries) std::abort();
  if (ombrix::cmd::encodePolicies(*again) != encoded) std::abort();
  return 0;
}
