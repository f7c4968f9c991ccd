// The static dictionary of brotli streams and the transforms that turn its words into more words.
// Both are generated at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrune::brotli {

enum class WordChange : uint8_t {
  kIdentity,
  kOmitFirst,
  kOmitLast,
  kUppercaseFirst,
  kUppercaseAll
};

struct Transform {
  std::string_view prefix;
  WordChange change;
  uint8_t omit;  // bytes, for the two omitting changes
  std::string_view suffix;
};

inline constexpr size_t kDictionarySize = 122784;
inline constexpr int kTransformCount = 121;

extern const uint8_t kDictionary[kDictionarySize];
extern const Transform kTransforms[kTransformCount];

}  // namespace kestrune::brotli
