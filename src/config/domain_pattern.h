// Whether a text is a domain pattern that a user meant: the pattern syntax of the domain trie, and
// only characters that a host name can hold. The same check serves the policies (added through the
// policy command or the control API, and read at start) and the configuration file's domain keys.
#pragma once

#include <string>

#include "common/error.h"

namespace ombrix::config {

// No error when `pattern` is usable; otherwise `invalid domain "X": why`, with a note on what
// would be right where one helps.
Error CheckDomainPattern(const std::string& pattern);

}  // namespace ombrix::config
