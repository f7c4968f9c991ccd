// A read-only set of domain patterns (see domain_trie.h) that takes about a byte and a half for
// each character that the patterns do not share. It is a trie over the reversed texts, laid out
// level by level in two bit vectors and a byte array. Any number of tasks may read one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune::trie {

class DomainSet {
 public:
  // Collects patterns in one buffer, so that a large list leaves no scraps on the heap.
  class Builder {
   public:
    // Fails with kErrInvalidDomain.
    Status Insert(std::string_view pattern);
    DomainSet Build() const;

   private:
    std::string keys_;
    std::vector<std::pair<uint32_t, uint32_t>> spans_;  // offset and size in `keys_`
  };

  // The empty set.
  DomainSet() = default;

  // Reads what WriteBin wrote, and refuses arrays that do not form a trie.
  static Result<DomainSet> ReadBin(ByteReader& reader);
  void WriteBin(ByteWriter& writer) const;

  bool IsEmpty() const { return leaves_.empty(); }
  bool Has(std::string_view host) const;

  // Visits the patterns, ordered by their reversed texts, until the visitor gives false.
  void Foreach(const std::function<bool(const std::string&)>& visit) const;

 private:
  // Nodes are numbered breadth first, and edge k leads to node k + 1.
  struct Edges {
    size_t begin;
    size_t end;
  };

  void BuildDirectories();
  bool FormsTrie() const;
  size_t SelectIthOne(size_t index) const;
  Edges EdgesOf(size_t node) const;

  std::vector<uint64_t> leaves_;        // bit n: a key ends at node n
  std::vector<uint64_t> label_bitmap_;  // for each node, a 0 for each edge and then a 1
  std::string labels_;                  // the byte of each edge
  std::vector<uint32_t> ranks_;         // the 1 bits before each word of the bitmap
  std::vector<uint32_t> selects_;       // the word that holds every 32nd 1 bit
};

}  // namespace kestrune::trie
