// Skipper: the fake-IP filter. In blacklist mode names that match the list are resolved for
// real; in whitelist mode only names that match get fake addresses. Read-only once built.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "domain/domain_matcher.h"

namespace ombrix::dns::fakeip {

enum class FilterMode { kBlacklist = 0, kWhitelist = 1, kRule = 2 };

// "blacklist", "whitelist", "rule".
std::string_view FilterModeString(FilterMode mode);

// The filter of the flags configuration (blacklist): local names and time servers.
inline constexpr std::array<std::string_view, 9> kDefaultFakeIpFilter = {
    "*.lan",      "*.local",    "*.localhost", "*.direct",  "time.*.com",
    "time.*.gov", "time.*.edu", "ntp.*.com",   "ntp.*.net",
};

struct Skipper {
  std::vector<std::shared_ptr<const domain::DomainMatcher>> host;
  FilterMode mode = FilterMode::kBlacklist;

  // Whether the fake-IP step must leave this name alone. The name comes without its trailing
  // dot, in the case in which it arrived.
  bool ShouldSkipped(std::string_view name) const;
};

// A filter from domain patterns: an empty list gives a blacklist that skips nothing, whatever
// `mode` says; "whitelist" (exactly) selects whitelist, anything else blacklist. A pattern
// that the domain trie rejects fails with "insert fakeip filter domain %q: invalid domain".
Result<std::shared_ptr<const Skipper>> BuildSkipper(std::span<const std::string_view> domains,
                                                    std::string_view mode);
Result<std::shared_ptr<const Skipper>> BuildSkipper(const std::vector<std::string>& domains,
                                                    std::string_view mode);

}  // namespace ombrix::dns::fakeip
