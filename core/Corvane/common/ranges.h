// Sets of unsigned integers written as short texts such as "80/443/8000-9000": ports, HTTP status
// codes, DSCP values. The elements are 8, 16, 32 or 64 bits wide.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrune {

// The cause of the failure for a list of too many ranges.
inline constexpr ErrorCode kErrIntRanges{"intRanges error"};

// An interval with both ends included.
template <typename T>
class Range {
 public:
  constexpr Range() = default;
  constexpr Range(T a, T b) : start_(std::min(a, b)), end_(std::max(a, b)) {}

  constexpr T Start() const { return start_; }
  constexpr T End() const { return end_; }

  constexpr bool Contains(T value) const { return start_ <= value && value <= end_; }
  constexpr bool LeftContains(T value) const { return start_ <= value && value < end_; }
  constexpr bool RightContains(T value) const { return start_ < value && value <= end_; }

  std::string ToString() const;
  friend bool operator==(const Range&, const Range&) = default;

 private:
  T start_ = 0;
  T end_ = 0;
};

// Ranges in the order they were written. An empty list restricts nothing.
template <typename T>
class IntRanges : public std::vector<Range<T>> {
 public:
  using std::vector<kestrune::Range<T>>::vector;

  bool Check(T value) const {
    return this->empty() || std::any_of(this->begin(), this->end(), [value](const auto& range) {
             return range.Contains(value);
           });
  }

  // Visits every value of every range until the visitor gives false.
  void Range(const std::function<bool(T)>& visit) const;

  // Sorts the ranges and joins those that overlap or touch.
  void Merge();

  // "*" for the empty list.
  std::string ToString() const;
};

// "80" or "8000-9000". An empty text is the range 0-0.
template <typename T>
Result<Range<T>> NewUnsignedRange(std::string_view text);

// At most 28 ranges joined by "/" or ",". An empty text or "*" is the empty list.
template <typename T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text);

// One range for each item that is not blank.
template <typename T>
Result<IntRanges<T>> NewUnsignedRangesFromList(std::span<const std::string> items);

}  // namespace kestrune
