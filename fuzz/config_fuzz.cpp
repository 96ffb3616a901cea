// The configuration file is written by hand: any bytes must either give a configuration or an
// error, never a crash, a hang or a runaway allocation. A document that decodes must read back the
// same once written out; an error must point at a place inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace {

// The lines of `text` as YAML counts them: LF, CR LF and a lone CR each end one.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

// An error that names a place ("line 3, column 13: ...") names one inside the text: a line that
// exists and a column at most one past its end.
void CheckPosition(std::string_view text, const std::string& error) {
  unsigned line = 0, column = 0;
  if (std::sscanf(error.c_str(), "line %u, column %u:", &line, &column) != 2) return;
  const auto lines = Lines(text);
  if (line < 1 || line > lines.size()) std::abort();
  if (column < 1 || column > lines[line - 1].size() + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto raw = ombrix::config::DecodeRawConfig(text);
  if (!raw.ok()) {
    CheckPosition(text, raw.error().Text());
    return 0;
  }
  const std::string written = ombrix::config::EncodeRawConfig(*raw);
  auto again = ombrix::config::DecodeRawConfig(written);
  if (!again.ok() || !(*again == *raw)) std::abort();
  (void)ombrix::config::BuildConfigFromRaw(std::move(*raw));
  return 0;
}
