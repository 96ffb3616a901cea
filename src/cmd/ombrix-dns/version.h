// The program's version, shown by `version`, in the usage header and in the start report.
#pragma once

namespace ombrix::cmd {
inline constexpr const char* kVersion = OMBRIX_VERSION;
}
