/*
 * Builds the text given to on_change: the first four changes joined by commas, then a count of the
 * rest, so six changes end in " and 2 more".
 */
#include "platform/network_watch.h"

#include <fmt/format.h>

namespace ombrix::platform {

std::string DescribeChanges(const std::vector<std::string>& changes) {
  constexpr size_t kShown = 4;
  std::string text;
  for (size_t i = 0; i < changes.size() && i < kShown; ++i) {
    if (i > 0) text += ", ";
    text += changes[i];
  }
  if (changes.size() > kShown) text += fmt::format(" and {} more", changes.size() - kShown);
  return text;
}

}  // namespace ombrix::platform
