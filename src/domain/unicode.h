// UTF-8 helpers for domain names: decoding from the back, full Unicode lower-casing and white-space tests.
// Invalid bytes decode as U+FFFD, one byte at a time, so every function is total on any input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/strings.h"

namespace ombrix::domain {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decoding from the front is common/'s DecodeRune.
// The code point ending at the end of s; {U+FFFD, 1} for an invalid tail.
DecodedRune DecodeLastRune(std::string_view s);
// Appends the UTF-8 form of r (U+FFFD for surrogates and values beyond U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// The simple lower-case mapping of every Unicode 14 code point (U+0130 maps to "i").
char32_t ToLowerRune(char32_t r);
// White space as Unicode defines it (the White_Space property).
bool IsSpace(char32_t r);

bool IsAscii(std::string_view s);
// Lower-cases every code point; plain ASCII input takes a byte-wise path.
std::string ToLower(std::string_view s);
// The text in reverse code-point order, lower-cased.
std::string ToLowerReversed(std::string_view s);

}  // namespace ombrix::domain
