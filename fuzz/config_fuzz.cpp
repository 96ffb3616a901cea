// The configuration file is written by hand: any bytes must either give a configuration or an
// error, never a crash, a hang or a runaway allocation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto raw = ombrix::config::DecodeRawConfig(text);
  if (!raw.ok()) return 0;
  (void)ombrix::config::BuildConfigFromRaw(std::move(*raw));
  return 0;
}
