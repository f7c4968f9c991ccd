/*
 * Parses range texts into lists, and visits, merges and prints them. NewUnsignedRanges splits the
 * text and passes the pieces to NewUnsignedRangesFromList, which has NewUnsignedRange read each
 * one; ToString writes a form that these can read again.
 */
#include "core/Corvane/common/ranges.h"

#include <limits>

#include "base/text.h"

namespace kestrune {
namespace {

// The error message in NewUnsignedRanges spells this number out, so change both together.
constexpr size_t kMaxRanges = 28;

// Brackets and spaces are cut from both ends, so "[80 - 90]", split at its dash, gives 80 and 90.
template <typename T>
Result<T> ParseBound(std::string_view text) {
  return ParseInt<T>(Trim(text, "[ ]"));
}

}  // namespace

template <typename T>
std::string Range<T>::ToString() const {
  return start_ == end_ ? fmt::format("{}", start_) : fmt::format("{}-{}", start_, end_);
}

// Ranges that overlap have their shared values visited twice unless Merge ran first.
template <typename T>
void IntRanges<T>::Range(const std::function<bool(T)>& visit) const {
  for (const auto& range : *this) {
    for (T value = range.Start();; ++value) {
      if (!visit(value)) return;
      // Tested after the visit, before the increment: for 250-255 in uint8_t, a condition of value
      // <= End() would hold forever, as 255 wraps to 0.
      if (value == range.End()) break;
    }
  }
}

template <typename T>
void IntRanges<T>::Merge() {
  if (this->empty()) return;
  std::sort(this->begin(), this->end(),
            [](const auto& a, const auto& b) { return a.Start() < b.Start(); });
  auto last = this->begin();
  for (auto next = last + 1; next != this->end(); ++next) {
    // Touching ranges join too: 1-5, 6-9 and 20-30 become 1-9 and 20-30. The maximum is tested
    // first because End() + 1 would wrap to 0 and the join would be missed.
    if (last->End() == std::numeric_limits<T>::max() || next->Start() <= T(last->End() + 1)) {
      *last = {last->Start(), std::max(last->End(), next->End())};
    } else {
      *++last = *next;
    }
  }
  // Joined ranges were packed at the front, up to last; the rest is left over.
  this->erase(last + 1, this->end());
}

template <typename T>
std::string IntRanges<T>::ToString() const {
  if (this->empty()) return "*";
  std::string text;
  for (const auto& range : *this) {
    if (!text.empty()) text += '/';
    text += range.ToString();
  }
  return text;
}

template <typename T>
Result<Range<T>> NewUnsignedRange(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return Range<T>();
  const size_t dash = text.find('-');
  const auto first = ParseBound<T>(text.substr(0, dash));
  // Without a dash both ends are the same number. Ends in the wrong order are swapped by the
  // constructor, so "90-80" is 80-90.
  const auto second = dash == std::string_view::npos ? first : ParseBound<T>(text.substr(dash + 1));
  if (!first || !second) return Fail("invalid range: {}", text);
  return Range<T>(*first, *second);
}

template <typename T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  std::string list(Trim(text));
  if (list == "*") return IntRanges<T>();
  std::replace(list.begin(), list.end(), ',', '/');
  const auto pieces = Split(list, "/");
  // Blank pieces count towards the limit, since they are skipped only later.
  if (pieces.size() > kMaxRanges) {
    return Fail("{}, too many ranges to use, maximum support 28 ranges", Error(kErrIntRanges));
  }
  return NewUnsignedRangesFromList<T>(ToStrings(pieces));
}

template <typename T>
Result<IntRanges<T>> NewUnsignedRangesFromList(std::span<const std::string> items) {
  IntRanges<T> ranges;
  for (const std::string& item : items) {
    // Skipped here because NewUnsignedRange would turn a blank item into 0-0.
    if (Trim(item).empty()) continue;
    const Range<T> range = TRY(NewUnsignedRange<T>(item));
    ranges.push_back(range);
  }
  return ranges;
}

// The template bodies are in this source file, so other element types need a line below before
// they link.
#define INSTANTIATE(T)                                               \
  template class Range<T>;                                           \
  template class IntRanges<T>;                                       \
  template Result<Range<T>> NewUnsignedRange(std::string_view);      \
  template Result<IntRanges<T>> NewUnsignedRanges(std::string_view); \
  template Result<IntRanges<T>> NewUnsignedRangesFromList(std::span<const std::string>);
INSTANTIATE(uint8_t)
INSTANTIATE(uint16_t)
INSTANTIATE(uint32_t)
INSTANTIATE(uint64_t)
#undef INSTANTIATE

}  // namespace kestrune
