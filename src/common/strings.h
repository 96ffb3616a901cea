// Small text helpers shared by every layer: quoting for messages and host/port joining.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ombrix {

// The text in double quotes with backslash escapes, as error and console messages show names
// ("domain \"x\" already exists"): quotes, backslashes, control characters and invalid UTF-8 are
// escaped; printable Unicode stays as it is.
std::string Quote(std::string_view s);
// The same, appended to `out`.
void AppendQuoted(std::string& out, std::string_view s);

// The text as a JSON string, quotes included, in the form that is also safe inside HTML: <, >
// and & are written \u003c, \u003e and \u0026, as are the two Unicode line separators; invalid
// UTF-8 becomes \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// Equal when ASCII letters are compared without regard to case (header values, host names).
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The items with `sep` between them.
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// host ":" port, with the host in square brackets when it contains a colon (an IPv6 address).
std::string JoinHostPort(std::string_view host, std::string_view port);

// Splits "host:port" or "[host]:port". The port may be empty; a bare host or a host with more
// than one colon outside brackets fails, with an error that names the address as given.
Error SplitHostPort(std::string_view hostport, std::string& host, std::string& port);
// The same, for callers that only need to know whether it split; either pointer may be null.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// How many single-byte insertions, deletions and substitutions turn one text into the other.
size_t EditDistance(std::string_view a, std::string_view b);
// The candidate that `word` is most likely a misspelling of (one or two changes away, one for
// short words), or an empty text when none is that near.
std::string NearestName(std::string_view word, const std::vector<std::string_view>& candidates);

// Number of UTF-8 code points (invalid bytes count one each), for padding columns of text.
size_t RuneCount(std::string_view s);

// Decodes one UTF-8 sequence at the front of s. Returns the code point and its length; an invalid
// or truncated sequence gives 0xFFFD with length 1.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);

}  // namespace ombrix
