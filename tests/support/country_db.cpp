/*
 * Builds a country database by running the writer script with perl, one "range=country" argument
 * per pair, and fails the test with the writer's output unless it exits 0 within 60 seconds.
 */
#include "support/country_db.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/child_process.h"

namespace ombrix::testing {

const char* CountryDbWriter() {
  return OMBRIX_COUNTRY_DB_WRITER;
}

void WriteCountryDb(const std::string& path, const std::vector<std::pair<std::string, std::string>>& ranges) {
  std::vector<std::string> argv{"/usr/bin/perl", CountryDbWriter(), path};
  for (const auto& [range, country] : ranges) argv.push_back(range + "=" + country);
  ChildProcess writer(argv);
  ASSERT_EQ(writer.Wait(std::chrono::seconds(60)), 0) << writer.Output();
}

}  // namespace ombrix::testing
