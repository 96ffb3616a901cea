/*
 * Decides which names the fake-IP step leaves alone. BuildSkipper puts the patterns into a domain
 * trie and keeps the trie's domain set as its only matcher. ShouldSkipped checks a name against
 * the matchers and inverts the result in whitelist mode.
 */
#include "dns/fakeip/skipper.h"

#include <variant>

#include <fmt/format.h>

#include "common/strings.h"
#include "domain/domain_trie.h"

namespace ombrix::dns::fakeip {

std::string_view FilterModeString(FilterMode mode) {
  switch (mode) {
    case FilterMode::kBlacklist:
      return "blacklist";
    case FilterMode::kWhitelist:
      return "whitelist";
    case FilterMode::kRule:
      return "rule";
  }
  return "unknown";
}

bool Skipper::ShouldSkipped(std::string_view name) const {
  bool matched = false;
  for (const auto& m : host) {
    if (m && m->MatchDomain(name)) {
      matched = true;
      break;
    }
  }
  // In whitelist mode, names that match nothing are skipped; in the other modes, matching names
  // are skipped.
  if (mode == FilterMode::kWhitelist) return !matched;
  return matched;
}

Result<std::shared_ptr<const Skipper>> BuildSkipper(std::span<const std::string_view> domains,
                                                    std::string_view mode) {
  auto skipper = std::make_shared<Skipper>();
  if (domains.empty()) return std::shared_ptr<const Skipper>(std::move(skipper));
  domain::DomainTrie<std::monostate> tree;
  for (std::string_view d : domains) {
    // The first rejected pattern ends the build with an error, and no skipper is returned.
    if (Error err = tree.Insert(d, {})) {
      return Error::Wrap(fmt::format("insert fakeip filter domain {}", Quote(d)), err);
    }
  }
  skipper->mode = mode == "whitelist" ? FilterMode::kWhitelist : FilterMode::kBlacklist;
  // A null domain set adds no matcher, so such a skipper matches no name.
  if (auto set = tree.NewDomainSet()) skipper->host.push_back(std::move(set));
  return std::shared_ptr<const Skipper>(std::move(skipper));
}

Result<std::shared_ptr<const Skipper>> BuildSkipper(const std::vector<std::string>& domains,
                                                    std::string_view mode) {
  // The views point into `domains`, which outlives the call they are passed to.
  std::vector<std::string_view> views(domains.begin(), domains.end());
  return BuildSkipper(std::span<const std::string_view>(views), mode);
}

}  // namespace ombrix::dns::fakeip
