/*
 * Checks Base64Encode against the RFC 4648 vectors, padding included. It then checks
 * Base64UrlEncode, which gives "-" and "_" in place of "+" and "/" and leaves out the "=" padding.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ombrix {
namespace {

TEST(Base64, Vectors) {
  // RFC 4648 section 10, and the two characters where the URL alphabet differs.
  const std::vector<std::pair<std::string, std::string>> std_cases = {{"", ""},
                                                                      {"f", "Zg=="},
                                                                      {"fo", "Zm8="},
                                                                      {"foo", "Zm9v"},
                                                                      {"foob", "Zm9vYg=="},
                                                                      {"fooba", "Zm9vYmE="},
                                                                      {"foobar", "Zm9vYmFy"},
                                                                      {"\xfb\xff", "+/8="}};
  // The input is streamed so that a failing case names it.
  for (const auto& [in, out] : std_cases) EXPECT_EQ(Base64Encode(in), out) << in;
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64UrlEncode("foob"), "Zm9vYg");
  // Six bytes, a multiple of three, make exactly eight characters, so neither alphabet adds
  // padding here, zero bytes included.
  EXPECT_EQ(Base64UrlEncode(std::string("\0\0\1\0\0\1", 6)), "AAABAAAB");
}

}  // namespace
}  // namespace ombrix
