// A small GeoIP country database written by Debian's MaxMind DB writer, for tests that need one.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ombrix::testing {

// Writes `path` with each range ("203.0.113.0/25", "2001:db8::/33") in its country ("NL").
// Fails the test (an assertion from a helper: check HasFatalFailure) when the writer fails.
void WriteCountryDb(const std::string& path, const std::vector<std::pair<std::string, std::string>>& ranges);

// The writer script, for tests that run it themselves.
const char* CountryDbWriter();

}  // namespace ombrix::testing
