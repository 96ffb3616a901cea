#include "domain/unicode.h"

#include <gtest/gtest.h>

namespace ombrix::domain {
namespace {

TEST(Unicode, ToLowerCoversScripts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"MiXeD.Example.COM", "mixed.example.com"},
      {"\xC3\x80\xC3\x89\xC3\x96\xC3\x9E", "\xC3\xA0\xC3\xA9\xC3\xB6\xC3\xBE"},  // ÀÉÖÞ -> àéöþ
      {"\xC3\x97\xC3\x9F", "\xC3\x97\xC3\x9F"},  // × and ß have no lower form
      {"\xC4\x80\xC5\x81\xC5\xB8\xC5\xBD", "\xC4\x81\xC5\x82\xC3\xBF\xC5\xBE"},  // ĀŁŸŽ -> āłÿž
      {"\xC4\xB0", "i"},                                                         // İ -> i (simple mapping)
      {"\xCE\x91\xCE\xA9\xCE\x86\xCE\x8F", "\xCE\xB1\xCF\x89\xCE\xAC\xCF\x8E"},  // ΑΩΆΏ -> αωάώ
      {"\xD0\x81\xD0\x90\xD0\xAF\xD2\x90", "\xD1\x91\xD0\xB0\xD1\x8F\xD2\x91"},  // ЁАЯҐ -> ёаяґ
      {"\xE1\xBA\x9E\xE2\x84\xAA",
       "\xC3\x9F"
       "k"},                                     // ẞ and Kelvin sign
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},          // fullwidth A
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret (4-byte form)
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},                                                     // invalid byte -> U+FFFD
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong '/' is 3 bad bytes
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(Unicode, ToLowerReversedKeepsCharactersWhole) {
  EXPECT_EQ(ToLowerReversed("Ab.C"), "c.ba");
  // ПР.рф reversed by characters, not bytes.
  EXPECT_EQ(ToLowerReversed("\xD0\x9F\xD0\xA0.\xD1\x80\xD1\x84"), "\xD1\x84\xD1\x80.\xD1\x80\xD0\xBF");
  EXPECT_EQ(ToLowerReversed("a\xC3"),
            "\xEF\xBF\xBD"
            "a");  // truncated sequence at the end
  EXPECT_EQ(ToLowerReversed("\xC3\xA9\x80"), "\xEF\xBF\xBD\xC3\xA9");
  EXPECT_EQ(ToLowerReversed(""), "");
}

TEST(Unicode, IsSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'a', U'.', U'\u200B', U'\uFEFF', U'\u00AD', U'\u0000'}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace ombrix::domain
