// Domain patterns with a value each, and the best match for a host name. A pattern is one of:
//
//   example.com     that name
//   *.example.com   "*" is exactly one label, at any place
//   .example.com    every subdomain
//   +.example.com   the name and every subdomain
//
// Case is ignored, Unicode's (ToUnicodeLower). One task fills a trie; once published, any number
// may read it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrune::trie {

inline constexpr ErrorCode kErrInvalidDomain{"invalid domain"};

// Whether a text can be a pattern: no empty label but the first, no white space at the ends.
bool IsValidDomain(std::string_view domain);
// The labels in lower case (ToUnicodeLower), left to right, of a valid pattern.
std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

// The part of DomainTrie that does not depend on the value type: it maps patterns to numbers.
class PatternIndex {
 public:
  Status Insert(std::string_view pattern, size_t number);
  std::optional<size_t> Search(std::string_view host) const;
  void Foreach(const std::function<bool(const std::string&, size_t)>& visit) const;
  bool IsEmpty() const { return root_.children.empty(); }

 private:
  struct Node {
    // By label, from the right. The empty label stands for one or more labels.
    std::map<std::string, Node, std::less<>> children;
    std::optional<size_t> number;

    std::optional<size_t> Search(std::string_view labels) const;
    bool Walk(const std::string& name,
              const std::function<bool(const std::string&, size_t)>& visit) const;
  };

  Node root_;
};

template <typename T>
class DomainTrie {
 public:
  // A pattern that is already there takes the new value.
  Status Insert(std::string_view pattern, T value) {
    TRY(index_.Insert(pattern, values_.size()));
    values_.push_back(std::move(value));
    return {};
  }

  // Null when nothing matches. From the right, an exact label beats "*", which beats a leading dot.
  const T* Search(std::string_view host) const {
    const auto number = index_.Search(host);
    return number ? &values_[*number] : nullptr;
  }

  // Calls `visit(pattern, value)` until it gives false. Subdomain patterns come in the "+." form.
  template <typename Visit>
  void Foreach(Visit visit) const {
    index_.Foreach([&](const std::string& name, size_t at) { return visit(name, values_[at]); });
  }

  bool IsEmpty() const { return index_.IsEmpty(); }

 private:
  PatternIndex index_;
  std::vector<T> values_;
};

}  // namespace kestrune::trie
