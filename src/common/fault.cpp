/*
 * Turns an escaped exception into a last line on standard error, using what() for a std::exception
 * and "unknown exception" for anything else or a null pointer, then terminates.
 */
#include "common/fault.h"

#include <cstdio>
#include <string>
#include <typeinfo>

namespace ombrix::common {

void DieOnFault(std::string_view where, std::exception_ptr fault) {
  std::string what = "unknown exception";
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "panic: %.*s: %s\n\n", static_cast<int>(where.size()), where.data(), what.c_str());
  std::fflush(stderr);
  std::terminate();
}

}  // namespace ombrix::common
