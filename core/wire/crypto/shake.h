// SHAKE128 and SHAKE256 (FIPS 202) as a stream that can be read without end, which libcrypto 3.0
// does not offer: it squeezes only once.
#pragma once

#include "base/bytes.h"
#include "core/wire/crypto/digest.h"

namespace kestrune::crypto {

class Shake {
 public:
  static Shake Shake128(Pieces message) { return Shake(168, message); }
  static Shake Shake256(Pieces message) { return Shake(136, message); }
  Shake(const Shake&) = default;
  Shake& operator=(const Shake&) = default;
  ~Shake();

  // Fills `out` with the next bytes of the output.
  void Read(MutableBytes out);

 private:
  Shake(size_t rate, Pieces message);
  void Mix(size_t position, uint8_t byte);
  void Permute();

  std::array<uint64_t, 25> lanes_{};
  size_t rate_;
  size_t position_ = 0;
};

}  // namespace kestrune::crypto
