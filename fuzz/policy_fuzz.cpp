// The policy file may be edited by hand: decoding any bytes must not crash, and whatever decodes
// must survive a write and a read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "policy/policy_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto entries = ombrix::policy::DecodePolicies(text);
  if (!entries.ok()) return 0;
  const std::string encoded = ombrix::policy::EncodePolicies(*entries);
  auto again = ombrix::policy::DecodePolicies(encoded);
  if (!again.ok() || *again != *entries) std::abort();
  if (ombrix::policy::EncodePolicies(*again) != encoded) std::abort();
  return 0;
}
