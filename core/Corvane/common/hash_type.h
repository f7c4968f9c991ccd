// The digest by which downloaded content is told apart from what is already there. It is MD5: it
// notices change, and vouches for nothing.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune {

class HashType {
 public:
  // No digest.
  HashType() = default;

  // From 32 hexadecimal digits, and from 16 bytes.
  static Result<HashType> UnmarshalText(std::string_view text);
  static Result<HashType> UnmarshalBinary(ByteView bytes);

  bool IsValid() const { return *this != HashType(); }
  ByteView bytes() const { return md5_; }
  std::string ToString() const;

  friend bool operator==(const HashType&, const HashType&) = default;
  friend HashType MakeHash(ByteView content);

 private:
  std::array<uint8_t, 16> md5_{};
};

HashType MakeHash(ByteView content);

}  // namespace kestrune
