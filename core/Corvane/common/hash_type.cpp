#include "core/Corvane/common/hash_type.h"

#include "base/encoding.h"
#include "core/wire/crypto/digest.h"

namespace kestrune {

Result<HashType> HashType::UnmarshalText(std::string_view text) {
  if (text.size() / 2 != sizeof(md5_)) return Fail("invalid hash length");
  const Bytes bytes = TRY(HexDecode(text));
  return UnmarshalBinary(bytes);
}

Result<HashType> HashType::UnmarshalBinary(ByteView bytes) {
  if (bytes.size() != sizeof(md5_)) return Fail("invalid hash length");
  HashType hash;
  CopyBytes(hash.md5_, bytes);
  return hash;
}

std::string HashType::ToString() const { return HexEncode(md5_); }

HashType MakeHash(ByteView content) {
  HashType hash;
  hash.md5_ = crypto::Md5(content);
  return hash;
}

}  // namespace kestrune
