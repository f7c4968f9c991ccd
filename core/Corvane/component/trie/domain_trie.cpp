#include "core/Corvane/component/trie/domain_trie.h"

#include <algorithm>

#include "base/text.h"
#include "base/unicode_case.h"

namespace kestrune::trie {
namespace {

// More than any name has. It bounds the depth of the trie, and so that of the walks over it.
constexpr size_t kMaxLabels = 128;

bool IsUnicodeSpace(char32_t c) {
  return c < 0x80
             ? IsSpace(static_cast<char>(c))
             : (c >= 0x2000 && c <= 0x200a) ||
                   std::u32string_view(U"\x85\xa0\x1680\x2028\x2029\x202f\x205f\x3000").find(c) !=
                       std::u32string_view::npos;
}

bool StartsWithSpace(std::string_view text) {
  return IsUnicodeSpace(TakeCodePoint(text).value_or(0));
}

std::string_view LastCharacter(std::string_view text) {
  size_t start = text.size() - 1;
  while (start > 0 && (text[start] & 0xc0) == 0x80) --start;
  return text.substr(start);
}

}  // namespace

bool IsValidDomain(std::string_view domain) {
  return !domain.empty() && !domain.ends_with('.') && !Contains(domain, "..") &&
         !StartsWithSpace(domain) && !StartsWithSpace(LastCharacter(domain)) &&
         static_cast<size_t>(std::count(domain.begin(), domain.end(), '.')) < kMaxLabels;
}

std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  if (!IsValidDomain(domain)) return std::nullopt;
  return ToStrings(Split(ToUnicodeLower(domain), "."));
}

Status PatternIndex::Insert(std::string_view pattern, size_t number) {
  const auto labels = ValidAndSplitDomain(pattern);
  if (!labels) return Fail(kErrInvalidDomain);
  Node* parent = &root_;
  for (size_t i = labels->size() - 1; i > 0; --i) parent = &parent->children[(*labels)[i]];
  const bool with_subdomains = labels->front() == "+";
  if (with_subdomains) parent->number = number;
  parent->children[with_subdomains ? "" : labels->front()].number = number;
  return {};
}

std::optional<size_t> PatternIndex::Search(std::string_view host) const {
  if (IsEmpty() || !IsValidDomain(host) || host.starts_with('.')) return std::nullopt;
  return root_.Search(ToUnicodeLower(host));
}

std::optional<size_t> PatternIndex::Node::Search(std::string_view labels) const {
  if (labels.empty()) return number;
  const size_t dot = labels.rfind('.');
  const std::string_view last = labels.substr(dot + 1);
  const std::string_view rest = labels.substr(0, dot == std::string_view::npos ? 0 : dot);
  if (const auto exact = children.find(last); last != "*" && exact != children.end()) {
    if (const auto found = exact->second.Search(rest)) return found;
  }
  if (const auto any = children.find("*"); any != children.end()) {
    if (const auto found = any->second.Search(rest)) return found;
  }
  const auto subdomains = children.find("");
  return subdomains == children.end() ? std::nullopt : subdomains->second.number;
}

void PatternIndex::Foreach(const std::function<bool(const std::string&, size_t)>& visit) const {
  for (const auto& [label, child] : root_.children) {
    if (!child.Walk(label, visit)) return;
  }
}

bool PatternIndex::Node::Walk(const std::string& name,
                              const std::function<bool(const std::string&, size_t)>& visit) const {
  if (number && !visit(name.starts_with('.') ? "+" + name : name, *number)) return false;
  return std::all_of(children.begin(), children.end(), [&](const auto& child) {
    return child.second.Walk(child.first + "." + name, visit);
  });
}

}  // namespace kestrune::trie
