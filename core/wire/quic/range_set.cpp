#include "core/wire/quic/range_set.h"

#include <iterator>

namespace kestrune::quic {

void RangeSet::Add(uint64_t start, uint64_t end) {
  if (start >= end) return;
  auto next = ranges_.upper_bound(start);
  // What joins the range before grows it in place, as the next packet number or the next part of
  // a stream does: no node is given back and taken again.
  std::map<uint64_t, uint64_t>::iterator joined = ranges_.end();
  if (next != ranges_.begin()) {
    if (auto previous = std::prev(next); previous->second >= start) {
      if (previous->second >= end) return;
      joined = previous;
    }
  }
  while (next != ranges_.end() && next->first <= end) {
    if (next->second > end) end = next->second;
    next = ranges_.erase(next);
  }
  if (joined != ranges_.end()) {
    joined->second = end;
  } else {
    ranges_.emplace_hint(next, start, end);
  }
}

bool RangeSet::Contains(uint64_t value) const { return Covers(value, value + 1); }

bool RangeSet::Covers(uint64_t start, uint64_t end) const {
  auto next = ranges_.upper_bound(start);
  if (next == ranges_.begin()) return false;
  return std::prev(next)->second >= end;
}

uint64_t RangeSet::ContiguousEnd(uint64_t value) const {
  auto next = ranges_.upper_bound(value);
  if (next == ranges_.begin()) return value;
  const auto previous = std::prev(next);
  return previous->second > value ? previous->second : value;
}

void RangeSet::RemoveBelow(uint64_t value) {
  while (!ranges_.empty() && ranges_.begin()->first < value) {
    auto first = ranges_.begin();
    if (first->second > value) {
      // The range that reaches past it starts there now, in the same node.
      auto node = ranges_.extract(first);
      node.key() = value;
      ranges_.insert(std::move(node));
      break;
    }
    ranges_.erase(first);
  }
}

void RangeSet::KeepHighest(size_t count) {
  while (ranges_.size() > count) ranges_.erase(ranges_.begin());
}

}  // namespace kestrune::quic
