// A set of integers kept as disjoint half-open ranges, for packet numbers received and for the
// parts of a stream that have arrived or been acknowledged.
#pragma once

#include <cstdint>
#include <map>

namespace kestrune::quic {

class RangeSet {
 public:
  // [start, end)
  void Add(uint64_t start, uint64_t end);
  bool Contains(uint64_t value) const;
  // Whether all of [start, end) is in the set.
  bool Covers(uint64_t start, uint64_t end) const;
  // The end of the range that starts at or below `value` and reaches it, else `value`.
  uint64_t ContiguousEnd(uint64_t value) const;
  // Forgets everything below `value`.
  void RemoveBelow(uint64_t value);
  // Keeps the `count` highest ranges.
  void KeepHighest(size_t count);

  bool empty() const { return ranges_.empty(); }
  size_t size() const { return ranges_.size(); }
  uint64_t max() const { return ranges_.rbegin()->second - 1; }  // not on an empty set
  // From the highest range down: start -> end.
  const std::map<uint64_t, uint64_t>& ranges() const { return ranges_; }

 private:
  std::map<uint64_t, uint64_t> ranges_;
};

}  // namespace kestrune::quic
