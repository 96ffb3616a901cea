// The end of the process for a programming error caught on a task of our own: an exception that
// escaped a task has no caller to go to, and carrying on would leave waiters hanging for ever.
#pragma once

#include <exception>
#include <string_view>

namespace ombrix::common {

// Writes "panic: <where>: <description>" to standard error and terminates. Call it from inside a
// catch block or with the caught exception.
[[noreturn]] void DieOnFault(std::string_view where, std::exception_ptr fault);

}  // namespace ombrix::common
