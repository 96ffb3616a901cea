// A URL reader for nameserver addresses: scheme, user information, host, path, query, fragment.
// It follows the usual URL grammar strictly enough that ambiguous texts such as "8.8.8.8:53" are
// rejected instead of guessed at.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace ombrix {

struct Url {
  std::string scheme;  // lower-cased; empty when the text has none
  std::string opaque;  // what follows "scheme:" when no "/" does
  bool has_user = false;
  std::string username;  // decoded
  bool has_password = false;
  std::string password;  // decoded
  std::string host;      // host or host:port, IPv6 in brackets, decoded
  std::string path;      // decoded
  // The path as it was written, when that differs from the escaping String() would choose
  // ("/a%2Fb" for the path "/a/b"): an escaped "/" names another resource than a plain one.
  std::string raw_path;
  bool force_query = false;
  std::string raw_query;
  std::string fragment;  // decoded

  // The path as it goes on the wire: raw_path when it is a valid escaping of path, else path escaped.
  std::string EscapedPath() const;
  // The text form, with the path, user information and fragment escaped again.
  std::string String() const;
  // String() with the password, if any, replaced by "xxxxx": the form for logs and messages.
  std::string Redacted() const;
};

// The URL text with the password of its user information, if it has one, replaced by "xxxxx", and
// everything else as written: the form in which a URL that a user gave is printed or returned. It
// reads only as much of the text as it needs, so that a text that is no valid URL (a stored
// nameserver that fails to parse) keeps its password hidden as well.
std::string RedactUrl(std::string_view text);

// Reads the text as a URL. Errors read `parse "TEXT": reason`.
Result<Url> ParseUrl(std::string_view raw);

}  // namespace ombrix
