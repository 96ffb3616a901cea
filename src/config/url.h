// A URL reader for nameserver addresses: scheme, user information, host, path, query, fragment.
// It follows the usual URL grammar strictly enough that ambiguous texts such as "8.8.8.8:53" are
// rejected instead of guessed at.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace ombrix::config {

struct URL {
  std::string scheme;  // lower-cased; empty when the text has none
  std::string opaque;  // what follows "scheme:" when no "/" does
  bool has_user = false;
  std::string username;  // decoded
  bool has_password = false;
  std::string password;  // decoded
  std::string host;      // host or host:port, IPv6 in brackets, decoded
  std::string path;      // decoded
  bool force_query = false;
  std::string raw_query;
  std::string fragment;  // decoded

  // The text form, with the path, user information and fragment escaped again.
  std::string String() const;
};

// Reads the text as a URL. Errors read `parse "TEXT": reason`.
Result<URL> ParseURL(std::string_view raw);

}  // namespace ombrix::config
