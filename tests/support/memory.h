// This process's resident memory, for tests that show a peer cannot make us hold much.
#pragma once

#include <fstream>
#include <string>

namespace ombrix::testing {

// ThreadSanitizer keeps shadow memory beside every byte the program touches, several times its size,
// and resident figures include it: bounds on them are scaled by this.
#if defined(__SANITIZE_THREAD__)
inline constexpr long kShadowScale = 4;
#else
inline constexpr long kShadowScale = 1;
#endif

// A line of /proc/self/status in kB ("VmRSS:", "VmHWM:"); -1 when missing.
inline long StatusKB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Sets the peak (VmHWM) back to the resident memory of now, so that the peak of what follows can
// be read.
inline void ResetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace ombrix::testing
