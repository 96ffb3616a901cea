// DomainTrie: domain patterns ("example.com", "*.example.com", ".example.com", "+.example.com")
// stored label by label from the top-level label down, each with a value; Search finds the
// pattern that applies to a name: exact labels first, then "*", then the nearest dot wildcard.
// Built by one task, then only read (any number of readers, no lock).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "domain/domain_set.h"

namespace ombrix::domain {

namespace detail {
// Made on first use, so that an Insert from another file's static initialiser still fails.
const Error& InvalidDomain();
}  // namespace detail

// Insert's error for a pattern that breaks the syntax; test with err.Is(ErrInvalidDomain).
extern const Error& err_invalid_domain;

// The lower-cased labels of a pattern or name, first label first; nothing when it is invalid.
std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

namespace detail {

inline constexpr std::string_view kWildcard = "*";
inline constexpr std::string_view kDotWildcard = "";
inline constexpr std::string_view kComplexWildcard = "+";

// ValidAndSplitDomain without a vector of strings per call: `lowered` holds the text and `labels`
// views into it. Used on the lookup path.
bool ValidAndSplit(std::string_view domain, std::string& lowered, std::vector<std::string_view>& labels);

struct LabelHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace detail

template <class V>
class Node {
 public:
  using ChildMap = std::unordered_map<std::string, std::unique_ptr<Node>, detail::LabelHash, std::equal_to<>>;

  // Present only while the node has two or more children; a single child lives in
  // childNode/childStr, which saves a hash table on the long single-child chains of a trie.
  std::unique_ptr<ChildMap> child_map;
  std::unique_ptr<Node> child_node;
  std::string child_str;
  bool inited = false;
  V data{};

  const Node* GetChild(std::string_view label) const {
    if (child_map) {
      auto it = child_map->find(label);
      return it == child_map->end() ? nullptr : it->second.get();
    }
    if (child_node && child_str == label) return child_node.get();
    return nullptr;
  }

  Node* GetOrNewChild(std::string_view label) {
    if (child_map) {
      auto it = child_map->find(label);
      if (it != child_map->end()) return it->second.get();
      auto [ins, _] = child_map->emplace(std::string(label), std::make_unique<Node>());
      return ins->second.get();
    }
    if (child_node) {
      if (child_str == label) return child_node.get();
      child_map = std::make_unique<ChildMap>();
      child_map->emplace(std::move(child_str), std::move(child_node));
      child_str.clear();
      auto [ins, _] = child_map->emplace(std::string(label), std::make_unique<Node>());
      return ins->second.get();
    }
    child_node = std::make_unique<Node>();
    child_str = std::string(label);
    return child_node.get();
  }

  // Calls f(label, child) for every child, an only child included.
  template <class F>
  void ForEachChild(F&& f) const {
    if (child_map) {
      for (const auto& [label, child] : *child_map) f(std::string_view(label), *child);
    } else if (child_node) {
      f(std::string_view(child_str), *child_node);
    }
  }

  void Optimize() {
    if (child_map) {
      if (child_map->empty()) {
        child_map.reset();
      } else if (child_map->size() == 1) {
        auto it = child_map->begin();
        child_str = it->first;
        child_node = std::move(it->second);
        child_map.reset();
      } else {
        // Rebuilt with room for exactly its entries: the table grew by doubling during insertion.
        auto compact = std::make_unique<ChildMap>();
        compact->reserve(child_map->size());
        while (!child_map->empty()) {
          auto entry = child_map->extract(child_map->begin());
          entry.key().shrink_to_fit();
          entry.mapped()->Optimize();
          compact->insert(std::move(entry));
        }
        child_map = std::move(compact);
        return;
      }
    }
    if (child_node) {
      child_str.shrink_to_fit();
      child_node->Optimize();
    }
  }
};

template <class V>
class DomainTrie {
 public:
  DomainTrie() : root_(std::make_unique<Node<V>>()) {}

  // Stores the pattern; storing it again replaces its value. "+.x" stores x and ".x".
  Error Insert(std::string_view domain, V data) {
    auto parts = ValidAndSplitDomain(domain);
    if (!parts) return detail::InvalidDomain();
    std::vector<std::string>& labels = *parts;
    if (labels.front() == detail::kComplexWildcard) {
      Insert(std::span<const std::string>(labels).subspan(1), data);
      labels.front() = std::string(detail::kDotWildcard);
    }
    Insert(labels, std::move(data));
    return {};
  }

  // The node of the pattern that applies to the name, or nullptr; the value is node->data.
  const Node<V>* Search(std::string_view domain) const {
    std::string lowered;
    std::vector<std::string_view> labels;
    if (!detail::ValidAndSplit(domain, lowered, labels) || labels.front().empty()) return nullptr;
    const Node<V>* n = Search(root_.get(), labels);
    return (n && n->inited) ? n : nullptr;
  }

  // Turns one-entry tables back into the single-child form and trims the rest; run after the
  // last Insert. Lookups give the same results before and after.
  void Optimize() { root_->Optimize(); }

  // Calls visitor(pattern) once per stored pattern; dot wildcards are reported as "+.x".
  void Foreach(const std::function<void(const std::string&)>& visitor) const {
    std::vector<std::string_view> path;
    root_->ForEachChild([&](std::string_view label, const Node<V>& child) {
      path.assign(1, label);
      Walk(child, path, visitor);
      if (child.inited) Report(path, visitor);
    });
  }

  // The compact set of all stored patterns (values dropped); nullptr when the trie is empty.
  std::shared_ptr<const DomainSet> NewDomainSet() const {
    std::vector<std::string> keys;
    Foreach([&](const std::string& pattern) { keys.push_back(pattern); });
    return DomainSet::Build(std::move(keys));
  }

  const Node<V>& Root() const { return *root_; }

 private:
  void Insert(std::span<const std::string> labels, V data) {
    Node<V>* n = root_.get();
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) n = n->GetOrNewChild(*it);
    n->inited = true;
    n->data = std::move(data);
  }

  // Depth-first with backtracking: an exact label is explored fully before "*", and "*" before
  // the dot wildcard, so a deeper exact or single-label match beats an enclosing dot wildcard.
  static const Node<V>* Search(const Node<V>* node, std::span<const std::string_view> labels) {
    if (labels.empty()) return node;
    std::span<const std::string_view> rest = labels.first(labels.size() - 1);
    if (const Node<V>* c = node->GetChild(labels.back())) {
      if (const Node<V>* n = Search(c, rest); n && n->inited) return n;
    }
    if (const Node<V>* c = node->GetChild(detail::kWildcard)) {
      if (const Node<V>* n = Search(c, rest); n && n->inited) return n;
    }
    return node->GetChild(detail::kDotWildcard);
  }

  // `path` holds the labels from the current node up to the top, current label first.
  static void Walk(const Node<V>& node, std::vector<std::string_view>& path,
                   const std::function<void(const std::string&)>& visitor) {
    node.ForEachChild([&](std::string_view label, const Node<V>& child) {
      path.insert(path.begin(), label);
      Walk(child, path, visitor);
      if (child.inited) Report(path, visitor);
      path.erase(path.begin());
    });
  }

  static void Report(const std::vector<std::string_view>& path,
                     const std::function<void(const std::string&)>& visitor) {
    std::string text;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i) text += '.';
      text += path[i];
    }
    if (!text.empty() && text.front() == '.') text.insert(text.begin(), '+');
    visitor(text);
  }

  std::unique_ptr<Node<V>> root_;
};

}  // namespace ombrix::domain
