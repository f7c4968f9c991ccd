// Capsules: typed, length-prefixed messages in the data of an extended CONNECT stream.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrune::http3 {

inline constexpr uint64_t kDatagramCapsule = 0x00;
// A capsule longer than this is refused rather than gathered.
inline constexpr uint64_t kMaxCapsuleLength = 65536 + 64;

struct Capsule {
  uint64_t type = 0;
  Bytes value;
};

Bytes EncodeCapsule(uint64_t type, ByteView value);
// Adds the capsule to what `writer` holds, for several to go in one write.
void WriteCapsule(ByteWriter& writer, uint64_t type, ByteView value);

// Gathers capsules from the data as it arrives, cut anywhere.
class CapsuleParser {
 public:
  explicit CapsuleParser(uint64_t max_length = kMaxCapsuleLength) : max_length_(max_length) {}

  // A capsule longer than the limit fails with kErrMessage.
  Status Feed(ByteView data);
  // The next whole capsule, if one has arrived.
  std::optional<Capsule> Next();
  // At the end of the data: a capsule cut short fails with kErrMessage.
  Status Finish() const;

 private:
  Status Parse();

  const uint64_t max_length_;
  Bytes buffer_;
  size_t start_ = 0;
  std::optional<Capsule> ready_;
};

}  // namespace kestrune::http3
