// The configuration file is written by hand: any bytes must either give a configuration or an
// error, never a crash, a hang or a runaway allocation. A document that decodes must read back the
// same once written out; an error must point at a place inside the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "config/config.h"
#include "domain/unicode.h"

namespace {

// The lines of `text`, as line numbers count them: each LF ends one (a CR before it is part of
// the line).
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string_view::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

bool Utf8(std::string_view t) {
  for (size_t i = 0; i < t.size();) {
    const auto r = ombrix::DecodeRune(t.substr(i));
    if (r.rune == ombrix::domain::kReplacementChar && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

// YAML text is Unicode: a value that is not UTF-8 cannot be written so that it reads back.
bool AllUtf8(const ombrix::config::RawConfig& c) {
  auto all = [](const std::vector<std::string>& v) { return std::all_of(v.begin(), v.end(), Utf8); };
  for (const std::string* t : {&c.listen, &c.enhanced_mode, &c.fake_ip_range, &c.fake_ip_range6,
                               &c.fake_ip_filter_mode, &c.cache_algorithm, &c.fallback_filter.geoip_code}) {
    if (!Utf8(*t)) return false;
  }
  if (!all(c.fake_ip_filter) || !all(c.nameserver) || !all(c.fallback) || !all(c.default_nameserver) ||
      !all(c.fallback_filter.ipcidr) || !all(c.fallback_filter.domain))
    return false;
  for (const auto& [k, v] : c.nameserver_policy) {
    if (!Utf8(k) || !Utf8(v)) return false;
  }
  for (const auto& [k, v] : c.hosts) {
    if (!Utf8(k) || !Utf8(v)) return false;
  }
  return true;
}

// An error that names a place ("line 3, column 13: ...") names a line of the text. (Columns are
// counted by the YAML reader in its own way for bytes that are not plain UTF-8 text.)
void CheckPosition(std::string_view text, const std::string& error) {
  unsigned line = 0, column = 0;
  if (std::sscanf(error.c_str(), "line %u, column %u:", &line, &column) != 2) return;
  if (line < 1 || line > Lines(text).size() || column < 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto raw = ombrix::config::DecodeRawConfig(text);
  if (!raw.ok()) {
    CheckPosition(text, raw.error().Text());
    return 0;
  }
  if (AllUtf8(*raw)) {
    const std::string written = ombrix::config::EncodeRawConfig(*raw);
    auto again = ombrix::config::DecodeRawConfig(written);
    if (!again.ok() || !(*again == *raw)) std::abort();
  }
  (void)ombrix::config::BuildConfigFromRaw(std::move(*raw));
  return 0;
}
