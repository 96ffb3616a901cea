// DomainMatcher: the one question a name filter answers, whatever structure sits behind it.
#pragma once

#include <string_view>

namespace ombrix::domain {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view name) const = 0;
};

}  // namespace ombrix::domain
