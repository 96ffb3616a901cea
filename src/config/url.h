// A URL reader for nameserver addresses: scheme, user information, host, path, query, fragment.
// It follows the usual URL grammar strictly enough that ambiguous texts such as "8.8.8.8:53" are
// rejected instead of guessed at.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace ombrix::config {

struct URL {
  std::string Scheme;  // lower-cased; empty when the text has none
  std::string Opaque;  // what follows "scheme:" when no "/" does
  bool HasUser = false;
  std::string Username;  // decoded
  bool HasPassword = false;
  std::string Password;  // decoded
  std::string Host;      // host or host:port, IPv6 in brackets, decoded
  std::string Path;      // decoded
  bool ForceQuery = false;
  std::string RawQuery;
  std::string Fragment;  // decoded

  // The text form, with the path, user information and fragment escaped again.
  std::string String() const;
};

// Reads the text as a URL. Errors read `parse "TEXT": reason`.
Result<URL> ParseURL(std::string_view raw);

}  // namespace ombrix::config
