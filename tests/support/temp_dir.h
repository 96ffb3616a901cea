// A fresh folder for one test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace ombrix::testing {

// Each test gets its own folder from mkdtemp, which replaces the six X characters with a unique
// suffix; SetUp stops the test when that fails.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ombrix-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The result is dir_ joined to rel with a slash.
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string dir_;
};

}  // namespace ombrix::testing
