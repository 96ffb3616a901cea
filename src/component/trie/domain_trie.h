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
#include "component/trie/domain_set.h"

namespace ombrix::trie {

namespace detail {
// Made on first use, so that an Insert from another file's static initialiser still fails.
const Error& invalidDomain();
}  // namespace detail

// Insert's error for a pattern that breaks the syntax; test with err.Is(ErrInvalidDomain).
extern const Error& ErrInvalidDomain;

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
  std::unique_ptr<ChildMap> childMap;
  std::unique_ptr<Node> childNode;
  std::string childStr;
  bool inited = false;
  V data{};

  const Node* getChild(std::string_view label) const {
    if (childMap) {
      auto it = childMap->find(label);
      return it == childMap->end() ? nullptr : it->second.get();
    }
    if (childNode && childStr == label) return childNode.get();
    return nullptr;
  }

  Node* getOrNewChild(std::string_view label) {
    if (childMap) {
      auto it = childMap->find(label);
      if (it != childMap->end()) return it->second.get();
      auto [ins, _] = childMap->emplace(std::string(label), std::make_unique<Node>());
      return ins->second.get();
    }
    if (childNode) {
      if (childStr == label) return childNode.get();
      childMap = std::make_unique<ChildMap>();
      childMap->emplace(std::move(childStr), std::move(childNode));
      childStr.clear();
      auto [ins, _] = childMap->emplace(std::string(label), std::make_unique<Node>());
      return ins->second.get();
    }
    childNode = std::make_unique<Node>();
    childStr = std::string(label);
    return childNode.get();
  }

  // Calls f(label, child) for every child, an only child included.
  template <class F>
  void forEachChild(F&& f) const {
    if (childMap) {
      for (const auto& [label, child] : *childMap) f(std::string_view(label), *child);
    } else if (childNode) {
      f(std::string_view(childStr), *childNode);
    }
  }

  void optimize() {
    if (childMap) {
      if (childMap->empty()) {
        childMap.reset();
      } else if (childMap->size() == 1) {
        auto it = childMap->begin();
        childStr = it->first;
        childNode = std::move(it->second);
        childMap.reset();
      } else {
        // Rebuilt with room for exactly its entries: the table grew by doubling during insertion.
        auto compact = std::make_unique<ChildMap>();
        compact->reserve(childMap->size());
        while (!childMap->empty()) {
          auto entry = childMap->extract(childMap->begin());
          entry.key().shrink_to_fit();
          entry.mapped()->optimize();
          compact->insert(std::move(entry));
        }
        childMap = std::move(compact);
        return;
      }
    }
    if (childNode) {
      childStr.shrink_to_fit();
      childNode->optimize();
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
    if (!parts) return detail::invalidDomain();
    std::vector<std::string>& labels = *parts;
    if (labels.front() == detail::kComplexWildcard) {
      insert(std::span<const std::string>(labels).subspan(1), data);
      labels.front() = std::string(detail::kDotWildcard);
    }
    insert(labels, std::move(data));
    return {};
  }

  // The node of the pattern that applies to the name, or nullptr; the value is node->data.
  const Node<V>* Search(std::string_view domain) const {
    std::string lowered;
    std::vector<std::string_view> labels;
    if (!detail::ValidAndSplit(domain, lowered, labels) || labels.front().empty()) return nullptr;
    const Node<V>* n = search(root_.get(), labels);
    return (n && n->inited) ? n : nullptr;
  }

  // Turns one-entry tables back into the single-child form and trims the rest; run after the
  // last Insert. Lookups give the same results before and after.
  void Optimize() { root_->optimize(); }

  // Calls visitor(pattern) once per stored pattern; dot wildcards are reported as "+.x".
  void Foreach(const std::function<void(const std::string&)>& visitor) const {
    std::vector<std::string_view> path;
    root_->forEachChild([&](std::string_view label, const Node<V>& child) {
      path.assign(1, label);
      walk(child, path, visitor);
      if (child.inited) report(path, visitor);
    });
  }

  // The compact set of all stored patterns (values dropped); nullptr when the trie is empty.
  std::shared_ptr<const DomainSet> NewDomainSet() const {
    std::vector<std::string> keys;
    Foreach([&](const std::string& pattern) { keys.push_back(pattern); });
    return DomainSet::Build(std::move(keys));
  }

  const Node<V>& root() const { return *root_; }

 private:
  void insert(std::span<const std::string> labels, V data) {
    Node<V>* n = root_.get();
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) n = n->getOrNewChild(*it);
    n->inited = true;
    n->data = std::move(data);
  }

  // Depth-first with backtracking: an exact label is explored fully before "*", and "*" before
  // the dot wildcard, so a deeper exact or single-label match beats an enclosing dot wildcard.
  static const Node<V>* search(const Node<V>* node, std::span<const std::string_view> labels) {
    if (labels.empty()) return node;
    std::span<const std::string_view> rest = labels.first(labels.size() - 1);
    if (const Node<V>* c = node->getChild(labels.back())) {
      if (const Node<V>* n = search(c, rest); n && n->inited) return n;
    }
    if (const Node<V>* c = node->getChild(detail::kWildcard)) {
      if (const Node<V>* n = search(c, rest); n && n->inited) return n;
    }
    return node->getChild(detail::kDotWildcard);
  }

  // `path` holds the labels from the current node up to the top, current label first.
  static void walk(const Node<V>& node, std::vector<std::string_view>& path,
                   const std::function<void(const std::string&)>& visitor) {
    node.forEachChild([&](std::string_view label, const Node<V>& child) {
      path.insert(path.begin(), label);
      walk(child, path, visitor);
      if (child.inited) report(path, visitor);
      path.erase(path.begin());
    });
  }

  static void report(const std::vector<std::string_view>& path,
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

}  // namespace ombrix::trie
